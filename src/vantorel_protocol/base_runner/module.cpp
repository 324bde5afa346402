// vantorel_protocol.base_runner: the runner and the module state it shares
// with model code (cancellation) and with the work loop.
#include "vantorel_protocol/base_runner/base_runner.hpp"
#include "vantorel_protocol/modules.hpp"
#include "vantorel_protocol/py/flag.hpp"
#include "vantorel_protocol/py/imports.hpp"

namespace vantorel::modules {

void exec_base_runner(py::module_ &m) {
    // Outside packages first: a missing one stops the load.
    for (const char *name : {"abc", "contextvars", "ctypes", "ctypes.util", "os", "signal",
                             "threading", "time", "uuid", "concurrent.futures"}) {
        py::module_::import(name);
    }
    py::import_as(m, "grpc", "grpc");
    py::import_as(m, "psutil", "psutil");
    py::from_import(m, "vantorel.client.base", {"BaseClient", "DEFAULT_BASE_URL"});
    py::from_import(m, "vantorel.utils.logging",
                     {"clear_logger_context", "logger", "set_logger_context"});
    py::from_import(m, "vantorel_grpc.grpc.api", {"resources_pb2", "service_pb2"});
    py::from_import(m, "vantorel_grpc.grpc.api.status", {"status_code_pb2", "status_pb2"});

    // The package's own modules, in load order: the auto-annotation side, the
    // stream wrappers (whose import is the first load of the constants), the
    // constants, and the health module.
    py::from_import(m, "vantorel_protocol.auto_annotation_task",
                     {"AutoAnnotationTask", "extract_task_id_from_runner_item_id"});
    py::from_import(m, "vantorel_protocol.utils.buffered_stream", {"UnbufferedStream"});
    py::from_import(m, "vantorel_protocol.utils.constants",
                     {"END_OF_QUEUE", "GRPC_STREAM_FUTURE_TIMEOUT",
                      "GRPC_STREAM_READ_MESSAGE_TIMEOUT", "MAX_CONN_ERROR_INTERVAL_SEC",
                      "MAX_CONN_ERRORS", "REQ_ID_METADATA_KEY", "REQ_ID_METADATA_REQUEST_KEY",
                      "REQUEST_STREAM_TOTAL_TIMEOUT", "TIME_BEFORE_RETRY",
                      "TIME_BETWEEN_STREAM_REQUESTS", "TIME_DELAY_BETWEEN_THREAD_STARTS",
                      "TIME_TO_WAIT_FOR_DELETION", "TRACING_METADATA_KEY", "RequestStreamEmpty",
                      "RequestStreamTimeout", "RequestStreamUserTooSlow"});
    py::from_import(m, "vantorel_protocol.utils.health",
                     {"HealthProbeRequestHandler", "is_server_running"});

    base_runner::define_settings(m);
    base_runner::define_suppress_logging_io_error(m);
    base_runner::define_cancellation(m);
    base_runner::define_semaphore(m);
    py::Flag::define(m, "_StopFlag");
    base_runner::define_chunking(m);
    base_runner::define_control_connection(m);
    base_runner::work_loop::define_work_loop(m);
    base_runner::define_runner(m);
}

}  // namespace vantorel::modules
