// Advancing objects that the host's code made, as the interpreter's own
// next() does.
//
// Whatever the runner advances may come from the host (a hook's result, a
// stream wrapper's __enter__, a replaced stub's call). The C API's
// PyIter_Next calls the type's tp_iternext without looking, and an object
// that is no iterator has none: these check first, and refuse such an
// object with next()'s TypeError.
#pragma once

#include "vantorel_protocol/py/kit.hpp"

#include <optional>

namespace vantorel::py {

// Whether `object` is an iterator, as next() judges it.
inline bool is_iterator(handle object) { return PyIter_Check(object.ptr()) != 0; }

// Raises next()'s TypeError, "'T' object is not an iterator", for `object`.
[[noreturn]] void raise_not_an_iterator(handle object);

// Raises next()'s TypeError unless `object` is an iterator.
inline void require_iterator(handle object) {
    if (!is_iterator(object)) raise_not_an_iterator(object);
}

// The next value of `iterator`, or nullopt at its end; what it raises goes
// on (throw_pending_error, so that a forked child's carrier crosses too).
std::optional<object> try_next(handle iterator);

}  // namespace vantorel::py
