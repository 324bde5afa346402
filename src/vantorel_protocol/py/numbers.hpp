// Numbers that the package's functions take as C++ values.
//
// pybind11 takes an int too large for a `double` parameter, or out of range
// for an integer one, for an argument that matches no overload: a TypeError
// listing the C++ signature. Python's own functions raise OverflowError
// there (`float(10**400)`, `threading.Event().wait(10**400)`). A parameter
// declared as py::Double or py::Int64 converts as pybind11's own does and
// raises that OverflowError; anything else that does not convert is still a
// mismatch. Its signature shows `float` or `int`, as before. (The same
// errors for values that C++ casts itself: set_cast_error() in errors.hpp.)
#pragma once

#include "vantorel_protocol/py/kit.hpp"

#include <cstdint>

namespace vantorel::py {

// A float parameter: what float() accepts, an int among them.
struct Double {
    double value = 0.0;
    Double() = default;
    Double(double v) : value(v) {}  // NOLINT: converts as a double does
    operator double() const { return value; }
};

// An integer parameter held in 64 bits: an int or an object with __index__,
// never a float.
struct Int64 {
    std::int64_t value = 0;
    Int64() = default;
    Int64(std::int64_t v) : value(v) {}  // NOLINT: converts as an int64_t does
    operator std::int64_t() const { return value; }
};

// The getter and setter of a `double` field, for def_property in place of
// def_readwrite, whose setter would refuse an int too large for a float as a
// mismatch instead of the OverflowError above.
template <typename T>
auto float_getter(double T::*member) {
    return [member](const T &self) { return self.*member; };
}

template <typename T>
auto float_setter(double T::*member) {
    return [member](T &self, Double value) { self.*member = value; };
}

}  // namespace vantorel::py

namespace pybind11::detail {

template <>
struct type_caster<vantorel::py::Double> {
    PYBIND11_TYPE_CASTER(vantorel::py::Double, const_name("float"));

    bool load(handle src, bool convert) {
        if (!src || (!convert && !PyFloat_Check(src.ptr()))) return false;
        const double d = PyFloat_AsDouble(src.ptr());
        if (d == -1.0 && PyErr_Occurred()) {
            // "int too large to convert to float", as the interpreter words it.
            if (PyErr_ExceptionMatches(PyExc_OverflowError)) throw error_already_set();
            PyErr_Clear();
            return false;
        }
        value = d;
        return true;
    }

    static handle cast(vantorel::py::Double src, return_value_policy, handle) {
        return PyFloat_FromDouble(src.value);
    }
};

template <>
struct type_caster<vantorel::py::Int64> {
    PYBIND11_TYPE_CASTER(vantorel::py::Int64, const_name("int"));

    bool load(handle src, bool convert) {
        if (!src || PyFloat_Check(src.ptr())) return false;
        if (!convert && !PyLong_Check(src.ptr()) && !PyIndex_Check(src.ptr())) return false;
        auto index = reinterpret_steal<object>(PyNumber_Index(src.ptr()));
        if (!index) {
            PyErr_Clear();
            return false;
        }
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        if (overflow != 0) {
            // The package's wording for an int out of range (set_cast_error).
            PyErr_SetString(PyExc_OverflowError, "int out of range");
            throw error_already_set();
        }
        if (v == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        value = static_cast<std::int64_t>(v);
        return true;
    }

    static handle cast(vantorel::py::Int64 src, return_value_policy, handle) {
        return PyLong_FromLongLong(src.value);
    }
};

}  // namespace pybind11::detail
