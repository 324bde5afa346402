// Helpers shared by the pieces of the work loop.
#include "vantorel_protocol/base_runner/work_loop/work_loop.hpp"

namespace vantorel::base_runner::work_loop {

using namespace pybind11::literals;

py::object setting(const char *name) { return module().attr(name); }

bool extra_logs() { return py::bool_(setting("EXTRA_LOGS")); }

double now() { return py::module_::import("time").attr("time")().cast<double>(); }

void replace_reader_pool(PollThread &thread) {
    thread.executor.attr("shutdown")("wait"_a = false);
    thread.executor = py::module_::import("concurrent.futures")
                          .attr("ThreadPoolExecutor")("max_workers"_a = 1);
}

std::optional<py::object> try_next(py::handle iterator) {
    PyObject *value = PyIter_Next(iterator.ptr());
    if (value == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return std::nullopt;
    }
    return py::reinterpret_steal<py::object>(value);
}

}  // namespace vantorel::base_runner::work_loop
