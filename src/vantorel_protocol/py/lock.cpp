#include "vantorel_protocol/py/lock.hpp"

#include "vantorel_protocol/py/names.hpp"

namespace vantorel::py::detail_lock {

// Made on first use and kept for the process: the names outlive every
// module body that could run again after a failed import.
const str &acquire_name() {
    static const str *name = new str(interned("acquire"));
    return *name;
}

const str &release_name() {
    static const str *name = new str(interned("release"));
    return *name;
}

}  // namespace vantorel::py::detail_lock
