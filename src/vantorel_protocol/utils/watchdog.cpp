// vantorel_protocol.utils.watchdog: calls a function once when nobody has
// reset the watchdog for a whole interval.
//
// One daemon thread waits on an event: reset() restarts the interval, stop()
// ends the thread without a call, and an interval without either makes the
// thread call the function and end. The fields are plain instance
// attributes; the event is the only synchronisation.
#include "vantorel_protocol/modules.hpp"
#include "vantorel_protocol/py/classes.hpp"
#include "vantorel_protocol/py/names.hpp"
#include "vantorel_protocol/py/runtime.hpp"

namespace vantorel::utils {

namespace {

double total_seconds(py::handle interval) {
    return interval.attr("total_seconds")().cast<double>();
}

// Watchdogs whose thread is running (weakly held). At interpreter exit each
// one is stopped and its thread joined before finalisation begins, so that no
// watchdog thread is still inside the extension when the interpreter goes
// away; a function that is running by then is waited for.
class RunningWatchdogs {
public:
    RunningWatchdogs() : set_(py::module_::import("weakref").attr("WeakSet")()) {}

    void add(py::handle watchdog) const { set_.attr("add")(watchdog); }
    void discard(py::handle watchdog) const { set_.attr("discard")(watchdog); }

    void stop_all() const {
        for (py::handle watchdog : py::list(set_)) {
            try {
                watchdog.attr("stop")(true);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                // The other watchdogs, and the rest of the exit, still run.
                e.discard_as_unraisable("stopping a watchdog at exit");
            }
        }
    }

private:
    py::object set_;
};

void init(py::module_ m, py::object self, py::object interval, py::object function) {
    if (total_seconds(interval) <= 0) throw py::value_error("interval must be greater than 0");
    self.attr("interval") = interval;
    if (!PyCallable_Check(function.ptr())) throw py::value_error("function must be a callable");
    self.attr("function") = function;
    py::object threading = m.attr("threading");
    self.attr("_thread") = threading.attr("Thread")(py::arg("target") = self.attr("_run"),
                                                    py::arg("daemon") = true);
    self.attr("_event") = threading.attr("Event")();
    self.attr("_stopped") = false;
}

// Waits for resets until a stop, or until an interval passes without one and
// the function has been called.
void watch(py::handle self) {
    py::object event = self.attr("_event");
    for (;;) {
        // The interval is read before every wait: its owner may change it.
        if (!py::truthy(event.attr("wait")(total_seconds(self.attr("interval"))))) break;
        if (py::truthy(self.attr("_stopped"))) return;
        // Resets that came since the wake-up merge into this restart.
        event.attr("clear")();
    }
    // Fired: the watchdog is spent whatever the function does.
    self.attr("function")();
}

void run(const RunningWatchdogs &running, py::object self) {
    try {
        watch(self);
    } catch (py::error_already_set &) {
        running.discard(self);
        throw;
    }
    running.discard(self);
}

// Registered before the thread starts, since a short interval may end the
// thread (and its own discard) before start() returns.
void start(const RunningWatchdogs &running, py::object self) {
    py::object thread = self.attr("_thread");
    running.add(self);
    try {
        thread.attr("start")();
    } catch (py::error_already_set &) {
        // Started twice: still running only if the first start still runs.
        if (!py::truthy(thread.attr("is_alive")())) running.discard(self);
        throw;
    }
}

void stop(py::object self, py::object wait) {
    // The flag goes first, so that the thread the event wakes sees it.
    self.attr("_stopped") = true;
    self.attr("_event").attr("set")();
    py::object thread = self.attr("_thread");
    if (py::truthy(wait) && py::truthy(thread.attr("is_alive")())) thread.attr("join")();
}

}  // namespace

}  // namespace vantorel::utils

namespace vantorel::modules {

void exec_watchdog(py::module_ &m) {
    using namespace utils;
    py::import_as(m, "threading", "threading");
    py::from_import(m, "datetime", {"timedelta"});

    const auto running = std::make_shared<const RunningWatchdogs>();
    py::register_exit_hook(py::cpp_function([running] { running->stop_all(); }));

    py::dict ns;
    ns["__doc__"] =
        "A simple watchdog that triggers a callback if it has not been reset within a timeout "
        "period.\n\n"
        "Args:\n"
        "    interval: The interval how often the watchdog needs to be reset.\n"
        "    function: The callback function to be called when the watchdog times out.";
    py::PyClass(m, "Watchdog", py::make_tuple(py::module_::import("builtins").attr("object")), ns)
        .def_init(
            [m](py::object self, py::object interval, py::object function) {
                init(m, std::move(self), std::move(interval), std::move(function));
            },
            py::arg("interval"), py::arg("function"))
        .def("start", [running](py::object self) { start(*running, std::move(self)); })
        .def("reset", [](py::object self) { self.attr("_event").attr("set")(); })
        .def("stop", &stop, py::arg("wait"))
        .def("_run", [running](py::object self) { run(*running, std::move(self)); });
}

}  // namespace vantorel::modules
