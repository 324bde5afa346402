// vantorel_protocol.utils.auto_annotation_task.metrics: the metrics of one
// auto-annotation task, from the per-frame record calls to the periodic post
// to the platform (see metrics.hpp).
#include "vantorel_protocol/utils/auto_annotation_task/metrics/metrics.hpp"

#include "vantorel_protocol/modules.hpp"
#include "vantorel_protocol/py/imports.hpp"

namespace vantorel::modules {

void exec_metrics(py::module_ &m) {
    py::import_as(m, "threading", "threading");
    py::from_import(m, "datetime", {"datetime", "timedelta", "timezone"});
    py::from_import(m, "google.protobuf.duration_pb2", {"Duration"});
    py::from_import(m, "google.protobuf.timestamp_pb2", {"Timestamp"});
    py::from_import(m, "google.protobuf.wrappers_pb2", {"UInt64Value"});
    py::from_import(m, "vantorel_grpc.grpc.api", {"resources_pb2", "service_pb2"});
    py::from_import(m, "vantorel_grpc.grpc.api.status", {"status_code_pb2"});

    namespace metrics = utils::auto_annotation_task::metrics;
    metrics::define_task_metrics(m);
    metrics::define_collector(m);
    metrics::define_uploader(m);
}

}  // namespace vantorel::modules
