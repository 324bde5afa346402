// What other parts of the package use of vantorel_protocol.utils.buffered_stream.
#pragma once

#include "vantorel_protocol/py/kit.hpp"

namespace vantorel::utils {

// Whether `cls` is the package's own UnbufferedStream class and still has
// every method that it was made with.
bool is_own_unbuffered_stream_class(py::handle cls);

// The reads that UnbufferedStream(stream) gives, as a bare iterator: for a
// caller that would only enter the wrapper, read it and exit it, where the
// wrapper's four method calls would cost more than a small read. Its
// stop() would do nothing, and it has none. Needs the module loaded.
py::object unbuffered_reading(py::object stream);

}  // namespace vantorel::utils
