// Helpers shared by the pieces of the work loop.
#include "vantorel_protocol/base_runner/work_loop/work_loop.hpp"
#include "vantorel_protocol/py/gil.hpp"
#include "vantorel_protocol/py/names.hpp"

#include <algorithm>
#include <chrono>

namespace vantorel::base_runner::work_loop {

using namespace pybind11::literals;

py::object setting(const char *name) { return module().attr(name); }

bool extra_logs() { return py::bool_(setting("EXTRA_LOGS")); }

double now() { return py::module_::import("time").attr("time")().cast<double>(); }

namespace {

double monotonic() { return py::module_::import("time").attr("monotonic")().cast<double>(); }

// Runs `wait(limit)`, a Python wait that returns true once what it waits for
// has happened, for at most `seconds` (None: no limit). On the main thread
// it waits in short slices and runs the signal handlers between them: a
// signal that the kernel hands to another thread does not wake a wait of the
// main thread, and SIGTERM must still reach its handler.
template <class Wait>
bool wait_in_slices(py::handle seconds, Wait wait) {
    if (!py::on_main_thread()) return wait(py::reinterpret_borrow<py::object>(seconds));
    const double slice = std::chrono::duration<double>(py::kSignalSlice).count();
    const bool limited = !seconds.is_none();
    const double deadline = limited ? monotonic() + seconds.cast<double>() : 0;
    for (;;) {
        double step = slice;
        if (limited) step = std::max(0.0, std::min(slice, deadline - monotonic()));
        if (wait(py::float_(step))) return true;
        if (limited && monotonic() >= deadline) return false;
        py::check_signals();
    }
}

}  // namespace

void pause(const RunnerView &runner, py::handle seconds) {
    py::object stopped = runner.stop_event();
    if (stopped.is_none()) {
        py::module_::import("time").attr("sleep")(seconds);
        return;
    }
    wait_in_slices(seconds, [&](py::object limit) { return py::truthy(stopped.attr("wait")(limit)); });
}

bool wait_done(py::handle future, py::handle seconds) {
    py::module_ futures = py::module_::import("concurrent.futures");
    py::list pending;
    pending.append(future);
    return wait_in_slices(seconds, [&](py::object limit) {
        return py::len(futures.attr("wait")(pending, "timeout"_a = limit).attr("done")) > 0;
    });
}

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
