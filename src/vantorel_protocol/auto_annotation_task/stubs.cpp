// Temporary: the prediction and upload methods land with their own branch.
#include "vantorel_protocol/auto_annotation_task/task.hpp"

namespace vantorel::auto_annotation_task {
void define_annotation_methods(py::PyClass &) {}
void define_upload_methods(py::PyClass &) {}
}  // namespace vantorel::auto_annotation_task
