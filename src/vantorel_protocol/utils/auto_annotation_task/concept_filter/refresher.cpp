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
#include "vantorel_protocol/py/names.hpp"
#include "vantorel_protocol/py/runtime.hpp"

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

// Refreshers with a running thread or an activation wait in progress (weakly
// held). At interpreter exit each is stopped, and its thread joined, before
// finalisation begins: no refresher thread is still inside the extension
// when the interpreter goes away, and no activation wait holds a non-daemon
// thread for the rest of its limit.
class LiveRefreshers {
public:
    LiveRefreshers() {
        py::object weak_set = py::python_imports().weakref_weak_set;
        running_ = weak_set();
        waiting_ = weak_set();
    }

    const py::object &running() const { return running_; }
    const py::object &waiting() const { return waiting_; }

    void stop_all() const {
        for (const py::object *set : {&waiting_, &running_}) {
            for (py::handle refresher : py::list(*set)) {
                try {
                    refresher.attr("stop")(true);
                } catch (py::error_already_set &e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    // The other refreshers, and the rest of the exit, still run.
                    e.discard_as_unraisable("stopping a concept-filter refresher at exit");
                }
            }
        }
    }

private:
    py::object running_;
    py::object waiting_;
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
    live.running().attr("add")(self);
    try {
        thread.attr("start")();
    } catch (const std::exception &) {
        // Started twice: still running only if the first start still runs.
        if (!py::truthy(thread.attr("is_alive")())) live.running().attr("discard")(self);
        throw;
    }
}

void stop(py::object self, py::object wait) {
    self.attr("_stop_event").attr("set")();
    py::object thread = self.attr("_refresh_thread");
    if (py::truthy(wait) && py::truthy(thread.attr("is_alive")())) thread.attr("join")();
}

void refresh_until_stopped(py::handle self) {
    bool last = py::truthy(self.attr("concept_filter").attr("is_active")());
    for (;;) {
        // The interval is read before every wait: its owner may change it.
        const double interval = wait_seconds(self.attr("interval"));
        if (py::truthy(self.attr("_stop_event").attr("wait")(interval))) return;
        py::object concept_filter = self.attr("concept_filter");
        concept_filter.attr("refresh_active_configs")();
        const bool current = py::truthy(concept_filter.attr("is_active")());
        if (last && !current) {
            self.attr("logger").attr("warning")("Task became inactive due to time_of_day_range.");
            py::object callback = self.attr("inactive_callback");
            if (!callback.is_none()) callback();
        }
        last = current;
    }
}

// Nothing is caught for the thread's sake: a failure ends the thread and is
// reported as its uncaught exception.
void refresh_loop(const LiveRefreshers &live, py::object self) {
    try {
        refresh_until_stopped(self);
    } catch (const std::exception &) {
        live.running().attr("discard")(self);
        throw;
    }
    live.running().attr("discard")(self);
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
    live.waiting().attr("add")(self);
    bool active = false;
    try {
        active = wait_until_active(self, max_wait, wait_interval, wait_callback);
    } catch (const std::exception &) {
        live.waiting().attr("discard")(self);
        throw;
    }
    live.waiting().attr("discard")(self);
    return active;
}

}  // namespace

void define_refresher(py::module_ &m) {
    const auto live = std::make_shared<const LiveRefreshers>();
    py::register_exit_hook(py::cpp_function([live] { live->stop_all(); }));

    py::dict ns;
    ns["__doc__"] =
        "Refreshes a task's concept filter at a fixed interval on a daemon thread, calls "
        "inactive_callback when the task turns inactive, and waits for a task to become "
        "active before it starts.";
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
        .def("start", [live](py::object self) { start(*live, std::move(self)); })
        .def("stop", &stop, py::arg("wait"))
        .def(
            "wait_for_task_activation",
            [live](py::object self, py::object max_wait, py::object wait_interval,
                   py::object wait_callback) {
                return wait_for_task_activation(*live, std::move(self), std::move(max_wait),
                                                std::move(wait_interval), std::move(wait_callback));
            },
            py::arg("max_wait"), py::arg("wait_interval") = py::none(),
            py::arg("wait_callback") = py::none())
        .def("_refresh_loop", [live](py::object self) { refresh_loop(*live, std::move(self)); });
}

}  // namespace vantorel::utils::auto_annotation_task
