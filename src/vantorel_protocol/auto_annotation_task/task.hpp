// The pieces of vantorel_protocol.auto_annotation_task that define the
// methods of AutoAnnotationTask, file by file. module.cpp makes the class
// and hands it to each of these in turn.
#pragma once

#include "vantorel_protocol/py/classes.hpp"
#include "vantorel_protocol/py/kit.hpp"

namespace vantorel::auto_annotation_task {

// annotations.cpp: _predict_frame, _make_annotations, _clamp_bounding_box.
void define_annotation_methods(py::PyClass &cls);

// upload.cpp: _send_notice, _async_upload_annotations,
// _get_annotations_batch_max_frame_time, _on_upload_queue_full_block,
// _on_upload_queue_full_drop, _watchdog_timeout.
void define_upload_methods(py::PyClass &cls);

}  // namespace vantorel::auto_annotation_task
