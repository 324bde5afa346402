/*
 * Registers, once, a translator that makes a LeftInForkedChild leaving a pybind11 function the
 * pending Python error; other exceptions pass on to later translators.
 */
#include "vantorel_protocol/py/forked_child.hpp"

#include <exception>

namespace vantorel::py {

void define_forked_child_exit() {
    static bool defined = false;  // GIL-guarded
    if (defined) return;
    register_local_exception_translator([](std::exception_ptr error) {
        try {
            if (error) std::rethrow_exception(error);
        } catch (const LeftInForkedChild &left) {
            left.restore();
        }
    });
    defined = true;
}

}  // namespace vantorel::py
