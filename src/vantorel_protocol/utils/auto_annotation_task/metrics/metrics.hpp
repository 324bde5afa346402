// The module vantorel_protocol.utils.auto_annotation_task.metrics, in four
// files: the TaskMetrics record and its renderings (record.cpp), the
// MetricsCollector (collector.cpp), the MetricsUploader (uploader.cpp) and
// the module body (module.cpp).
//
// TaskMetrics is a native record (counts, spans and instants in whole
// microseconds) that becomes Python objects only when a field is read.
// MetricsCollector turns its arguments into native values first and then
// updates the live record under a plain C++ mutex that nothing else is ever
// held with: the record calls are once-per-frame work on the task's threads.
// MetricsUploader is a Python class whose daemon thread pops the collector
// every interval and posts the snapshot; the exit stops every running
// uploader and joins it for a bounded time before the interpreter finalises.
#pragma once

#include "native/task_metrics.hpp"
#include "vantorel_protocol/py/kit.hpp"

namespace vantorel::utils::auto_annotation_task::metrics {

namespace task_metrics = native::task_metrics;
using task_metrics::Micros;
using task_metrics::OptMicros;
using task_metrics::Record;
using task_metrics::SpanStats;

inline constexpr const char *kModule = "vantorel_protocol.utils.auto_annotation_task.metrics";

// The microseconds of a timedelta; TypeError for anything else, naming
// `what`, and OverflowError beyond 64 bits of microseconds.
Micros span_micros(py::handle value, const char *what);

// Each defines its class in the module `m` (record.cpp also sets up the
// datetime C API that its conversions use).
void define_task_metrics(py::module_ &m);
void define_collector(py::module_ &m);
void define_uploader(py::module_ &m);

}  // namespace vantorel::utils::auto_annotation_task::metrics
