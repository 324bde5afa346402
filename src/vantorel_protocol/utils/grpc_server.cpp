// vantorel_protocol.utils.grpc_server: a gRPC server for host programs that
// serve gRPC themselves, with the channel options and the call limit preset,
// and one call that opens an insecure port or a TLS port whose key and
// certificate chain come from files named in the environment.
//
// Loaded only when the host imports it: only then are the gRPC library's
// server internals imported.
#include "vantorel_protocol/modules.hpp"
#include "vantorel_protocol/py/classes.hpp"
#include "vantorel_protocol/py/names.hpp"
#include "vantorel_protocol/py/imports.hpp"

namespace vantorel::utils {

namespace {

using namespace pybind11::literals;

constexpr long kDefaultMaxMessageLength = 64L * 1024 * 1024;
constexpr long kDefaultMaxQueueSize = 10;

void grpc_server_init(py::module_ &m, py::object self, py::object thread_pool,
                      py::object max_msg_length, py::object max_qsize, py::object compression) {
    py::list options;
    options.append(py::make_tuple(
        m.attr("cygrpc").attr("ChannelArgKey").attr("max_receive_message_length"),
        max_msg_length));
    options.append(py::make_tuple("grpc.http2.min_ping_interval_without_data_ms", 60000));
    options.append(py::make_tuple("grpc.keepalive_permit_without_calls", 1));
    if (py::truthy(compression)) {
        options.append(py::make_tuple("grpc.default_compression_algorithm", compression));
    }

    // Calls beyond the pool's workers plus the queue allowance are refused
    // by the library rather than left waiting for a worker.
    py::object maximum_concurrent_rpcs = py::none();
    if (!max_qsize.is_none()) {
        py::object workers = thread_pool.attr("_max_workers");
        maximum_concurrent_rpcs = workers + max_qsize;
    }

    // Generic handlers: the library extends this list when services are added.
    m.attr("_Server").attr("__init__")(self, thread_pool, py::list(), py::none(), options,
                                       maximum_concurrent_rpcs, compression,
                                       py::none() /* xDS off */);
}

// Reads a whole file as bytes; the file is closed on every way out.
py::object read_file(py::object name) {
    py::object file = py::python_imports().builtins_open(name, "rb");
    py::object contents;
    try {
        contents = file.attr("read")();
    } catch (py::error_already_set &) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return contents;
}

py::object add_port_to_server(py::module_ &m, py::object self, py::object addr,
                              py::object enable_tls) {
    // An unset variable reads as the empty string, like a variable set empty.
    auto safe_get_value = [&m](const char *key) {
        return m.attr("os").attr("environ").attr("get")(key, "");
    };
    py::object cert_file_name = safe_get_value("TLS_CERT_PATH");
    py::object key_file_name = safe_get_value("TLS_KEY_PATH");

    if (!py::truthy(enable_tls)) {
        m.attr("logger").attr("info")("Adding insecure port %s", addr);
        return self.attr("add_insecure_port")(addr);
    }

    // The key file is read first, so when both paths are wrong the error
    // names the key file.
    py::object private_key = read_file(key_file_name);
    py::object certificate_chain = read_file(cert_file_name);
    py::object server_credentials = m.attr("grpc").attr("ssl_server_credentials")(
        py::make_tuple(py::make_tuple(private_key, certificate_chain)),
        "root_certificates"_a = py::none(), "require_client_auth"_a = false);
    m.attr("logger").attr("info")("Adding secure port %s", addr);
    return self.attr("add_secure_port")(addr, server_credentials);
}

}  // namespace

}  // namespace vantorel::utils

namespace vantorel::modules {

void exec_grpc_server(py::module_ &m) {
    using namespace utils;
    py::import_as(m, "os", "os");
    py::import_as(m, "grpc", "grpc");
    py::from_import(m, "grpc._cython", {"cygrpc"});
    py::from_import(m, "grpc._server", {"_Server"});
    py::from_import(m, "vantorel.utils.logging", {"logger"});

    py::object base = m.attr("_Server");
    py::dict ns;
    ns["__doc__"] = R"(A gRPC server for a host that serves gRPC itself, with its options preset.

Arguments:
  thread_pool     a concurrent.futures.ThreadPoolExecutor; its workers run
                  the call handlers.
  max_msg_length  the largest message the server receives, in bytes
                  (64 MiB by default); larger ones are refused.
  max_qsize       calls accepted beyond the pool's workers; a call beyond
                  workers + max_qsize is refused at once, not queued.
                  None: no limit.
  compression     the default compression of the answers (a
                  grpc.Compression value), or None.

Clients may send keepalive pings without an active call, at most one a
minute. The server starts with no services and no port: add the services,
call add_port_to_server(), then start() and stop() it as any gRPC server.)";
    py::PyClass cls(m, "GRPCServer", py::make_tuple(base), ns, py::type::of(base));
    cls.def_init(
           [m](py::object self, py::object thread_pool, py::object max_msg_length,
               py::object max_qsize, py::object compression) mutable {
               grpc_server_init(m, std::move(self), std::move(thread_pool),
                                std::move(max_msg_length), std::move(max_qsize),
                                std::move(compression));
           },
           py::arg("thread_pool"), py::arg("max_msg_length") = kDefaultMaxMessageLength,
           py::arg("max_qsize") = kDefaultMaxQueueSize, py::arg("compression") = py::none())
        .def(
            "add_port_to_server",
            [m](py::object self, py::object addr, py::object enable_tls) mutable {
                return add_port_to_server(m, std::move(self), std::move(addr),
                                          std::move(enable_tls));
            },
            py::arg("addr"), py::arg("enable_tls") = false,
            "Opens an insecure port, or a TLS port from the PEM files named by TLS_KEY_PATH and "
            "TLS_CERT_PATH, and returns the port number bound.");
}

}  // namespace vantorel::modules
