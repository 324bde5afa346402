// vantorel_protocol.utils.auto_annotation_task.concept_filter
#include "vantorel_protocol/modules.hpp"

namespace vantorel::modules {

// Adds nothing to `m`: the body binds no names.
void exec_concept_filter(py::module_ &m) {}

}  // namespace vantorel::modules
