// The interpreter's datetime C API (PyDelta_Check, PyDateTime_DELTA_GET_*).
//
// datetime.h gives every translation unit its own PyDateTimeAPI pointer, so
// each file that uses the API loads it for itself: the helper is static for
// that reason, one copy per file, each filling in that file's pointer.
#pragma once

#include "vantorel_protocol/py/kit.hpp"

#include <datetime.h>

namespace vantorel::py {

// Loads this file's datetime C API once; raises what the import raised.
[[maybe_unused]] static void import_datetime_api() {
    if (PyDateTimeAPI != nullptr) return;
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) throw error_already_set();
}

}  // namespace vantorel::py
