// Instances whose __init__ has not run.
//
// pybind11 makes an instance in two steps: __new__ leaves its C++ value
// unmade, and only __init__ constructs it. A test framework, a copy helper or
// a mock that calls __new__ alone gets an instance whose value does not
// exist; pybind11 would then allocate raw memory for it on first use and run
// the method on that, reading garbage or crashing. Every class of the package
// refuses such a use instead, with one TypeError:
// "PIDController object is not initialised: its __init__ has not run".
#pragma once

#include "vantorel_protocol/py/kit.hpp"

#include <cstddef>
#include <typeinfo>

namespace vantorel::py {

// Raises the TypeError for an instance of `type` whose __init__ has not run.
[[noreturn]] void raise_not_initialised(handle type);

// Whether `instance` (of a class bound with pybind11) has its C++ value: made
// by its __init__, or handed to Python by C++. An instance that __new__ alone
// made has none.
bool is_initialised(handle instance);

namespace uninit_detail {
// pybind11 calls a type's allocation hook only where it is about to use an
// instance whose value was never made: in place of that raw allocation, refuse.
template <class T>
void *refuse_unmade_value(std::size_t) {
    raise_not_initialised(reinterpret_cast<PyObject *>(detail::get_type_info(typeid(T))->type));
}
}  // namespace uninit_detail

// Makes every use of an instance of the bound class `T` whose __init__ has not
// run (a method, a property, a cast to `T&` in C++) raise that TypeError.
// Called once when the class is bound.
template <class T>
void refuse_use_before_init() {
    detail::get_type_info(typeid(T))->operator_new = &uninit_detail::refuse_unmade_value<T>;
}

}  // namespace vantorel::py
