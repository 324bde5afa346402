// Names and small reads at the boundary.
//
// Hot paths look attributes and methods up through names made once: a
// lookup by C string builds a new str object on every call. A module keeps
// its names in a `Names` struct of `py::str` members made with `interned`,
// built once when the module (or the object that uses them) is set up.
#pragma once

#include "vantorel_protocol/py/kit.hpp"

#include <cstddef>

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

// The interned str of a string literal, made on the literal's first use (GIL
// held) and kept for the process; cached by the literal's address, so only for
// string literals, which live as long as the program and never change.
handle literal_name(const char *literal);

namespace name_literals {

// `obj.attr("name"_id)`: a lookup by the literal's interned str.
// `obj.attr("name")` makes a new str at every call, which misses the
// interpreter's attribute cache (keyed by the str's identity) and walks the
// class hierarchy again.
inline handle operator""_id(const char *literal, std::size_t) { return literal_name(literal); }

}  // namespace name_literals

// The truth value of `value`, as `if value:` would test it.
bool truthy(handle value);

// `a op b` as the interpreter compares them (op: Py_LT, Py_GE, ...).
bool compare(handle a, handle b, int op);

}  // namespace vantorel::py
