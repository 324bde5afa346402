// vantorel_protocol.utils.auto_annotation_task.metrics
#include "vantorel_protocol/modules.hpp"

namespace vantorel::modules {

void exec_metrics(py::module_ &m) {}

}  // namespace vantorel::modules
