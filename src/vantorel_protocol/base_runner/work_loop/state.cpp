// Helpers shared by the pieces of the work loop.
#include "vantorel_protocol/base_runner/work_loop/work_loop.hpp"
#include "vantorel_protocol/py/names.hpp"

namespace vantorel::base_runner::work_loop {

using namespace pybind11::literals;

py::object setting(const char *name) { return module().attr(name); }

bool extra_logs() { return py::bool_(setting("EXTRA_LOGS")); }

namespace {

// A function of a standard module, looked up once and kept for the process
// (an import per call is costly on the hot path; nothing rebinds these).
py::handle kept(const char *module, const char *name) {
    return py::object(py::module_::import(module).attr(name)).release();
}

}  // namespace

bool debug_enabled(py::handle logger) {
    static const py::handle name = py::interned("isEnabledFor").release();
    static const py::handle debug = py::int_(10).release();  // logging.DEBUG
    py::object check = py::getattr(logger, name, py::none());
    return check.is_none() || py::truthy(check(debug));
}

double now() {
    static const py::handle time = kept("time", "time");
    return time().cast<double>();
}

py::object thread_ident() {
    static const py::handle get_ident = kept("threading", "get_ident");
    return get_ident();
}

py::object new_queue() {
    static const py::handle queue = kept("queue", "Queue");
    return queue();
}

py::object new_reader_pool() {
    static const py::handle pool = kept("concurrent.futures", "ThreadPoolExecutor");
    return pool("max_workers"_a = 1);
}

void replace_reader_pool(PollThread &thread) {
    thread.executor.attr("shutdown")("wait"_a = false);
    thread.executor = new_reader_pool();
}

py::object call_with(py::handle callable, Keywords keywords) {
    py::dict kwargs;
    for (const auto &[name, value] : keywords) kwargs[name] = value;
    return callable(**kwargs);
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
