// Connection refresh and the registry of open calls.
#include "vantorel_protocol/base_runner/base_runner.hpp"
#include "vantorel_protocol/base_runner/runner_view.hpp"
#include "vantorel_protocol/base_runner/work_loop/work_loop.hpp"
#include "vantorel_protocol/py/classes.hpp"
#include "vantorel_protocol/py/errors.hpp"
#include "vantorel_protocol/py/names.hpp"
#include "vantorel_protocol/py/traceback.hpp"
#include "vantorel_protocol/py/lock.hpp"

namespace vantorel::base_runner {

using namespace py::name_literals;

namespace {

using namespace pybind11::literals;

bool stub_replaced(const RunnerView &runner, py::handle current_active_stub) {
    return !current_active_stub.is_none() && runner.stub().ptr() != current_active_stub.ptr();
}

// The body of a refresh's worker thread: calls `fn` and hands its result, or
// its error, to `future` (self is the pair (future, fn)). Written against the
// C API on purpose: the thread is a daemon that a timed-out refresh leaves
// behind, and one still inside `fn` at interpreter exit is ended by a forced
// unwind without the GIL, so no C++ object owning a reference may be on its
// stack.
PyObject *run_into_future(PyObject *self, PyObject *) {
    PyObject *future = PyTuple_GET_ITEM(self, 0);
    PyObject *result = PyObject_CallNoArgs(PyTuple_GET_ITEM(self, 1));
    PyObject *done;
    if (result != nullptr) {
        PyObject *name = PyUnicode_InternFromString("set_result");
        done = name == nullptr ? nullptr : PyObject_CallMethodOneArg(future, name, result);
        Py_XDECREF(name);
        Py_DECREF(result);
    } else {
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        PyErr_NormalizeException(&type, &value, &trace);
        if (trace != nullptr) PyException_SetTraceback(value, trace);
        PyObject *name = PyUnicode_InternFromString("set_exception");
        done = name == nullptr ? nullptr : PyObject_CallMethodOneArg(future, name, value);
        Py_XDECREF(name);
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(trace);
    }
    if (done == nullptr) return nullptr;
    Py_DECREF(done);
    Py_RETURN_NONE;
}

PyMethodDef run_into_future_def = {"_run_refresh", run_into_future, METH_NOARGS, nullptr};

// Runs `fn` on a daemon thread of its own; returns the future of its result.
// Not an executor: the interpreter joins executor workers at exit, and a
// channel creation that hangs would then keep the process alive for good.
py::object run_on_daemon(py::object fn) {
    py::object future = py::python_imports().futures_future();
    py::tuple state = py::make_tuple(future, fn);
    py::object body =
        py::reinterpret_steal<py::object>(PyCFunction_New(&run_into_future_def, state.ptr()));
    if (!body) throw py::error_already_set();
    py::python_imports()
        .threading_thread("target"_a = body, "name"_a = "stub-refresh", "daemon"_a = true)
        .attr("start"_id)();
    return future;
}

void install_new_stub(const RunnerView &runner, py::module_ &m) {
    try {
        py::object future = run_on_daemon(runner.auth_helper().attr("get_stub_and_channel"_id));
        py::object timeout = m.attr("GRPC_STREAM_READ_MESSAGE_TIMEOUT"_id);
        std::optional<py::object> pair = work_loop::result_within(future, timeout);
        if (!pair) {
            // The creation is left to finish on its own; its late pair is dropped.
            m.attr("logger"_id).attr("warning"_id)("Timed out creating new gRPC channel after %d seconds.",
                                             timeout);
            return;
        }
        // The creation's own errors (an SDK connect time-out among them)
        // come out here, and are failures of the creation, not time-outs.
        py::object items = py::python_imports().builtins_tuple(*pair);
        if (py::len(items) != 2) {
            // Raised as a Python error so that the handlers below see it.
            py::raise(PyExc_ValueError, "expected (stub, channel), got " +
                                            std::to_string(py::len(items)) + " items");
        }
        runner.set_connection(items[py::int_(0)], items[py::int_(1)]);
        m.attr("logger"_id).attr("info"_id)("Successfully created new gRPC channel.");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::handle error = py::caught(e);
        const auto shutdown_text = m.attr("RUNTIME_EXECUTOR_SHUTDOWN_ERROR"_id).cast<std::string>();
        if (py::format_exception(error).find(shutdown_text) != std::string::npos) {
            m.attr("logger"_id).attr("error"_id)(
                "Failed to create new gRPC channel due to interpreter shutdown",
                "exc_info"_a = error);
            runner.mark_stopped();
        } else {
            m.attr("logger"_id).attr("error"_id)("Failed to create new gRPC channel",
                                           "exc_info"_a = error);
        }
    }
}

void refresh_stub(py::object self, py::object current_active_stub) {
    // Several poll threads failing on one broken connection: the first
    // rebuilds it, the others see that their stub was replaced and return.
    const RunnerView runner(self);
    // A stopping runner makes no new channel: its calls end because the
    // stop cancelled them, and it is never started again.
    if (runner.is_stop()) return;
    if (stub_replaced(runner, current_active_stub)) return;
    py::module_ m = module();
    py::with_lock(runner.stub_update_lock(), [&] {
        if (stub_replaced(runner, current_active_stub)) return;
        install_new_stub(runner, m);
    });
}

}  // namespace

void update_stub(py::handle runner) { runner.attr("_update_stub"_id)(); }

void update_stub(py::handle runner, py::handle current_active_stub) {
    runner.attr("_update_stub"_id)("current_active_stub"_a = current_active_stub);
}

// The platform answered a work call: the connection works, whatever channel
// it went through, so the count of connection errors starts again.
void connection_answered(py::handle runner) {
    const RunnerView view(runner);
    py::with_lock(view.error_lock(), [&] {
        view.set_conn_error_count(py::int_(0));
        view.set_last_successful_conn_time(py::float_(work_loop::now()));
    });
}

bool cancelled_by_stop(py::handle runner, const py::error_already_set &e) {
    if (!RunnerView(runner).is_stop()) return false;
    py::object grpc = module().attr("grpc"_id);
    if (!e.matches(grpc.attr("RpcError"_id))) return false;
    // An RpcError that is not a call's (raised by an interceptor) has no code.
    py::object code = py::getattr(e.value(), "code", py::none());
    return !code.is_none() && code().equal(grpc.attr("StatusCode"_id).attr("CANCELLED"_id));
}

namespace {

// `change` ("add" or "discard") of the registry's set, under its lock.
void change_registry(py::handle runner, py::handle stream, py::handle change) {
    const RunnerView view(runner);
    py::with_lock(view.active_streams_lock(), [&] { view.active_streams().attr(change)(stream); });
}

// The class's own _register_stream and _unregister_stream (kept for the process).
struct OwnRegistryMethods {
    py::OwnMethods register_stream, unregister_stream;
};

OwnRegistryMethods &own_registry_methods() {
    static auto *methods = new OwnRegistryMethods();
    return *methods;
}

// Twice per work call: while the runner's method is the class's own, its body
// is run directly, without the bound method and its argument casting.
void call_registry_method(py::handle runner, py::handle stream, py::handle name,
                          const py::OwnMethods &own, py::handle change) {
    if (own.kept_on(runner)) return change_registry(runner, stream, change);
    runner.attr(name)(stream);
}

}  // namespace

void register_stream(py::handle runner, py::handle call) {
    call_registry_method(runner, call, "_register_stream"_id,
                         own_registry_methods().register_stream, "add"_id);
}

void unregister_stream(py::handle runner, py::handle call) {
    call_registry_method(runner, call, "_unregister_stream"_id,
                         own_registry_methods().unregister_stream, "discard"_id);
}

void add_connection_methods(py::PyClass &cls) {
    cls.def("_update_stub", &refresh_stub, py::arg("current_active_stub") = py::none());
    cls.def(
        "_register_stream",
        [](py::object self, py::object stream) { change_registry(self, stream, "add"_id); },
        py::arg("stream"));
    cls.def(
        "_unregister_stream",
        [](py::object self, py::object stream) { change_registry(self, stream, "discard"_id); },
        py::arg("stream"));
    OwnRegistryMethods &own = own_registry_methods();
    own.register_stream = py::OwnMethods(cls.type(), {"_register_stream"});
    own.unregister_stream = py::OwnMethods(cls.type(), {"_unregister_stream"});
}

}  // namespace vantorel::base_runner
