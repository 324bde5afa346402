// start, stop and force_stop, and the report of running auto-annotation tasks.
#include "vantorel_protocol/base_runner/base_runner.hpp"
#include "vantorel_protocol/base_runner/runner_view.hpp"
#include "vantorel_protocol/py/errors.hpp"
#include "vantorel_protocol/py/flag.hpp"
#include "vantorel_protocol/py/gil.hpp"
#include "vantorel_protocol/py/names.hpp"
#include "vantorel_protocol/py/signals.hpp"
#include "vantorel_protocol/py/threads.hpp"
#include "vantorel_protocol/py/lock.hpp"

#include "native/heap_thresholds.hpp"

#include <csignal>
#include <memory>

namespace vantorel::base_runner {

using namespace py::name_literals;

namespace {

using namespace pybind11::literals;

// Logs one line inside _suppress_logging_io_error: as an exit hook, stop may
// run after the output streams have been closed.
void log_quietly(py::module_ &m, const char *message) {
    py::object guard = m.attr("_suppress_logging_io_error"_id)();
    guard.attr("__enter__"_id)();
    try {
        m.attr("logger"_id).attr("info"_id)(message);
    } catch (...) {
        py::rethrow_forced_unwind();
        guard.attr("__exit__"_id)(py::none(), py::none(), py::none());
        throw;
    }
    guard.attr("__exit__"_id)(py::none(), py::none(), py::none());
}

// Turns the logging system's reports of handler failures (the process-wide
// logging.raiseExceptions) off for its extent, and restores them however the
// block ends.
struct SuppressLoggingIOError {
    py::object saved;
};

py::str list_task_runner_item_ids(py::object self) {
    const RunnerView runner(self);
    // Asked on every poll pass: with no task at all there is nothing to lock for.
    if (py::len(runner.tasks()) == 0) return py::str("");
    return py::with_lock(runner.tasks_lock(), [&] {
        py::list ids;
        for (auto task : runner.tasks().attr("values"_id)()) {
            if (!py::bool_(task.attr("is_done"_id)())) ids.append(task.attr("item_id"_id));
        }
        if (py::len(ids) == 0) return py::str("");
        return py::str(py::str("task runner item ids: ") + py::str(", ").attr("join"_id)(ids));
    });
}

// The control connection runs C++ code on a daemon thread. Left running
// into interpreter finalisation it would be ended by a forced unwind without
// the GIL, releasing Python references on the way; so stop, which also runs
// as the exit hook, waits for it to end. Its pauses wake on the stop event.
void join_control_thread(const RunnerView &runner, py::module_ &m) {
    py::object thread = runner.control_thread();
    if (thread.is_none() || !py::bool_(thread.attr("is_alive"_id)())) return;
    if (thread.is(py::python_imports().threading_current_thread())) return;
    thread.attr("join"_id)(m.attr("_CONTROL_JOIN_TIMEOUT"_id));
}

// start() running on another thread is inside C++ frames that own Python
// references; ended by interpreter exit in there, it would crash the process.
// So stop, which also runs as the exit hook, waits until start() returned.
void wait_for_start(const RunnerView &runner) {
    py::object returned = runner.start_returned();
    if (returned.is_none() || py::truthy(returned.attr("is_set"_id)())) return;
    if (runner.start_thread().is(py::python_imports().threading_current_thread())) return;
    returned.attr("wait"_id)();
}

// What the stop asks of a task in the table beyond stop(wait), when the task
// offers it: `_begin_stop()`, the steps of its waiting stop that wait for
// nothing (it stops reading frames, its model call in progress is its last,
// and its uploads go on). The stop begins every task's stop before it waits
// for any: each worker then drains its uploads as its own model call ends,
// side by side with the others, so that neither another task's model call
// nor another task's hung upload uses up a task's drain time.
void begin_task_stop(py::handle task) {
    py::object begin = py::getattr(task, "_begin_stop", py::none());
    if (!begin.is_none()) begin();
}

void close_channel(py::handle self) {
    py::object channel = py::getattr(self, "channel", py::none());
    if (channel.is_none() || !py::hasattr(channel, "close")) return;
    try {
        channel.attr("close"_id)();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// The steps that stop and force_stop share; `wait` tells them apart.
void stop_runner(py::handle self, bool wait) {
    py::module_ m = module();
    const RunnerView runner(self);
    runner.mark_stopped();
    set_alive(false);
    log_quietly(m, wait ? "Stopping runner..." : "Force stopping runner...");
    py::with_lock(runner.tasks_lock(), [&] {
        py::list tasks(runner.tasks().attr("values"_id)());
        if (wait) {
            for (auto task : tasks) begin_task_stop(task);
        }
        for (auto task : tasks) task.attr("stop"_id)("wait"_a = wait);
    });
    py::with_lock(runner.active_streams_lock(), [&] {
        for (auto call : py::list(runner.active_streams())) call.attr("cancel"_id)();
    });
    py::object pool = runner.pool();
    if (py::bool_(pool)) {
        if (wait) {
            pool.attr("shutdown"_id)("wait"_a = true);
        } else {
            pool.attr("shutdown"_id)("wait"_a = false, "cancel_futures"_a = true);
        }
    }
    if (wait) {
        m.attr("shutdown_abort_executor"_id)();
        join_control_thread(runner, m);
        wait_for_start(runner);
        // A stopping runner makes no new channel, so its calls would live on
        // to the interpreter's end and be freed there, waiting on call locks
        // that its frozen daemon threads may hold: closed here, they end now.
        close_channel(self);
    }
}

// SIGTERM may interrupt the main thread while it holds the task table's or
// the call registry's lock (as the only poll thread); stop taking either lock
// there would wait for itself. So the handler raises the stop flags at once
// and hands the rest of the stop to a thread of its own. The thread is not a
// daemon: the process does not exit before the stop is complete.
//
// Run as the SIGTERM handler, it then hands the signal on to the handler it
// replaced, so that the host's own handler and every runner made before this
// one hear it as well.
void stop(py::object self, py::object signum, py::object frame) {
    if (!signum.is_none() && py::on_main_thread()) {
        RunnerView(self).mark_stopped();
        set_alive(false);
        py::start_thread("runner-stop", false, [self]() {
            stop_runner(self, true);
        });
    } else {
        stop_runner(self, true);
    }
    if (!signum.is_none() && signum.equal(py::int_(SIGTERM))) {
        py::hand_on(RunnerView(self).replaced_sigterm_handler(), signum, frame);
    }
}

void run_start(py::object self) {
    py::module_ m = module();
    self.attr("_run_init_process"_id)();
    if (py::bool_(m.attr("VANTOREL_CONTROL_CHANNEL_ENABLE"_id))) {
        py::object thread = py::python_imports().threading_thread(
            "target"_a = m.attr("_start_control_connection"_id), "args"_a = py::make_tuple(self),
            "name"_a = "control-connection", "daemon"_a = true);
        // Recorded before it starts: a Ctrl-C that lands in start(), which
        // waits for the new thread to run, leaves a thread that stop must join.
        RunnerView(self).set_control_thread(thread);
        thread.attr("start"_id)();
        RunnerView(self).logger().attr("info"_id)("Control connection thread started");
    } else {
        RunnerView(self).logger().attr("info"_id)(
            "Control connection thread disabled by VANTOREL_CONTROL_CHANNEL_ENABLE");
    }
    self.attr("_long_poll_loop"_id)();
}

// Once stopped, start() returns only after the control connection it started
// has ended, so that a stop waiting for start() knows no thread of the runner
// is left in C++ code (a stop may have come before the thread was recorded).
void finish_start(const RunnerView &runner, py::handle returned) {
    if (runner.is_stop()) {
        py::module_ m = module();
        join_control_thread(runner, m);
    }
    returned.attr("set"_id)();
}

void start(py::object self) {
    // Each item's output buffers are freed (often on another thread) just
    // before the next item's copies need as much again; with glibc's default
    // thresholds the heap hands those pages back to the kernel in between, and
    // faulting them in afresh costs more than the copies. So, once per process
    // and unless the user set the thresholds in the environment, the host
    // process gets buffers of up to 32 MiB from its heap instead of mappings
    // of their own and keeps the free memory of its heaps while work is in
    // flight; once the process has none, a poll thread gives it back
    // (heap_thresholds.hpp).
    static const bool kept_warm [[maybe_unused]] = native::keep_heap_warm();
    const RunnerView runner(self);
    const py::PythonImports &imports = py::python_imports();
    // A stop on the main thread waits on it: not a threading.Event (py/flag.hpp).
    py::object returned = py::cast(std::make_unique<py::Flag>());
    runner.set_start(imports.threading_current_thread(), returned);
    try {
        run_start(self);
    } catch (...) {
        py::rethrow_forced_unwind();
        finish_start(runner, returned);
        throw;
    }
    finish_start(runner, returned);
}

}  // namespace

py::object task_runner_item_ids(py::handle runner) {
    return runner.attr("_task_runner_item_ids"_id)();
}

void force_stop(py::handle runner) { runner.attr("force_stop"_id)(); }

void add_lifecycle_methods(py::PyClass &cls) {
    cls.def("_task_runner_item_ids", &list_task_runner_item_ids);
    cls.def("start", &start);
    cls.def("stop", &stop, py::arg("signum") = py::none(), py::arg("frame") = py::none());
    cls.def(
        "force_stop", [](py::object self, py::object, py::object) { stop_runner(self, false); },
        py::arg("signum") = py::none(), py::arg("frame") = py::none());
}

void define_suppress_logging_io_error(py::module_ &m) {
    py::class_once<SuppressLoggingIOError>(
        m, "_SuppressLoggingIOError", [](py::class_<SuppressLoggingIOError> &cls) {
            cls.def(py::init<>())
                .def("__enter__",
                     [](SuppressLoggingIOError &self) {
                         py::module_ logging = py::python_imports().logging_module;
                         self.saved = logging.attr("raiseExceptions"_id);
                         logging.attr("raiseExceptions"_id) = false;
                     })
                .def("__exit__", [](SuppressLoggingIOError &self, py::args) {
                    py::python_imports().logging_module.attr("raiseExceptions"_id) = self.saved;
                    return false;
                });
        });
    m.attr("_suppress_logging_io_error"_id) = m.attr("_SuppressLoggingIOError"_id);
    py::delattr(m, "_SuppressLoggingIOError");
}

}  // namespace vantorel::base_runner
