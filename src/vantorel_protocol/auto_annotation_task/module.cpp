// vantorel_protocol.auto_annotation_task: the auto-annotation task that the
// runner's primary poll thread starts for a work item, and the helper that
// reads a task id out of a work item's id.
//
// This folder holds the task itself: its module body here, and beside it the
// task's methods by concern (video reading, prediction and annotations, the
// batched upload), with their pure logic in src/native/. The folder of the
// same name under utils/ holds the utilities a task is built from (its log
// adapters, the frame-drop controller, the concept filter, the metrics),
// each a module of its own under vantorel_protocol.utils.auto_annotation_task.
//
// Until the task is built, AutoAnnotationTask refuses to be constructed with
// a named error, so an auto-annotation work item fails with that text.
#include "vantorel_protocol/modules.hpp"
#include "vantorel_protocol/py/classes.hpp"
#include "vantorel_protocol/py/errors.hpp"
#include "vantorel_protocol/py/names.hpp"
#include "vantorel_protocol/py/runtime.hpp"

namespace vantorel::auto_annotation_task {

namespace {

constexpr const char *kNotAvailable = "auto-annotation tasks are not available in this build";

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

void define_task_placeholder(py::module_ &m) {
    py::dict ns;
    ns["__doc__"] = "An auto-annotation task; not available in this build.";
    py::PyClass(m, "AutoAnnotationTask", py::make_tuple(py::builtin("object")), ns)
        .def_init(
            [](py::object, py::object, py::object, py::object, py::object) {
                py::raise(PyExc_NotImplementedError, kNotAvailable);
            },
            py::arg("item_id"), py::arg("request"), py::arg("runner") = py::none(),
            py::arg("base_url") = py::none());
}

}  // namespace

}  // namespace vantorel::auto_annotation_task

namespace vantorel::modules {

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
    auto_annotation_task::define_task_placeholder(m);
    m.def("extract_task_id_from_runner_item_id",
          &auto_annotation_task::extract_task_id_from_runner_item_id, py::arg("item_id"));
}

}  // namespace vantorel::modules
