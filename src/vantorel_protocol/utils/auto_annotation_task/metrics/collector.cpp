// MetricsCollector: the accumulator of a task's current metrics interval,
// fed once per frame and per upload batch by the task's threads and popped
// by the uploader.
#include "vantorel_protocol/utils/auto_annotation_task/metrics/metrics.hpp"

#include "vantorel_protocol/py/classes.hpp"
#include "vantorel_protocol/py/numbers.hpp"

#include <cstdint>
#include <utility>

namespace vantorel::utils::auto_annotation_task::metrics {

namespace {

// The executor is the task's; the collector only asks it, after letting go
// of its own mutex, how many uploads are waiting.
struct MetricsCollector {
    // Takes any object; nothing here checks that it has get_pending_queue_size, so a wrong
    // executor shows up only when pop() calls it.
    explicit MetricsCollector(py::object executor) : upload_executor(std::move(executor)) {}

    // Read only by pop(), after the collector has returned its snapshot; it is also exposed to
    // Python as _upload_executor, so it can be replaced between pops.
    py::object upload_executor;
    // The native accumulator behind every record call, pop(), _m and the two count properties;
    // this wrapper adds no lock of its own.
    task_metrics::Collector collector;
};

// Each record call converts its arguments before the collector takes its
// mutex: a conversion that fails leaves the interval untouched.
void record_frame_processed(MetricsCollector &self, py::handle frame_time, py::handle delay) {
    // Converting frame_time into a named local first fixes the order: C++ leaves the order of
    // argument evaluation open, so without it a call with both arguments wrong could report either
    // name; here frame_time's TypeError always comes first.
    const Micros position = span_micros(frame_time, "frame_time");
    self.collector.record_frame_processed(position, span_micros(delay, "delay"));
}

// A single conversion: a drop passes no delay, so nothing reaches the stream-delay figures.
void record_frame_dropped(MetricsCollector &self, py::handle frame_time) {
    self.collector.record_frame_dropped(span_micros(frame_time, "frame_time"));
}

void record_frame_skipped(MetricsCollector &self, py::handle frame_time, py::handle delay) {
    // Same ordering as record_frame_processed: frame_time is converted and checked before delay.
    const Micros position = span_micros(frame_time, "frame_time");
    self.collector.record_frame_skipped(position, span_micros(delay, "delay"));
}

// The binding converts count before this body runs, so a non-integer count raises before latency
// is looked at; latency is then converted before the collector is called.
void record_annotations_uploaded(MetricsCollector &self, py::Int64 count, py::handle latency) {
    self.collector.record_annotations_uploaded(count, span_micros(latency, "latency"));
}

// Mirrors record_annotations_uploaded: count and latency are both converted before the collector
// sees either.
void record_annotations_failed(MetricsCollector &self, py::Int64 count, py::handle latency) {
    self.collector.record_annotations_failed(count, span_micros(latency, "latency"));
}

Record pop(MetricsCollector &self) {
    // The collector hands back the finished interval; asking the executor only after this returns
    // keeps that Python call outside whatever the collector holds during its pop().
    Record snapshot = self.collector.pop();
    // If get_pending_queue_size raises, or returns something that does not cast to a 64-bit
    // integer, the exception propagates after the interval has already been ended, and the caller
    // never receives that snapshot.
    snapshot.upload_queue_size =
        self.upload_executor.attr("get_pending_queue_size")().cast<std::int64_t>();
    return snapshot;
}

}  // namespace

// Binds MetricsCollector into m: the five record calls that take time spans go through the
// functions above so their conversions happen first, and the rest are lambdas that forward
// straight to the collector.
void define_collector(py::module_ &m) {
    using C = MetricsCollector;
    py::class_once<C>(m, "MetricsCollector", [](py::class_<C> &cls) {
        cls.doc() = R"(Thread-safe accumulator of one task's metrics for the current interval.

The record methods count events into the interval; pop() ends it and
returns it as a TaskMetrics.

MetricsCollector(upload_executor): upload_executor is the task's upload
queue (a ThreadPoolExecutorLimitedDeque), which pop() asks for the
number of uploads waiting. The first interval starts at construction.

Every method may be called from any thread: each takes the collector's
lock for a short update and calls nothing else while it holds it. A
time span argument that is not a timedelta raises TypeError and leaves
the interval untouched.)";
        // Besides the methods, _upload_executor, _m and the two count properties let Python read
        // and replace the collector's inner state directly, with _m copying a whole Record each
        // way.
        cls.def(py::init<py::object>(), py::arg("upload_executor"))
            .def("record_frame_processed", &record_frame_processed, py::arg("frame_time"),
                 py::arg("delay"),
                 R"(Count one packet passed on to the model; returns None.

frame_time (a timedelta, the position in the video) moves the
interval's frame-time range, whose start is the first frame time
recorded and whose end the latest; delay (a timedelta, the lag behind
real time) enters the stream delay's average, maximum and last value.)")
            .def("record_frame_dropped", &record_frame_dropped, py::arg("frame_time"),
                 R"(Count one packet dropped by the frame-drop chance; returns None.

frame_time (a timedelta) moves the interval's frame-time range; a drop
gives no stream delay.)")
            .def("record_frame_skipped", &record_frame_skipped, py::arg("frame_time"),
                 py::arg("delay"),
                 R"(Count one packet skipped for lagging too far behind real time; returns None.

As for record_frame_processed(), frame_time moves the frame-time range
and delay enters the stream-delay figures.)")
            .def("record_annotations_uploaded", &record_annotations_uploaded, py::arg("count"),
                 py::arg("latency"),
                 R"(Count one uploaded batch of count annotations; returns None.

latency (a timedelta, how long the upload took) enters the upload
latency's average, maximum and last value.)")
            .def("record_annotations_failed", &record_annotations_failed, py::arg("count"),
                 py::arg("latency"),
                 R"(Count one failed upload, of count annotations that failed; returns None.

latency (a timedelta, how long the attempt took) enters the same
upload-latency figures as an uploaded batch's.)")
            .def(
                "record_batch_dropped",
                [](C &self, py::Int64 count) { self.collector.record_batch_dropped(count); },
                py::arg("count"),
                R"(Count one batch of count annotations dropped unsent; returns None.

The batch left the upload queue before it was sent; it gives no upload
latency. The platform receives dropped annotations within
annotations_failed.)")
            .def(
                "update_frame_drop_chance",
                [](C &self, py::Double chance) { self.collector.update_frame_drop_chance(chance); },
                py::arg("frame_drop_chance"),
                R"(Set the frame-drop chance that the snapshots report; returns None.

frame_drop_chance is a fraction (0.125, not 12.5); every snapshot
carries it until the next call.)")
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
                [](C &self, py::Int64 n) { self.collector.set_stream_delay_count(n); },
                "The stream delays counted in the current interval's mean.")
            .def_property(
                "upload_latency_count",
                [](const C &self) { return self.collector.upload_latency_count(); },
                [](C &self, py::Int64 n) { self.collector.set_upload_latency_count(n); },
                "The upload latencies counted in the current interval's mean.");
    });
}

}  // namespace vantorel::utils::auto_annotation_task::metrics
