// ConceptFilterRefresher: keeps a task's time-of-day state current on a
// daemon thread and reports when the task turns inactive; its activation
// wait holds a task back until one of its windows opens.
//
// Everything here runs a few times a minute, so it talks to the filter, the
// logger and the callbacks through their Python attributes (any object with
// the filter's methods will do). The stop event is the only state shared
// between threads.
#include "vantorel_protocol/utils/auto_annotation_task/concept_filter/concept_filter.hpp"

#include "vantorel_protocol/py/classes.hpp"
#include "vantorel_protocol/py/exit.hpp"
#include "vantorel_protocol/py/names.hpp"

#include <algorithm>
#include <memory>
#include <string>

namespace vantorel::utils::auto_annotation_task {

namespace {

constexpr const char *kThreadName = "concept-filter-time-of-day-refresh";

// A span as the time-out of a wait on the stop event: never negative, a last
// guard against spans that no setting or window should give.
double wait_seconds(py::handle span) {
    return std::max(0.0, span.attr("total_seconds")().cast<double>());
}

// Refreshers with a running thread, and those with an activation wait in
// progress. An activation wait ends as soon as the interpreter begins to
// exit, so that it does not hold a non-daemon thread for the rest of its
// limit (one that begins later ends at once, see wait_for_task_activation);
// the refresh threads are stopped once the non-daemon threads have ended,
// and joined for a bounded time: an inactive callback that does not return
// does not hold the exit, and the thread left in it owns no references (see
// refresh_loop).
struct LiveRefreshers {
    py::LiveSet running{py::ExitStep::stop_refreshers, [](py::handle refresher) -> py::object {
                            refresher.attr("stop")(false);
                            return refresher.attr("_refresh_thread");
                        }};
    py::LiveSet waiting{py::ExitStep::end_activation_waits, [](py::handle refresher) -> py::object {
                            refresher.attr("stop")(false);
                            return py::none();
                        }};
};

void init(py::module_ m, py::object self, py::object concept_filter, py::object logger,
          py::object interval, py::object inactive_callback) {
    self.attr("concept_filter") = concept_filter;
    self.attr("logger") = logger;
    self.attr("interval") = interval;
    self.attr("inactive_callback") = inactive_callback;
    py::object threading = m.attr("threading");
    self.attr("_stop_event") = threading.attr("Event")();
    self.attr("_refresh_thread") =
        threading.attr("Thread")(py::arg("target") = self.attr("_refresh_loop"),
                                 py::arg("name") = kThreadName, py::arg("daemon") = true);
}

// Registered before the thread starts, since a stop that comes at once may
// end the thread (and its own discard) before start() returns.
void start(const LiveRefreshers &live, py::object self) {
    py::object thread = self.attr("_refresh_thread");
    live.running.add(self);
    try {
        thread.attr("start")();
    } catch (const std::exception &) {
        // Started twice: still running only if the first start still runs.
        if (!py::truthy(thread.attr("is_alive")())) live.running.discard(self);
        throw;
    }
}

// While the interpreter exits, the join is bounded: the thread may be inside
// an inactive callback that does not return.
void stop(py::object self, py::object wait) {
    self.attr("_stop_event").attr("set")();
    py::object thread = self.attr("_refresh_thread");
    if (py::truthy(wait) && py::truthy(thread.attr("is_alive")())) {
        thread.attr("join")(py::exit_bounded(py::none()));
    }
}

bool filter_is_active(py::handle self) {
    return py::truthy(self.attr("concept_filter").attr("is_active")());
}

// Waits one interval (read afresh each time) on the stop event; true when
// the event was set.
bool wait_for_stop(py::handle self) {
    const double interval = wait_seconds(self.attr("interval"));
    PyObject *event = PyObject_GetAttrString(self.ptr(), "_stop_event");
    if (event == nullptr) throw py::error_already_set();
    PyObject *woke = PyObject_CallMethod(event, "wait", "d", interval);
    Py_DECREF(event);
    if (woke == nullptr) throw py::error_already_set();
    return py::truthy(py::reinterpret_steal<py::object>(woke));
}

// Calls `self.<name>()`, or `self.<name>.<method>(text)`, dropping the
// result and holding the callee by hand: a thread left in the call by the
// exit, and ended later by a forced unwind, leaks it instead of releasing it
// without the GIL.
void call_unowned(py::handle self, const char *name, const char *method = nullptr,
                  const char *text = nullptr) {
    PyObject *target = PyObject_GetAttrString(self.ptr(), name);
    if (target == nullptr) throw py::error_already_set();
    PyObject *result = method == nullptr ? PyObject_CallNoArgs(target)
                                         : PyObject_CallMethod(target, method, "s", text);
    Py_DECREF(target);
    if (result == nullptr) throw py::error_already_set();
    Py_DECREF(result);
}

// The refresh thread's loop. The thread may be left inside a wait or the
// inactive callback when the interpreter finalises, so across those calls
// no frame of it owns a reference through a C++ object.
void refresh_until_stopped(py::handle self) {
    bool last = filter_is_active(self);
    for (;;) {
        if (wait_for_stop(self)) return;
        self.attr("concept_filter").attr("refresh_active_configs")();
        const bool current = filter_is_active(self);
        if (last && !current) {
            call_unowned(self, "logger", "warning",
                         "Task became inactive due to time_of_day_range.");
            if (!self.attr("inactive_callback").is_none()) call_unowned(self, "inactive_callback");
        }
        last = current;
    }
}

// Nothing is caught for the thread's sake: a failure ends the thread and is
// reported as its uncaught exception.
void refresh_loop(const LiveRefreshers &live, py::handle self) {
    try {
        refresh_until_stopped(self);
    } catch (const std::exception &) {
        live.running.discard(self);
        throw;
    }
    live.running.discard(self);
}

bool wait_until_active(py::handle self, py::handle max_wait, py::handle wait_interval,
                       py::handle wait_callback) {
    py::object concept_filter = self.attr("concept_filter");
    py::object logger = self.attr("logger");
    py::object stop_event = self.attr("_stop_event");
    concept_filter.attr("refresh_active_configs")();
    if (py::truthy(concept_filter.attr("is_active")())) return true;
    logger.attr("warning")("Task is not active based on time_of_day_range.");
    while (!py::truthy(concept_filter.attr("is_active")())) {
        py::object until_active = concept_filter.attr("time_until_active")();
        const std::string until_text = py::str(until_active);
        if (!py::compare(until_active, max_wait, Py_LE)) {
            logger.attr("warning")(
                "Task is not active based on time_of_day_range. Next active time is in " +
                until_text + ", which is longer than the max wait time of " +
                std::string(py::str(max_wait)) + ".");
            return false;
        }
        logger.attr("warning")("Task is scheduled to start in " + until_text + ".");
        if (!wait_callback.is_none()) wait_callback();
        const bool shorter = !wait_interval.is_none() &&
                             py::compare(wait_interval, until_active, Py_LT);
        stop_event.attr("wait")(wait_seconds(shorter ? wait_interval : until_active));
        if (py::truthy(stop_event.attr("is_set")())) return false;
        concept_filter.attr("refresh_active_configs")();
    }
    logger.attr("info")("Task is now active based on time_of_day_range.");
    return true;
}

bool wait_for_task_activation(const LiveRefreshers &live, py::object self, py::object max_wait,
                              py::object wait_interval, py::object wait_callback) {
    live.waiting.add(self);
    bool active = false;
    try {
        // A wait that begins once the exit has ended the others ends as they did.
        if (py::exit_started()) self.attr("stop")(false);
        active = wait_until_active(self, max_wait, wait_interval, wait_callback);
    } catch (const std::exception &) {
        live.waiting.discard(self);
        throw;
    }
    live.waiting.discard(self);
    return active;
}

}  // namespace

void define_refresher(py::module_ &m) {
    const auto live = std::make_shared<const LiveRefreshers>();

    py::dict ns;
    ns["__doc__"] = R"(Keeps a task's concept filter current, and waits for its windows to open.

A daemon thread refreshes the filter every interval and calls
inactive_callback when the task turns inactive;
wait_for_task_activation() holds a task back until it is active.

ConceptFilterRefresher(concept_filter, logger, interval,
inactive_callback=None): concept_filter is the task's ConceptFilter,
logger the task's Logger, interval a timedelta between two refreshes
(read afresh before each wait), and inactive_callback a callable
without arguments, or None, called on the refresh thread each time the
task turns from active to inactive; it may be set after construction.
Construction makes the daemon thread "concept-filter-time-of-day-refresh"
but does not start it.)";
    py::PyClass(m, "ConceptFilterRefresher",
                py::make_tuple(py::python_imports().builtins_object), ns)
        .def_init(
            [m](py::object self, py::object concept_filter, py::object logger,
                py::object interval, py::object inactive_callback) {
                init(m, std::move(self), std::move(concept_filter), std::move(logger),
                     std::move(interval), std::move(inactive_callback));
            },
            py::arg("concept_filter"), py::arg("logger"), py::arg("interval"),
            py::arg("inactive_callback") = py::none())
        .def("start", [live](py::object self) { start(*live, std::move(self)); },
             R"(Start the refresh thread; returns None.

Every interval the thread refreshes the filter; when the task turns
from active to inactive it logs a warning and calls inactive_callback,
and refreshes again only once that returns. An exception there ends the
thread. A refresher starts once: a second start() raises RuntimeError;
started after stop(), the thread ends at its first wait.)")
        .def("stop", &stop, py::arg("wait"),
             R"(Stop the refresh thread and end an activation wait in progress; returns None.

When wait is true and the thread runs, blocks until it ends, without a
time-out (bounded while the interpreter exits): so never with wait true
on the refresh thread itself, nor while inactive_callback waits for the
caller. It may be called from any thread, and more than once; a stopped
refresher does not run again.)")
        .def(
            "wait_for_task_activation",
            [live](py::object self, py::object max_wait, py::object wait_interval,
                   py::object wait_callback) {
                return wait_for_task_activation(*live, std::move(self), std::move(max_wait),
                                                std::move(wait_interval), std::move(wait_callback));
            },
            py::arg("max_wait"), py::arg("wait_interval") = py::none(),
            py::arg("wait_callback") = py::none(),
            R"(Wait until one of the task's windows is open: True then, False on giving up.

Refreshes the filter and returns True at once when a concept is active.
Otherwise, while none is: when the soonest window opens more than
max_wait (a timedelta) from now, logs a warning and returns False; else
logs "Task is scheduled to start in ...", calls wait_callback (a
callable without arguments, or None), waits the time until the window
or wait_interval (a timedelta, or None) if that is shorter, and
refreshes again. stop() from another thread, or the interpreter's exit,
ends the wait with False. The filter must hold a concept. Errors of the
filter or of wait_callback pass to the caller.)")
        .def("_refresh_loop", [live](py::handle self) { refresh_loop(*live, self); });
}

}  // namespace vantorel::utils::auto_annotation_task
