// vantorel_protocol.utils.health: the liveness, readiness and startup probes
// of a container orchestrator, answered over HTTP from three process-wide
// flags held on the request-handler class.
//
// The server is the standard library's blocking HTTP server and serves one
// connection at a time on its thread; the runner only writes the liveness
// flag and reads whether the server runs and the readiness flag.
#include "native/request_scrub.hpp"
#include "vantorel_protocol/modules.hpp"
#include "vantorel_protocol/py/classes.hpp"
#include "vantorel_protocol/py/errors.hpp"
#include "vantorel_protocol/py/names.hpp"
#include "vantorel_protocol/py/runtime.hpp"
#include "vantorel_protocol/py/traceback.hpp"

#include <cxxabi.h>

#include <string>

namespace vantorel::utils {

namespace {

using namespace pybind11::literals;

// Seconds a client connection may stay silent before it is dropped. Probes
// are served one at a time, so without a limit a client that connects and
// never sends its request would hold back every probe behind it. A probe
// client sends its whole request as soon as it connects; one second is
// ample for it and no longer than an orchestrator's default probe time-out.
constexpr double kConnectionTimeoutSeconds = 1.0;

// The copy of a client-supplied text that may reach the log. Lone surrogates
// (possible in any str) pass through the byte form unchanged.
py::str scrub_for_log(const py::str &text) {
    return py::from_utf8_lossless(native::scrub_request_text(py::to_utf8_lossless(text)));
}

// The framework hands the request line and its error texts as str
// arguments; everything else it logs (status codes, sizes) is not text.
py::tuple scrub_args(const py::args &args) {
    py::tuple out(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
        py::object arg = args[i];
        out[i] = py::isinstance<py::str>(arg) ? py::object(scrub_for_log(arg)) : arg;
    }
    return out;
}

void log_message(py::module_ &m, py::object format, py::args args) {
    py::object shown = py::none();
    try {
        if (!py::truthy(m.attr("EXTRA_LOGS"))) return;
        py::tuple scrubbed = scrub_args(args);
        shown = scrubbed;
        m.attr("logger").attr("debug")(format, *scrubbed);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        // A failing log line never disturbs the answer.
        m.attr("logger").attr("error")(
            "Error during debug logging: %s. Format String: %s, Arguments: %s", e.value(), format,
            shown, "exc_info"_a = e.value());
    }
}

void do_get(py::object self) {
    self.attr("close_connection") = true;
    py::object path = self.attr("path");
    const char *probe = nullptr;
    if (path.equal(py::str("/healthz/liveness"))) {
        probe = "handle_liveness_probe";
    } else if (path.equal(py::str("/healthz/readiness"))) {
        probe = "handle_readiness_probe";
    } else if (path.equal(py::str("/healthz/startup"))) {
        probe = "handle_startup_probe";
    }
    int status = 404;
    if (probe != nullptr) status = py::truthy(self.attr(probe)()) ? 200 : 500;
    self.attr("send_response")(status);
    self.attr("end_headers")();
}

void define_handler(py::module_ &m) {
    py::PyClass cls(m, "HealthProbeRequestHandler",
                     py::make_tuple(m.attr("BaseHTTPRequestHandler")));
    cls.attr("is_ready", py::bool_(false))
        .attr("is_alive", py::bool_(false))
        .attr("is_startup", py::bool_(false))
        .attr("timeout", py::float_(kConnectionTimeoutSeconds));

    // The probes read the flags from this class itself, never from the
    // instance's class: a subclass or an instance attribute of the same name
    // changes no answer.
    py::object handler = cls.type();
    auto flag = [handler](const char *name) {
        return [handler, name](py::object) { return handler.attr(name); };
    };
    cls.def(
           "log_message",
           [m](py::object self, py::object format, py::args args) mutable {
               log_message(m, std::move(format), std::move(args));
           },
           py::arg("format"))
        .def("do_GET", &do_get)
        .def("handle_liveness_probe", flag("is_alive"))
        .def("handle_readiness_probe", flag("is_ready"))
        .def("handle_startup_probe", flag("is_startup"));
}

// Binds the server, logs the port it got and marks the server running;
// returns a new reference to the server.
PyObject *bind_server(py::module_ m, py::handle address, py::handle port) {
    py::object server = m.attr("HTTPServer")(py::make_tuple(address, port),
                                             m.attr("HealthProbeRequestHandler"));
    py::object bound_port = server.attr("server_address")[py::int_(1)];
    py::object host = py::truthy(address) ? py::reinterpret_borrow<py::object>(address)
                                      : py::str("localhost");
    m.attr("logger").attr("debug")("Health server running on %s:%d", host, bound_port);
    m.attr("_server_running") = true;
    return server.release().ptr();
}

// A plain C-API function rather than a pybind11 one: the serving thread
// blocks in it until the process exits, and a daemon thread that wakes up
// after the interpreter has begun to finalise is ended by a forced unwind
// without the GIL. Any C++ object on its stack that owns a Python reference
// would then drop that reference without the GIL, racing the finalisation,
// so nothing below serve_forever() owns one: the server is held by a raw
// pointer (left behind on that path; the process is ending).
PyObject *serve_health(PyObject *module, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"address", "port", nullptr};
    PyObject *address = nullptr;
    PyObject *port = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:serve_health",
                                     const_cast<char **>(keywords), &address, &port)) {
        return nullptr;
    }
    PyObject *server = nullptr;
    try {
        server = bind_server(py::reinterpret_borrow<py::module_>(module), address, port);
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        py::restore_current_exception();
        return nullptr;
    }
    PyObject *result = PyObject_CallMethod(server, "serve_forever", nullptr);
    Py_DECREF(server);
    return result;
}

PyMethodDef serve_health_def = {
    "serve_health", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&serve_health)),
    METH_VARARGS | METH_KEYWORDS,
    "serve_health($module, /, address, port)\n--\n\n"
    "Binds the probe server and serves on the calling thread until the process exits."};

}  // namespace

}  // namespace vantorel::utils

namespace vantorel::modules {

void exec_health(py::module_ &m) {
    using namespace pybind11::literals;

    py::import_as(m, "os", "os");
    py::import_as(m, "threading", "threading");
    py::from_import(m, "http.server", {"BaseHTTPRequestHandler", "HTTPServer"});
    py::from_import(m, "vantorel.utils.logging", {"logger"});

    m.attr("EXTRA_LOGS") = py::env_flag("EXTRA_LOGS", "false");
    m.attr("_server_running") = false;

    utils::define_handler(m);

    m.def(
        "start_health_server_thread",
        [m](py::object port, py::object address) mutable {
            // Unnamed, and not kept: the server serves until the process exits.
            m.attr("threading").attr("Thread")("target"_a = m.attr("serve_health"),
                                               "args"_a = py::make_tuple(address, port),
                                               "daemon"_a = true)
                .attr("start")();
        },
        py::arg("port") = 8080, py::arg("address") = "",
        "Serves the health probes on a daemon thread; returns at once.");
    PyObject *serve = PyCFunction_NewEx(&utils::serve_health_def, m.ptr(), m.attr("__name__").ptr());
    if (serve == nullptr) throw py::error_already_set();
    m.attr("serve_health") = py::reinterpret_steal<py::object>(serve);
    m.def(
        "is_server_running", [m]() mutable { return m.attr("_server_running"); },
        "Whether a probe server has bound its port in this process.");
}

}  // namespace vantorel::modules
