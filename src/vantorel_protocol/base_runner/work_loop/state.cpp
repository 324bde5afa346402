// Helpers shared by the pieces of the work loop.
#include "vantorel_protocol/base_runner/work_loop/work_loop.hpp"
#include "vantorel_protocol/py/errors.hpp"
#include "vantorel_protocol/py/flag.hpp"
#include "vantorel_protocol/py/imports.hpp"
#include "vantorel_protocol/py/names.hpp"

#include <vector>

namespace vantorel::base_runner::work_loop {

using namespace py::name_literals;

using namespace pybind11::literals;

py::object setting(py::handle name) { return module().attr(name); }

bool extra_logs() { return py::bool_(setting("EXTRA_LOGS"_id)); }

bool debug_enabled(py::handle logger) {
    static const py::handle name = py::interned("isEnabledFor").release();
    static const py::handle debug = py::int_(10).release();  // logging.DEBUG
    py::object check = py::getattr(logger, name, py::none());
    return check.is_none() || py::truthy(check(debug));
}

double now() {
    return py::python_imports().time_time().cast<double>();
}

py::object thread_ident() {
    return py::python_imports().threading_get_ident();
}

// The C-level SimpleQueue, not queue.Queue: its put and get take no Python-level
// condition (a tenth of the instructions of a small item went there), and
// leave no lock bookkeeping for a signal to land in.
py::object new_queue() {
    return py::python_imports().queue_simple_queue();
}

std::shared_ptr<ReaderPool> new_reader_pool() { return std::make_shared<ReaderPool>(); }

void pause(const RunnerView &runner, py::handle seconds) {
    py::object stopped = runner.stop_event();
    if (stopped.is_none()) {
        py::python_imports().time_sleep(seconds);
        return;
    }
    stopped.attr("wait"_id)(seconds);  // the runner's py::Flag: woken by a stop
}

std::optional<py::object> result_within(py::handle future, py::handle seconds) {
    // Not Future.result(timeout): the main thread waits here for as long as
    // the runner serves, and must take Ctrl-C outside the future's locks.
    auto done = std::make_shared<py::Flag>();
    future.attr("add_done_callback"_id)(py::cpp_function([done](py::handle) { done->set(); }));
    std::optional<double> limit;
    if (!seconds.is_none()) limit = seconds.cast<double>();
    if (!done->wait(limit)) return std::nullopt;
    return future.attr("result"_id)();
}

void replace_reader_pool(PollThread &thread) {
    thread.reader_pool->shutdown(false);
    thread.reader_pool = new_reader_pool();
}

py::object call_with(py::handle callable, std::initializer_list<py::handle> args,
                     Keywords keywords) {
    // One vector call: no argument dict for a Python callee, and no
    // per-call str for each keyword name.
    std::vector<PyObject *> stack;
    stack.reserve(1 + args.size() + keywords.size());
    stack.push_back(nullptr);  // the slot PY_VECTORCALL_ARGUMENTS_OFFSET lends the callee
    for (py::handle arg : args) stack.push_back(arg.ptr());
    auto names = py::reinterpret_steal<py::tuple>(PyTuple_New(static_cast<Py_ssize_t>(keywords.size())));
    if (!names) throw py::error_already_set();
    Py_ssize_t index = 0;
    for (const auto &[name, value] : keywords) {
        PyObject *key = py::literal_name(name).ptr();
        Py_INCREF(key);
        PyTuple_SET_ITEM(names.ptr(), index++, key);
        stack.push_back(value.ptr());
    }
    PyObject *result = PyObject_Vectorcall(
        callable.ptr(), stack.data() + 1, args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
        keywords.size() == 0 ? nullptr : names.ptr());
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

py::object call_with(py::handle callable, Keywords keywords) {
    return call_with(callable, {}, keywords);
}

}  // namespace vantorel::base_runner::work_loop
