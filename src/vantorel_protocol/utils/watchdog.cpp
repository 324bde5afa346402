// vantorel_protocol.utils.watchdog: calls a function once when nobody has
// reset the watchdog for a whole interval.
//
// One daemon thread waits on an event: reset() restarts the interval, stop()
// ends the thread without a call, and an interval without either makes the
// thread call the function and end. The fields are plain instance
// attributes; the event is the only synchronisation.
#include "vantorel_protocol/modules.hpp"
#include "vantorel_protocol/py/classes.hpp"
#include "vantorel_protocol/py/errors.hpp"
#include "vantorel_protocol/py/exit.hpp"
#include "vantorel_protocol/py/names.hpp"
#include "vantorel_protocol/py/imports.hpp"

#include <memory>
#include <unordered_set>

namespace vantorel::utils {

namespace {

double total_seconds(py::handle interval) {
    return interval.attr("total_seconds")().cast<double>();
}

// The watchdogs whose thread is running, and which of them are calling
// their function. Touched only with the GIL held.
//
// A watchdog watches for as long as the process runs: its threads are
// stopped once the interpreter has joined the non-daemon threads that a
// watchdog may be supervising. Exit never waits for a running function: it
// does not join a watchdog that has fired, and no watchdog fires from then
// on. Such a thread may thus still run when the interpreter finalises, so
// the thread's body (below) owns no references that C++ would release: a
// daemon thread ended by a forced unwind leaves them behind instead of
// releasing them without the GIL.
class Watchdogs {
public:
    Watchdogs()
        : firing_(std::make_shared<std::unordered_set<PyObject *>>()),
          running_(py::ExitStep::stop_watchdogs, [firing = firing_](py::handle watchdog) {
              watchdog.attr("stop")(false);
              if (firing->count(watchdog.ptr()) != 0) return py::object(py::none());
              return py::object(watchdog.attr("_thread"));
          }) {}

    void add(py::handle watchdog) const { running_.add(watchdog); }
    void discard(py::handle watchdog) const { running_.discard(watchdog); }

    // The running set, for the thread's body, which owns no reference to it.
    PyObject *running() const { return running_.members().ptr(); }

