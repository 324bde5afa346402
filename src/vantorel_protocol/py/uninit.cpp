/*
 * Raises the package's TypeError for an instance whose __init__ has not run, and tells such
 * instances apart by pybind11's own records.
 */
#include "vantorel_protocol/py/uninit.hpp"
#include "vantorel_protocol/py/errors.hpp"

#include <string>

namespace vantorel::py {

void raise_not_initialised(handle type) {
    const std::string name = str(type.attr("__name__"));
    raise(PyExc_TypeError, name + " object is not initialised: its __init__ has not run");
}

bool is_initialised(handle instance) {
    auto *inst = reinterpret_cast<detail::instance *>(instance.ptr());
    // A class bound with several C++ bases has one record per base, and any unmade record counts.
    for (const auto &v_h : detail::values_and_holders(inst)) {
        if (!v_h.instance_registered()) return false;
    }
    return true;
}

}  // namespace vantorel::py
