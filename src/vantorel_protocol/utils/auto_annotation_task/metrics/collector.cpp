// MetricsCollector: the accumulator of a task's current metrics interval,
// fed once per frame and per upload batch by the task's threads and popped
// by the uploader.
#include "vantorel_protocol/utils/auto_annotation_task/metrics/metrics.hpp"

#include "vantorel_protocol/py/classes.hpp"

#include <cstdint>
#include <utility>

namespace vantorel::utils::auto_annotation_task::metrics {

namespace {

// The executor is the task's; the collector only asks it, after letting go
// of its own mutex, how many uploads are waiting.
struct MetricsCollector {
    explicit MetricsCollector(py::object executor) : upload_executor(std::move(executor)) {}

    py::object upload_executor;
    task_metrics::Collector collector;
};

// Each record call converts its arguments before the collector takes its
// mutex: a conversion that fails leaves the interval untouched.
void record_frame_processed(MetricsCollector &self, py::handle frame_time, py::handle delay) {
    const Micros position = span_micros(frame_time, "frame_time");
    self.collector.record_frame_processed(position, span_micros(delay, "delay"));
}

void record_frame_dropped(MetricsCollector &self, py::handle frame_time) {
    self.collector.record_frame_dropped(span_micros(frame_time, "frame_time"));
}

void record_frame_skipped(MetricsCollector &self, py::handle frame_time, py::handle delay) {
    const Micros position = span_micros(frame_time, "frame_time");
    self.collector.record_frame_skipped(position, span_micros(delay, "delay"));
}

void record_annotations_uploaded(MetricsCollector &self, std::int64_t count, py::handle latency) {
    self.collector.record_annotations_uploaded(count, span_micros(latency, "latency"));
}

void record_annotations_failed(MetricsCollector &self, std::int64_t count, py::handle latency) {
    self.collector.record_annotations_failed(count, span_micros(latency, "latency"));
}

Record pop(MetricsCollector &self) {
    Record snapshot = self.collector.pop();
    snapshot.upload_queue_size =
        self.upload_executor.attr("get_pending_queue_size")().cast<std::int64_t>();
    return snapshot;
}

}  // namespace

void define_collector(py::module_ &m) {
    using C = MetricsCollector;
    py::class_once<C>(m, "MetricsCollector", [](py::class_<C> &cls) {
        cls.doc() =
            "Thread-safe accumulator of one task's metrics for the current interval; "
            "pop() ends the interval and returns it as a TaskMetrics.";
        cls.def(py::init<py::object>(), py::arg("upload_executor"))
            .def("record_frame_processed", &record_frame_processed, py::arg("frame_time"),
                 py::arg("delay"))
            .def("record_frame_dropped", &record_frame_dropped, py::arg("frame_time"))
            .def("record_frame_skipped", &record_frame_skipped, py::arg("frame_time"),
                 py::arg("delay"))
            .def("record_annotations_uploaded", &record_annotations_uploaded, py::arg("count"),
                 py::arg("latency"))
            .def("record_annotations_failed", &record_annotations_failed, py::arg("count"),
                 py::arg("latency"))
            .def(
                "record_batch_dropped",
                [](C &self, std::int64_t count) { self.collector.record_batch_dropped(count); },
                py::arg("count"))
            .def(
                "update_frame_drop_chance",
                [](C &self, double chance) { self.collector.update_frame_drop_chance(chance); },
                py::arg("frame_drop_chance"))
            .def("pop", &pop,
                 "End the current interval and return its snapshot; the next interval starts "
                 "at the same instant.")
            .def_readwrite("_upload_executor", &C::upload_executor)
            // Copies in both directions, each under the collector's mutex.
            .def_property(
                "_m", [](const C &self) { return self.collector.live(); },
                [](C &self, const Record &record) { self.collector.set_live(record); })
            .def_property(
                "stream_delay_count",
                [](const C &self) { return self.collector.stream_delay_count(); },
                [](C &self, std::int64_t n) { self.collector.set_stream_delay_count(n); })
            .def_property(
                "upload_latency_count",
                [](const C &self) { return self.collector.upload_latency_count(); },
                [](C &self, std::int64_t n) { self.collector.set_upload_latency_count(n); });
    });
}

}  // namespace vantorel::utils::auto_annotation_task::metrics
