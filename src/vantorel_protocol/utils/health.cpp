// vantorel_protocol.utils.health: the liveness, readiness and startup probes
// of a container orchestrator, answered over HTTP from three process-wide
// flags held on the request-handler class.
//
// The server is the standard library's blocking HTTP server, and answers
// one request at a time on its thread; but the request heads are gathered
// from every connection at once (native/request_intake), with a deadline on
// each, so that no client, nor a crowd of idle ones, delays a probe. The
// runner only writes the liveness flag and reads whether the server runs and
// the readiness flag.
#include "native/request_intake.hpp"
#include "native/request_scrub.hpp"
#include "vantorel_protocol/modules.hpp"
#include "vantorel_protocol/py/classes.hpp"
#include "vantorel_protocol/py/errors.hpp"
#include "vantorel_protocol/py/exit.hpp"
#include "vantorel_protocol/py/gil.hpp"
#include "vantorel_protocol/py/names.hpp"
#include "vantorel_protocol/py/imports.hpp"
#include "vantorel_protocol/py/env.hpp"
#include "vantorel_protocol/py/text.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace vantorel::utils {

namespace {

using namespace pybind11::literals;

// The time a request has, shown as the handler's `timeout`: a probe client
// sends its whole request as soon as it connects, and one that has not
// within this time is dropped. The head has arrived before the handler
// runs, so as the handler's socket time-out it bounds the writing of the answer.
constexpr int kRequestMilliseconds = 2000;
constexpr double kConnectionTimeoutSeconds = kRequestMilliseconds / 1000.0;
constexpr native::IntakeLimits kIntakeLimits{std::chrono::milliseconds(kRequestMilliseconds), 128,
                                             64 * 1024};

// The listening backlog: large, so that a burst of clients does not overflow
// it before they are accepted (the kernel would then drop the probe's
// connect and the client retry it only a second later).
constexpr int kListenBacklog = 1024;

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
        py::handle error = py::caught(e);
        m.attr("logger").attr("error")(
            "Error during debug logging: %s. Format String: %s, Arguments: %s", error, format,
            shown, "exc_info"_a = error);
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
    py::dict ns;
    ns["__doc__"] = R"(The request handler of the health-probe server.

Answers GET /healthz/liveness, /healthz/readiness and /healthz/startup with
200 while the class flag is_alive, is_ready or is_startup is true and 500
while it is false, and any other path with 404; no body, and the
connection is closed after the answer. Other methods get the standard
library's error answer.

The flags are read from this class itself, so set them here:
HealthProbeRequestHandler.is_ready = True. The runner sets is_alive; the
host alone sets is_ready and is_startup, and constructing a BaseRunner
clears all three. An attribute of the same name on an instance or a
subclass (a runner object) changes no answer, and neither does overriding
a probe method: the server always uses this class.

The server makes one handler per connection, with the standard request
handler's arguments (request, client_address, server); a host does not
make one. Start the server with start_health_server_thread().)";
    py::PyClass cls(m, "HealthProbeRequestHandler",
                     py::make_tuple(m.attr("BaseHTTPRequestHandler")), ns);
    cls.attr("is_ready", py::bool_(false))
        .attr("is_alive", py::bool_(false))
        .attr("is_startup", py::bool_(false))
        .attr("timeout", py::float_(kConnectionTimeoutSeconds));

    // The probes read the flags from this class itself, never from the
    // instance's class: a subclass or an instance attribute of the same name
    // changes no answer.
    py::object handler = cls.type();
    auto flag = [handler](const char *name) {
        return [handler, name](py::object) -> py::object { return handler.attr(name); };
    };
    cls.def(
           "log_message",
           [m](py::object self, py::object format, py::args args) mutable {
               log_message(m, std::move(format), std::move(args));
           },
           py::arg("format"),
           R"(The server's log of each request and error.

Logged at debug level through the SDK logger only when EXTRA_LOGS was
true, 1 or yes at import, with the query and user information of request
targets masked; otherwise nothing is logged. A failure to log is logged
as an error and never disturbs the answer.)")
        .def("do_GET", &do_get,
             R"(Answers one GET request.

200 or 500 from the probe of its path, 404 for any other path; no body,
and the connection is closed.)")
        .def("handle_liveness_probe", flag("is_alive"),
             R"(Returns HealthProbeRequestHandler.is_alive.

The runner's first poll sets it; its stop() or force_stop() clears it.)")
        .def("handle_readiness_probe", flag("is_ready"),
             "Returns HealthProbeRequestHandler.is_ready, which only the host sets.")
        .def("handle_startup_probe", flag("is_startup"),
             "Returns HealthProbeRequestHandler.is_startup, which only the host sets.");
}

