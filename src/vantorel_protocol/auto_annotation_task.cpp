// vantorel_protocol.auto_annotation_task: the auto-annotation task and its
// module functions.
#include "vantorel_protocol/modules.hpp"
#include "vantorel_protocol/py/runtime.hpp"

namespace vantorel::modules {

namespace {

py::str extract_task_id_from_runner_item_id(const std::string &item_id) {
    static const std::string prefix = "task-";
    if (item_id.rfind(prefix, 0) != 0) {
        throw py::value_error("item_id for auto annotation task must start with 'task-'.");
    }
    std::string rest = item_id.substr(prefix.size());
    std::string task_id = rest.substr(0, rest.find('-'));
    if (task_id.empty()) {
        throw py::value_error("Invalid format for auto annotation task item id '" + item_id +
                              "'; missing task ID.");
    }
    return task_id;
}

}  // namespace

void exec_auto_annotation_task(py::module_ &m) {
    py::from_import(m, "vantorel.client.input", {"Inputs"});
    py::from_import(m, "vantorel_grpc.grpc.api", {"resources_pb2", "service_pb2"});
    py::from_import(m, "vantorel_grpc.grpc.api.status", {"status_code_pb2", "status_pb2"});
    py::from_import(m, "vantorel_grpc.grpc.api.utils", {"time_pb2"});
    for (const char *name : {"vantorel_protocol.utils.thread_pool_executor_limited_deque",
                             "vantorel_protocol.utils.batcher", "vantorel_protocol.utils.watchdog",
                             "vantorel_protocol.utils.video_metadata",
                             "vantorel_protocol.utils.auto_annotation_task.frame_drop_chance",
                             "vantorel_protocol.utils.auto_annotation_task.logger",
                             "vantorel_protocol.utils.auto_annotation_task.concept_filter",
                             "vantorel_protocol.utils.auto_annotation_task.metrics"}) {
        py::module_::import(name);
    }
    m.def("extract_task_id_from_runner_item_id", &extract_task_id_from_runner_item_id,
          py::arg("item_id"));
}

}  // namespace vantorel::modules
