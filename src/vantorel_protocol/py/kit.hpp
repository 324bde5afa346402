// The namespace of the CPython boundary kit.
//
// `vantorel::py` is pybind11 plus the kit: a using-directive brings every
// pybind11 name in, so code in the package writes `py::object`,
// `py::raise(...)` and `py::with_lock(...)` alike. Nothing in the package
// declares its own `py` alias; one that did would hide the kit.
#pragma once

#include <pybind11/pybind11.h>

namespace vantorel::py {
using namespace ::pybind11;
}  // namespace vantorel::py