// A server of the module's HTTPServer class for `family`, bound and
// listening on (host, port). The family is set on the instance before the
// class makes its socket, so that a class that a host put in place serves too.
py::object bind_family(py::module_ &m, int family, bool dual_stack, const py::object &host,
                       py::handle port) {
    py::object server_class = m.attr("HTTPServer");
    py::object server = server_class.attr("__new__")(server_class);
    server.attr("address_family") = py::int_(family);
    server.attr("__init__")(py::make_tuple(host, port), m.attr("HealthProbeRequestHandler"),
                            "bind_and_activate"_a = false);
    try {
        server.attr("request_queue_size") = kListenBacklog;
        if (family == AF_INET6) {
            // Set either way: the system's default (bindv6only) must not
            // decide which family an address serves.
            server.attr("socket").attr("setsockopt")(py::int_(static_cast<int>(IPPROTO_IPV6)),
                                                     py::int_(IPV6_V6ONLY),
                                                     py::int_(dual_stack ? 0 : 1));
        }
        server.attr("server_bind")();
        server.attr("server_activate")();
    } catch (py::error_already_set &) {
        server.attr("server_close")();
        throw;
    }
    return server;
}

// Whether a bind failed for want of IPv6 on this host (no IPv6 in the
// kernel, or no address to bind), rather than for the port.
bool ipv6_unavailable(const py::error_already_set &e) {
    if (!e.matches(PyExc_OSError)) return false;
    py::object code = e.value().attr("errno");
    if (code.is_none()) return false;
    const int errno_value = code.cast<int>();
    return errno_value == EAFNOSUPPORT || errno_value == EPROTONOSUPPORT ||
           errno_value == EADDRNOTAVAIL;
}

// The empty address serves every interface: of both families through one
// dual-stack socket where the host has IPv6, else of IPv4. An address with a
// colon is an IPv6 literal and serves on IPv6 alone; any other (an IPv4
// literal, a host name) on IPv4 alone.
py::object bind_address(py::module_ &m, py::handle address, py::handle port) {
    if (py::truthy(address)) {
        const bool ipv6 = py::str(address).contains(":");
        return bind_family(m, ipv6 ? AF_INET6 : AF_INET, false,
                           py::reinterpret_borrow<py::object>(address), port);
    }
    if (py::truthy(py::module_::import("socket").attr("has_ipv6"))) {
        try {
            return bind_family(m, AF_INET6, true, py::str("::"), port);
        } catch (py::error_already_set &e) {
            if (!ipv6_unavailable(e)) throw;
        }
    }
    return bind_family(m, AF_INET, false, py::str("0.0.0.0"), port);
}

// Binds the server, logs the port it got and marks the server running;
// returns a new reference to the server.
PyObject *bind_server(py::module_ m, py::handle address, py::handle port) {
    py::object server = bind_address(m, address, port);
    py::object bound_port = server.attr("server_address")[py::int_(1)];
    py::object host = py::truthy(address) ? py::reinterpret_borrow<py::object>(address)
                                      : py::str("localhost");
    m.attr("logger").attr("debug")("Health server running on %s:%d", host, bound_port);
    m.attr("_server_running") = true;
    return server.release().ptr();
}

// The framework's report of a failed request prints the error being handled.
void report_request_error(py::handle server, py::handle request, py::handle address,
                          const py::error_already_set &error) {
    PyObject *previous = PyErr_GetHandledException();
    PyErr_SetHandledException(py::caught(error).ptr());
    try {
        server.attr("handle_error")(request, address);
    } catch (py::error_already_set &) {
        PyErr_SetHandledException(previous);
        Py_XDECREF(previous);
        throw;
    }
    PyErr_SetHandledException(previous);
    Py_XDECREF(previous);
}

// Runs the handler on one connection as the framework would, except that it
// reads the head already received from memory.
void run_handler(py::handle server, py::handle request, py::handle address,
                 const std::string &head) {
    py::object handler_class = server.attr("RequestHandlerClass");
    py::object handler = handler_class.attr("__new__")(handler_class);
    handler.attr("request") = request;
    handler.attr("client_address") = address;
    handler.attr("server") = server;
    handler.attr("setup")();
    try {
        handler.attr("rfile").attr("close")();
        handler.attr("rfile") = py::python_imports().io_bytes_io(py::bytes(head));
        handler.attr("handle")();
    } catch (py::error_already_set &) {
        handler.attr("finish")();
        throw;
    }
    handler.attr("finish")();
}

// Answers one connection whose head has arrived, and closes it. As in the
// framework, an ordinary error is reported and the server serves on.
void answer(py::handle server, native::ReadyRequest ready) {
    py::object request;
    try {
        request = py::python_imports().socket_socket("fileno"_a = ready.fd);
    } catch (py::error_already_set &) {
        close(ready.fd);
        throw;
    }
    py::object address;
    try {
        address = request.attr("getpeername")();
    } catch (py::error_already_set &e) {
        request.attr("close")();
        if (e.matches(PyExc_OSError)) return;  // the client is gone: no one to answer
        throw;
    }
    try {
        run_handler(server, request, address, ready.head);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) {
            server.attr("shutdown_request")(request);
            throw;
        }
        report_request_error(server, request, address, e);
    }
    server.attr("shutdown_request")(request);
}

