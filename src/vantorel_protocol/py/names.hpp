// Names and small reads at the boundary.
//
// Hot paths look attributes and methods up through names made once: a
// lookup by C string builds a new str object on every call. A module keeps
// its names in a `Names` struct of `py::str` members made with `interned`,
// built once when the module (or the object that uses them) is set up.
#pragma once

#include "vantorel_protocol/py/kit.hpp"

namespace vantorel::py {

// An interned str, for attribute and method names used again and again.
str interned(const char *name);

// The one instance of a file's `Names` struct, made on first use (with the
// GIL held) and never destroyed: the names outlive every module body that
// may run again after a failed import.
template <class Names>
const Names &names_of() {
    static const Names *made = new Names();
    return *made;
}

// The truth value of `value`, as `if value:` would test it.
bool truthy(handle value);

// `a op b` as the interpreter compares them (op: Py_LT, Py_GE, ...).
bool compare(handle a, handle b, int op);

}  // namespace vantorel::py
