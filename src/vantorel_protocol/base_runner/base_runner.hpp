// Pieces of vantorel_protocol.base_runner, one file per concern; the module
// body in module.cpp calls them in the order the module defines its names.
#pragma once

#include "vantorel_protocol/py/kit.hpp"

#include "vantorel_protocol/py/classes.hpp"

namespace vantorel::base_runner {


inline constexpr const char *kModule = "vantorel_protocol.base_runner";

// The base_runner module (already in sys.modules while it loads), so that
// names read at use time see what a test patched on it.
inline py::module_ module() { return py::module_::import(kModule); }

void define_settings(py::module_ &m);
void define_suppress_logging_io_error(py::module_ &m);
void define_cancellation(py::module_ &m);
void define_semaphore(py::module_ &m);
void define_chunking(py::module_ &m);
void define_control_connection(py::module_ &m);
void define_runner(py::module_ &m);
namespace work_loop {
void define_work_loop(py::module_ &m);
}

// Methods of BaseRunner, grouped by concern, added in class order.
void add_connection_methods(py::PyClass &cls);
void add_lifecycle_methods(py::PyClass &cls);
void add_init_process_method(py::PyClass &cls);
void add_truncation_method(py::PyClass &cls);
void add_work_loop_method(py::PyClass &cls);

// A lazy request sequence over a queue, ending at END_OF_QUEUE; each request
// is logged (ids and status only) through `logger` unless it is None.
py::object queue_iterator(py::object queue, py::object logger = py::none());

// A new request id: `prefix` + 32 lower-case hexadecimal digits.
std::string new_request_id(const char *prefix);

}  // namespace vantorel::base_runner