// The serve loops of this process. Answering a request runs C++ frames that
// own references, and a daemon thread still in them when the interpreter
// finalises would crash the process; so the exit stops every loop, after the
// non-daemon threads have been joined (probes are answered until then), and
// waits for it to end. Plain C++ state: a loop ended by a forced unwind
// still leaves it consistent.
class ServeLoops {
public:
    // Registers a loop for as long as it lives; one that starts after the
    // exit began is stopped at once.
    class Entry {
    public:
        Entry(ServeLoops &loops, native::RequestIntake &intake) : loops_(loops), intake_(intake) {
            std::lock_guard<std::mutex> lock(loops_.mu_);
            loops_.running_.insert(&intake_);
            // Raised before stop_all runs: either stop_all sees this loop or
            // this loop sees the flag.
            if (py::threads_joined()) intake_.stop();
        }
        ~Entry() {
            std::lock_guard<std::mutex> lock(loops_.mu_);
            loops_.running_.erase(&intake_);
            loops_.cv_.notify_all();
        }
        Entry(const Entry &) = delete;
        Entry &operator=(const Entry &) = delete;

    private:
        ServeLoops &loops_;
        native::RequestIntake &intake_;
    };

    // With the GIL held; lets it go while the loops finish their answers.
    void stop_all() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            for (auto *intake : running_) intake->stop();
        }
        // Bounded: an answer stuck in a host's log handler does not hold the exit.
        py::wait_until_for(mu_, cv_, [this] { return running_.empty(); }, py::kExitWait);
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::set<native::RequestIntake *> running_;
};

// This process's loops. Never destroyed: serve loops may still refer to it
// while the process ends.
ServeLoops &serve_loops() {
    static auto *loops = new py::PerProcess<ServeLoops>();
    return loops->get();
}

// Serves until stopped at exit; returns by throwing on failure. The serving
// thread waits in here, so while it waits no frame of it owns a reference
// (see serve_health): the server is a borrowed pointer, and the intake holds
// only descriptors.
void serve_requests(PyObject *server, int listen_fd) {
    native::RequestIntake intake(listen_fd, kIntakeLimits);
    ServeLoops::Entry entry(serve_loops(), intake);
    for (;;) {
        std::vector<native::ReadyRequest> ready = py::without_gil([&] { return intake.next(); });
        if (ready.empty()) return;  // stopped
        for (std::size_t i = 0; i < ready.size(); ++i) {
            try {
                answer(server, std::move(ready[i]));
            } catch (py::error_already_set &) {
                for (std::size_t rest = i + 1; rest < ready.size(); ++rest) close(ready[rest].fd);
                throw;
            }
        }
    }
}

// A plain C-API function rather than a pybind11 one: the serving thread
// blocks in it until the exit stops it, and a daemon thread that wakes up
// after the interpreter has begun to finalise is ended by a forced unwind
// without the GIL. Any C++ object on its stack that owns a Python reference
// would then drop that reference without the GIL, racing the finalisation,
// so nothing that waits owns one: the server is held by a raw pointer (left
// behind on that path; the process is ending).
PyObject *serve_health(PyObject *module, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"address", "port", nullptr};
    PyObject *address = nullptr;
    PyObject *port = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:serve_health",
                                     const_cast<char **>(keywords), &address, &port)) {
        return nullptr;
    }
    PyObject *server = nullptr;
    PyObject *result = nullptr;
    try {
        server = bind_server(py::reinterpret_borrow<py::module_>(module), address, port);
        int listen_fd = py::handle(server).attr("fileno")().cast<int>();
        try {
            serve_requests(server, listen_fd);
        } catch (std::system_error &e) {
            py::raise(PyExc_OSError, e.what());
        }
        result = Py_NewRef(Py_None);  // stopped at exit
    } catch (...) {
        py::rethrow_forced_unwind();
        py::restore_current_exception();
    }
    Py_XDECREF(server);
    return result;
}

PyMethodDef serve_health_def = {
    "serve_health", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&serve_health)),
    METH_VARARGS | METH_KEYWORDS,
    "serve_health($module, /, address, port)\n--\n\n"
    "Binds the probe server and serves on the calling thread until the process exits.\n\n"
    "The address is taken as start_health_server_thread() takes it."};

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
        R"(Serves the health probes on a daemon thread; returns at once.

The default empty address serves every interface of both families, IPv4
and IPv6, through one socket (IPv4 alone where the host has no IPv6). An
IPv6 address ("::1", "::") serves IPv6 alone; any other address (an IPv4
address, a host name) IPv4 alone. Port 0 takes a free port, which the
debug line "Health server running on ..." names.)");
    py::at_exit(py::ExitStep::stop_probe_servers,
                py::cpp_function([] { utils::serve_loops().stop_all(); }));
    PyObject *serve = PyCFunction_NewEx(&utils::serve_health_def, m.ptr(), m.attr("__name__").ptr());
    if (serve == nullptr) throw py::error_already_set();
    m.attr("serve_health") = py::reinterpret_steal<py::object>(serve);
    m.def(
        "is_server_running", [m]() mutable -> py::object { return m.attr("_server_running"); },
        "Whether a probe server has bound its port in this process.");
}

}  // namespace vantorel::modules