    // Whether a watchdog whose interval ran out may call its function.
    bool begin_firing(PyObject *watchdog) {
        if (py::threads_joined()) return false;
        firing_->insert(watchdog);
        return true;
    }
    void end_firing(PyObject *watchdog) { firing_->erase(watchdog); }

private:
    // Shared with the exit's stop, which may outlive this object.
    std::shared_ptr<std::unordered_set<PyObject *>> firing_;
    py::LiveSet running_;
};

// The body of a watchdog's thread, written against the C API with borrowed
// and explicitly released references only (see Watchdogs).

// Waits for resets until a stop or until an interval passes without one:
// 1 when the interval ran out, 0 when stopped, -1 with an error set.
int watch(PyObject *self) {
    PyObject *event = PyObject_GetAttrString(self, "_event");
    if (event == nullptr) return -1;
    int outcome = -1;
    for (;;) {
        // The interval is read before every wait: its owner may change it.
        PyObject *interval = PyObject_GetAttrString(self, "interval");
        if (interval == nullptr) break;
        PyObject *seconds = PyObject_CallMethod(interval, "total_seconds", nullptr);
        Py_DECREF(interval);
        if (seconds == nullptr) break;
        PyObject *woke = PyObject_CallMethod(event, "wait", "O", seconds);
        Py_DECREF(seconds);
        if (woke == nullptr) break;
        int set = PyObject_IsTrue(woke);
        Py_DECREF(woke);
        if (set <= 0) {
            if (set == 0) outcome = 1;
            break;
        }
        PyObject *stopped = PyObject_GetAttrString(self, "_stopped");
        if (stopped == nullptr) break;
        int is_stopped = PyObject_IsTrue(stopped);
        Py_DECREF(stopped);
        if (is_stopped != 0) {
            if (is_stopped > 0) outcome = 0;
            break;
        }
        // Resets that came since the wake-up merge into this restart.
        PyObject *cleared = PyObject_CallMethod(event, "clear", nullptr);
        if (cleared == nullptr) break;
        Py_DECREF(cleared);
    }
    Py_DECREF(event);
    return outcome;
}

// Calls the function: fired, the watchdog is spent whatever the function does.
PyObject *fire(PyObject *self) {
    PyObject *function = PyObject_GetAttrString(self, "function");
    if (function == nullptr) return nullptr;
    PyObject *result = PyObject_CallNoArgs(function);
    Py_DECREF(function);
    return result;
}

PyObject *run(PyObject *capsule, PyObject *self) {
    auto &watchdogs = **static_cast<std::shared_ptr<Watchdogs> *>(
        PyCapsule_GetPointer(capsule, nullptr));
    PyObject *result = nullptr;
    switch (watch(self)) {
        case 1:
            if (watchdogs.begin_firing(self)) {
                result = fire(self);
                watchdogs.end_firing(self);
                break;
            }
            [[fallthrough]];  // the process is exiting: nothing fires any more
        case 0:
            result = Py_NewRef(Py_None);
            break;
        default:
            break;
    }
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyObject *discarded = PyObject_CallMethod(watchdogs.running(), "discard", "O", self);
    if (discarded == nullptr) PyErr_WriteUnraisable(self);
    Py_XDECREF(discarded);
    PyErr_Restore(type, value, trace);
    return result;
}

PyMethodDef run_def = {"_run", reinterpret_cast<PyCFunction>(&run), METH_O,
                       "The body of the watchdog's thread."};

// Registered before the thread starts, since a short interval may end the
// thread (and its own discard) before start() returns.
void start(const Watchdogs &watchdogs, py::object self) {
    py::object thread = self.attr("_thread");
    watchdogs.add(self);
    try {
        thread.attr("start")();
    } catch (py::error_already_set &) {
        // Started twice: still running only if the first start still runs.
        if (!py::truthy(thread.attr("is_alive")())) watchdogs.discard(self);
        throw;
    }
}

void init(py::module_ m, py::object self, py::object interval, py::object function) {
    if (total_seconds(interval) <= 0) py::raise(PyExc_ValueError, "interval must be greater than 0");
    self.attr("interval") = interval;
    if (!PyCallable_Check(function.ptr())) {
        py::raise(PyExc_ValueError, "function must be a callable");
    }
    self.attr("function") = function;
    py::object threading = m.attr("threading");
    self.attr("_thread") = threading.attr("Thread")(py::arg("target") = self.attr("_run"),
                                                    py::arg("daemon") = true);
    self.attr("_event") = threading.attr("Event")();
    self.attr("_stopped") = false;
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

    const auto watchdogs = std::make_shared<Watchdogs>();
    py::capsule state(new std::shared_ptr<Watchdogs>(watchdogs), [](void *p) {
        delete static_cast<std::shared_ptr<Watchdogs> *>(p);
    });
    py::object run_function = py::reinterpret_steal<py::object>(
        PyCFunction_NewEx(&run_def, state.ptr(), m.attr("__name__").ptr()));
    if (!run_function) throw py::error_already_set();

    py::dict ns;
    ns["__doc__"] = R"(A simple watchdog that triggers a callback if it has not been reset within a timeout period.

Once started, it calls function once, with no arguments, on its own
daemon thread, when a whole interval passes without reset() or stop();
it is then spent. Nothing runs before start(). At interpreter exit, once
the non-daemon threads have ended, every watchdog is stopped and none
fires any more.

Args:
    interval: The interval how often the watchdog needs to be reset. A
        datetime.timedelta of more than 0 seconds (else ValueError), read
        again before each wait.
    function: The callback function to be called when the watchdog times out.
        A callable (else ValueError); an exception it raises is reported
        as an uncaught error of the watchdog's thread.)";
    py::PyClass(m, "Watchdog", py::make_tuple(py::python_imports().builtins_object), ns)
        .def_init(
            [m](py::object self, py::object interval, py::object function) {
                init(m, std::move(self), std::move(interval), std::move(function));
            },
            py::arg("interval"), py::arg("function"))
        .def("start", [watchdogs](py::object self) { start(*watchdogs, std::move(self)); },
             R"(Starts the watchdog's thread and its first interval; returns None at once.

A second start() raises RuntimeError.)")
        .def("reset", [](py::object self) { self.attr("_event").attr("set")(); },
             R"(Starts the interval again; returns None without blocking.

Thread-safe; no effect once the watchdog has fired or been stopped.)")
        .def("stop", &stop, py::arg("wait"),
             R"(Stops the watchdog without calling its function; returns None.

With wait true, blocks without a time limit until the watchdog's thread
has ended, a function that is running included; called so from inside
that function it raises RuntimeError, as a thread cannot wait for itself.
With wait false, returns at once. A watchdog stopped before start() ends
as soon as it starts.)")
        .def_function("_run", run_function);
}

}  // namespace vantorel::modules
