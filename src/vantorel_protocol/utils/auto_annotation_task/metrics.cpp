// vantorel_protocol.utils.auto_annotation_task.metrics: the metrics of one
// auto-annotation task, from the per-frame record calls to the periodic post
// to the platform.
//
// TaskMetrics is a native record (counts, spans and instants in whole
// microseconds) that becomes Python objects only when a field is read.
// MetricsCollector turns its arguments into native values first and then
// updates the live record under a plain C++ mutex that nothing else is ever
// held with: the record calls are once-per-frame work on the task's threads.
// MetricsUploader is a Python class whose daemon thread pops the collector
// every interval and posts the snapshot; the package's exit hook stops and
// joins every running uploader before the interpreter finalises.
#include "native/credential_mask.hpp"
#include "native/task_metrics.hpp"
#include "vantorel_protocol/modules.hpp"
#include "vantorel_protocol/py/classes.hpp"
#include "vantorel_protocol/py/errors.hpp"
#include "vantorel_protocol/py/names.hpp"
#include "vantorel_protocol/py/runtime.hpp"
#include "vantorel_protocol/py/traceback.hpp"

#include <cxxabi.h>
#include <datetime.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>

namespace vantorel::utils::auto_annotation_task {

namespace {

namespace metrics = native::task_metrics;
using metrics::Micros;
using metrics::OptMicros;
using metrics::Record;
using metrics::SpanStats;
using namespace pybind11::literals;

constexpr const char *kModule = "vantorel_protocol.utils.auto_annotation_task.metrics";

// How long the exit hook waits, all uploaders together, for the final posts:
// the default time-out of stop().
constexpr double kExitJoinSeconds = 10.0;

constexpr std::int64_t kMicrosPerDay = 86'400'000'000;

// ------------------------------------------------------ spans and instants

Micros span_micros(py::handle value, const char *what) {
    PyObject *span = value.ptr();
    if (!PyDelta_Check(span)) {
        py::raise(PyExc_TypeError, std::string(what) + " must be a timedelta, not " +
                                       Py_TYPE(span)->tp_name);
    }
    const __int128 micros = static_cast<__int128>(PyDateTime_DELTA_GET_DAYS(span)) * kMicrosPerDay +
                            static_cast<__int128>(PyDateTime_DELTA_GET_SECONDS(span)) * 1'000'000 +
                            PyDateTime_DELTA_GET_MICROSECONDS(span);
    // A span of more than about 292,000 years in either direction.
    if (micros > std::numeric_limits<Micros>::max() ||
        micros < std::numeric_limits<Micros>::min()) {
        py::raise(PyExc_OverflowError, std::string(what) + " is too long a time span");
    }
    return static_cast<Micros>(micros);
}

OptMicros optional_span(py::handle value, const char *what) {
    if (value.is_none()) return std::nullopt;
    return span_micros(value, what);
}

py::object span_object(Micros micros) {
    Micros days = micros / kMicrosPerDay;
    Micros rest = micros % kMicrosPerDay;
    if (rest < 0) {
        days -= 1;
        rest += kMicrosPerDay;
    }
    PyObject *span = PyDelta_FromDSU(static_cast<int>(days), static_cast<int>(rest / 1'000'000),
                                     static_cast<int>(rest % 1'000'000));
    if (span == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(span);
}

py::object optional_span_object(const OptMicros &micros) {
    return micros ? span_object(*micros) : py::none();
}

py::object epoch() {
    PyObject *instant = PyDateTimeAPI->DateTime_FromDateAndTime(
        1970, 1, 1, 0, 0, 0, 0, PyDateTime_TimeZone_UTC, PyDateTimeAPI->DateTimeType);
    if (instant == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(instant);
}

// A datetime without a UTC offset is taken as UTC, as every instant here is.
OptMicros optional_instant(py::handle value, const char *what) {
    if (value.is_none()) return std::nullopt;
    if (!PyDateTime_Check(value.ptr())) {
        py::raise(PyExc_TypeError, std::string(what) + " must be a datetime, not " +
                                       Py_TYPE(value.ptr())->tp_name);
    }
    py::object instant = py::reinterpret_borrow<py::object>(value);
    if (instant.attr("utcoffset")().is_none()) {
        instant = instant.attr("replace")("tzinfo"_a = py::handle(PyDateTime_TimeZone_UTC));
    }
    return span_micros(instant - epoch(), what);
}

py::object optional_instant_object(const OptMicros &micros) {
    if (!micros) return py::none();
    return epoch() + span_object(*micros);
}

// ------------------------------------------------------- wire renderings

py::object module_class(const char *name) { return py::module_attr(kModule, name); }

py::object duration_proto(const OptMicros &span) {
    if (!span) return py::none();
    const metrics::DurationParts parts = metrics::duration_parts(*span);
    return module_class("Duration")("seconds"_a = parts.seconds, "nanos"_a = parts.nanos);
}

py::object timestamp_proto(const OptMicros &instant) {
    if (!instant) return py::none();
    const metrics::TimestampParts parts = metrics::timestamp_parts(*instant);
    return module_class("Timestamp")("seconds"_a = parts.seconds, "nanos"_a = parts.nanos);
}

// The wrapper is unsigned: a negative position is refused by its constructor.
py::object millis_proto(const OptMicros &span) {
    if (!span) return py::none();
    PyObject *millis = PyLong_FromDouble(metrics::frame_millis(*span));
    if (millis == nullptr) throw py::error_already_set();
    return module_class("UInt64Value")("value"_a = py::reinterpret_steal<py::object>(millis));
}

// --------------------------------------------------------------- TaskMetrics

// Accessors of the record's fields, so that one table drives the
// constructor, the attributes, the renderings and repr().
template <std::int64_t Record::*M>
py::object get_count(const Record &r) {
    return py::int_(r.*M);
}
template <std::int64_t Record::*M>
void set_count(Record &r, py::handle value) {
    r.*M = value.cast<std::int64_t>();
}

template <SpanStats Record::*S, OptMicros SpanStats::*M>
const OptMicros &stat(const Record &r) {
    return (r.*S).*M;
}
template <SpanStats Record::*S, OptMicros SpanStats::*M>
py::object get_stat(const Record &r) {
    return optional_span_object(stat<S, M>(r));
}
template <SpanStats Record::*S, OptMicros SpanStats::*M>
void set_stat(Record &r, py::handle value) {
    (r.*S).*M = optional_span(value, "a latency or delay");
}

template <OptMicros Record::*M>
py::object get_span(const Record &r) {
    return optional_span_object(r.*M);
}
template <OptMicros Record::*M>
void set_span(Record &r, py::handle value) {
    r.*M = optional_span(value, "a frame time");
}

template <OptMicros Record::*M>
py::object get_instant(const Record &r) {
    return optional_instant_object(r.*M);
}
template <OptMicros Record::*M>
void set_instant(Record &r, py::handle value) {
    r.*M = optional_instant(value, "an interval bound");
}

py::object get_chance(const Record &r) { return py::float_(r.current_frame_drop_chance); }
void set_chance(Record &r, py::handle value) { r.current_frame_drop_chance = value.cast<double>(); }

struct Field {
    const char *name;
    py::object (*get)(const Record &);
    void (*set)(Record &, py::handle);
};

using R = Record;
using S = SpanStats;
constexpr auto kLatency = &R::upload_latency;
constexpr auto kDelay = &R::stream_delay;

const Field kFields[] = {
    {"frames_processed", get_count<&R::frames_processed>, set_count<&R::frames_processed>},
    {"frames_dropped", get_count<&R::frames_dropped>, set_count<&R::frames_dropped>},
    {"frames_skipped", get_count<&R::frames_skipped>, set_count<&R::frames_skipped>},
    {"annotations_uploaded", get_count<&R::annotations_uploaded>,
     set_count<&R::annotations_uploaded>},
    {"annotations_failed", get_count<&R::annotations_failed>, set_count<&R::annotations_failed>},
    {"annotations_dropped", get_count<&R::annotations_dropped>,
     set_count<&R::annotations_dropped>},
    {"batches_uploaded", get_count<&R::batches_uploaded>, set_count<&R::batches_uploaded>},
    {"batches_failed", get_count<&R::batches_failed>, set_count<&R::batches_failed>},
    {"batches_dropped", get_count<&R::batches_dropped>, set_count<&R::batches_dropped>},
    {"avg_upload_latency", get_stat<kLatency, &S::avg>, set_stat<kLatency, &S::avg>},
    {"max_upload_latency", get_stat<kLatency, &S::max>, set_stat<kLatency, &S::max>},
    {"last_upload_latency", get_stat<kLatency, &S::last>, set_stat<kLatency, &S::last>},
    {"avg_stream_delay", get_stat<kDelay, &S::avg>, set_stat<kDelay, &S::avg>},
    {"max_stream_delay", get_stat<kDelay, &S::max>, set_stat<kDelay, &S::max>},
    {"last_stream_delay", get_stat<kDelay, &S::last>, set_stat<kDelay, &S::last>},
    {"upload_queue_size", get_count<&R::upload_queue_size>, set_count<&R::upload_queue_size>},
    {"current_frame_drop_chance", get_chance, set_chance},
    {"start_frame_time", get_span<&R::start_frame_time>, set_span<&R::start_frame_time>},
    {"end_frame_time", get_span<&R::end_frame_time>, set_span<&R::end_frame_time>},
    {"start_time", get_instant<&R::start_time>, set_instant<&R::start_time>},
    {"end_time", get_instant<&R::end_time>, set_instant<&R::end_time>},
};

// TaskMetrics(frames_processed=0, ..., end_time=None): fields by position in
// the order above or by name; every field not given keeps its default.
std::unique_ptr<Record> make_record(const py::args &args, const py::kwargs &kwargs) {
    constexpr std::size_t kCount = std::size(kFields);
    if (args.size() > kCount) {
        py::raise(PyExc_TypeError, "TaskMetrics takes at most " + std::to_string(kCount) +
                                       " positional arguments");
    }
    auto record = std::make_unique<Record>();
    bool given[kCount] = {};
    for (std::size_t i = 0; i < args.size(); ++i) {
        kFields[i].set(*record, args[i]);
        given[i] = true;
    }
    for (auto item : kwargs) {
        const std::string name = item.first.cast<std::string>();
        std::size_t i = 0;
        while (i < kCount && name != kFields[i].name) ++i;
        if (i == kCount) {
            py::raise(PyExc_TypeError, "TaskMetrics got an unexpected keyword argument '" + name +
                                           "'");
        }
        if (given[i]) {
            py::raise(PyExc_TypeError, "TaskMetrics got multiple values for argument '" + name +
                                           "'");
        }
        kFields[i].set(*record, item.second);
        given[i] = true;
    }
    return record;
}

std::string record_repr(const Record &r) {
    std::string text = "TaskMetrics(";
    for (const Field &field : kFields) {
        if (&field != kFields) text += ", ";
        text += field.name;
        text += "=";
        text += py::repr(field.get(r)).cast<std::string>();
    }
    return text + ")";
}

template <SpanStats Record::*St, OptMicros SpanStats::*M>
py::str stat_text(const Record &r) {
    return metrics::seconds_text(stat<St, M>(r));
}
template <SpanStats Record::*St, OptMicros SpanStats::*M>
py::object stat_proto(const Record &r) {
    return duration_proto(stat<St, M>(r));
}

void define_task_metrics(py::module_ &m) {
    py::class_once<Record>(m, "TaskMetrics", [](py::class_<Record> &cls) {
        cls.doc() =
            "The metrics of one interval of one auto-annotation task. Fields (by position or "
            "name): frames_processed, frames_dropped, frames_skipped, annotations_uploaded, "
            "annotations_failed, annotations_dropped, batches_uploaded, batches_failed, "
            "batches_dropped (counts, 0); avg_/max_/last_upload_latency and "
            "avg_/max_/last_stream_delay (timedelta or None); upload_queue_size (0); "
            "current_frame_drop_chance (0.0); start_frame_time, end_frame_time (timedelta or "
            "None); start_time, end_time (UTC datetime or None).";
        cls.def(py::init(&make_record));
        for (const Field &field : kFields) {
            cls.def_property(
                field.name, [get = field.get](const Record &r) { return get(r); },
                [set = field.set](Record &r, py::handle value) { set(r, value); });
        }
        cls.def_static("_seconds_str",
                       [](py::handle duration) {
                           return py::str(metrics::seconds_text(optional_span(duration, "duration")));
                       },
                       py::arg("duration"))
            .def_static("_duration_proto",
                        [](py::handle duration) {
                            return duration_proto(optional_span(duration, "duration"));
                        },
                        py::arg("duration"))
            .def_static("_timestamp_proto",
                        [](py::handle timestamp) {
                            return timestamp_proto(optional_instant(timestamp, "timestamp"));
                        },
                        py::arg("timestamp"))
            .def_property_readonly("avg_upload_latency_str", &stat_text<kLatency, &S::avg>)
            .def_property_readonly("max_upload_latency_str", &stat_text<kLatency, &S::max>)
            .def_property_readonly("last_upload_latency_str", &stat_text<kLatency, &S::last>)
            .def_property_readonly("avg_stream_delay_str", &stat_text<kDelay, &S::avg>)
            .def_property_readonly("max_stream_delay_str", &stat_text<kDelay, &S::max>)
            .def_property_readonly("last_stream_delay_str", &stat_text<kDelay, &S::last>)
            .def_property_readonly("avg_upload_latency_proto", &stat_proto<kLatency, &S::avg>)
            .def_property_readonly("max_upload_latency_proto", &stat_proto<kLatency, &S::max>)
            .def_property_readonly("last_upload_latency_proto", &stat_proto<kLatency, &S::last>)
            .def_property_readonly("avg_stream_delay_proto", &stat_proto<kDelay, &S::avg>)
            .def_property_readonly("max_stream_delay_proto", &stat_proto<kDelay, &S::max>)
            .def_property_readonly("last_stream_delay_proto", &stat_proto<kDelay, &S::last>)
            .def_property_readonly("current_frame_drop_chance_str",
                                   [](const Record &r) {
                                       return py::str(
                                           metrics::percent_text(r.current_frame_drop_chance));
                                   })
            .def_property_readonly("start_frame_time_proto",
                                   [](const Record &r) { return millis_proto(r.start_frame_time); })
            .def_property_readonly("end_frame_time_proto",
                                   [](const Record &r) { return millis_proto(r.end_frame_time); })
            .def_property_readonly("start_time_proto",
                                   [](const Record &r) { return timestamp_proto(r.start_time); })
            .def_property_readonly("end_time_proto",
                                   [](const Record &r) { return timestamp_proto(r.end_time); })
            .def("__copy__", [](const Record &r) { return Record(r); })
            .def("__deepcopy__", [](const Record &r, py::handle) { return Record(r); },
                 py::arg("memo"))
            .def("__eq__",
                 [](const Record &r, py::handle other) -> py::object {
                     if (!py::isinstance<Record>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                     return py::bool_(r == other.cast<const Record &>());
                 })
            .def("__repr__", &record_repr);
        cls.attr("__hash__") = py::none();
    });
}

// ---------------------------------------------------------- MetricsCollector

// The executor is the task's; the collector only asks it, after letting go
// of its own mutex, how many uploads are waiting.
struct MetricsCollector {
    explicit MetricsCollector(py::object executor) : upload_executor(std::move(executor)) {}

    py::object upload_executor;
    metrics::Collector collector;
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

void define_collector(py::module_ &m) {
    using C = MetricsCollector;
    py::class_once<C>(m, "MetricsCollector", [](py::class_<C> &cls) {
        cls.doc() = "Thread-safe accumulator of one task's metrics for the current interval; "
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
                "stream_delay_count", [](const C &self) { return self.collector.stream_delay_count(); },
                [](C &self, std::int64_t n) { self.collector.set_stream_delay_count(n); })
            .def_property(
                "upload_latency_count",
                [](const C &self) { return self.collector.upload_latency_count(); },
                [](C &self, std::int64_t n) { self.collector.set_upload_latency_count(n); });
    });
}

// ----------------------------------------------------------- MetricsUploader

// Uploaders whose thread runs (weakly held), for the exit hook.
class RunningUploaders {
public:
    RunningUploaders() : set_(py::module_::import("weakref").attr("WeakSet")()) {}

    void add(py::handle uploader) const { set_.attr("add")(uploader); }
    void discard(py::handle uploader) const { set_.attr("discard")(uploader); }

    // Asks every uploader to stop first, so that their final posts run side
    // by side, then joins them within one shared time-out: an upload thread
    // still in the extension when the interpreter finalises would be ended
    // by a forced unwind, so each gets as long as a task's own stop gives it.
    void stop_all() const {
        py::list uploaders(set_);
        for (py::handle uploader : uploaders) {
            try {
                uploader.attr("stop")("wait"_a = false);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                e.discard_as_unraisable("stopping a metrics uploader at exit");
            }
        }
        py::object monotonic = py::module_::import("time").attr("monotonic");
        const double deadline = monotonic().cast<double>() + kExitJoinSeconds;
        for (py::handle uploader : uploaders) {
            py::object thread = uploader.attr("_thread");
            if (thread.is_none() || !py::truthy(thread.attr("is_alive")())) continue;
            const double left = deadline - monotonic().cast<double>();
            thread.attr("join")(left > 0 ? left : 0.0);
        }
    }

private:
    py::object set_;
};

struct UploaderContext {
    RunningUploaders running;
    py::str upload_metrics = py::interned("_upload_metrics");
};

void init_uploader(py::handle self, py::object metrics_collector, py::object client,
                   py::object /*input_id*/, py::object task_id, py::object /*model_version_id*/,
                   py::object upload_interval, py::object logger) {
    self.attr("_mc") = std::move(metrics_collector);
    self.attr("_client") = std::move(client);
    self.attr("_task_id") = std::move(task_id);
    self.attr("_upload_interval") = std::move(upload_interval);
    self.attr("_logger") = std::move(logger);
    self.attr("_stop_event") = py::module_attr(kModule, "threading").attr("Event")();
    self.attr("_thread") = py::none();
}

void start_uploader(const UploaderContext &cx, py::handle self) {
    py::object thread = self.attr("_thread");
    if (!thread.is_none() && py::truthy(thread.attr("is_alive")())) return;
    py::object stop_event = self.attr("_stop_event");
    // Stopped before it ever ran: its owner has given up on it (a task
    // stopped while still starting), and a thread started now would post
    // empty intervals for a task that is gone, for ever.
    if (thread.is_none() && py::truthy(stop_event.attr("is_set")())) return;
    stop_event.attr("clear")();
    thread = py::module_attr(kModule, "threading")
                 .attr("Thread")("target"_a = self.attr("_upload_loop"), "daemon"_a = true);
    self.attr("_thread") = thread;
    // Registered first: a zero interval may end the thread before start()
    // returns, and the thread discards itself as it ends.
    cx.running.add(self);
    try {
        thread.attr("start")();
    } catch (py::error_already_set &) {
        cx.running.discard(self);
        throw;
    }
}

void stop_uploader(py::handle self, py::handle wait, py::handle timeout) {
    self.attr("_stop_event").attr("set")();
    if (!py::truthy(wait)) return;
    py::object thread = self.attr("_thread");
    if (!thread.is_none() && py::truthy(thread.attr("is_alive")())) thread.attr("join")(timeout);
}

// Waits one upload interval (read afresh each time); true when a stop was
// requested before or during the wait.
bool wait_for_stop(py::handle self) {
    const double seconds = self.attr("_upload_interval").attr("total_seconds")().cast<double>();
    return py::truthy(self.attr("_stop_event").attr("wait")(seconds));
}

// One upload through the instance (so that a replaced _upload_metrics is
// the one called); an Exception is logged and the interval is lost, anything
// else ends the thread.
void upload_logged(const UploaderContext &cx, py::handle self) {
    try {
        PyObject *result = PyObject_CallMethodNoArgs(self.ptr(), cx.upload_metrics.ptr());
        if (result == nullptr) throw py::error_already_set();
        Py_DECREF(result);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::log_exception(self.attr("_logger"), "exception", "Failed to upload task metrics",
                          py::caught(e), py::ExceptionText::masked);
    }
}

// The body of the upload thread. It holds no reference of its own while an
// upload runs (see upload_metrics).
void upload_loop(const UploaderContext &cx, py::handle self) {
    try {
        while (!wait_for_stop(self)) upload_logged(cx, self);
        upload_logged(cx, self);
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        cx.running.discard(self);
        throw;
    }
    cx.running.discard(self);
}

std::string text_of(py::handle value) { return py::to_utf8(py::str(value)); }

// "task metrics: frames_processed=150, ..., current_frame_drop_chance=0.00%".
std::string metrics_line(py::handle snapshot) {
    static constexpr std::pair<const char *, const char *> kPieces[] = {
        {"task metrics: frames_processed=", "frames_processed"},
        {", frames_dropped=", "frames_dropped"},
        {", frames_skipped=", "frames_skipped"},
        {", annotations_uploaded=", "annotations_uploaded"},
        {", annotations_failed=", "annotations_failed"},
        {", annotations_dropped=", "annotations_dropped"},
        {", avg_upload_latency=", "avg_upload_latency_str"},
        {", max_upload_latency=", "max_upload_latency_str"},
        {", last_upload_latency=", "last_upload_latency_str"},
        {", avg_stream_delay=", "avg_stream_delay_str"},
        {", max_stream_delay=", "max_stream_delay_str"},
        {", last_stream_delay=", "last_stream_delay_str"},
        {", upload_queue_size=", "upload_queue_size"},
        {", current_frame_drop_chance=", "current_frame_drop_chance_str"},
    };
    std::string line;
    for (const auto &[literal, attribute] : kPieces) {
        line += literal;
        line += text_of(snapshot.attr(attribute));
    }
    return line;
}

// RunnerReplicaTaskMetrics of a snapshot; absent values leave their fields
// unset. Dropped annotations travel inside annotations_failed.
py::object metrics_message(py::handle task_id, py::handle snapshot) {
    py::dict fields;
    fields["task_id"] = task_id;
    auto set_present = [&](const char *field, const char *attribute) {
        py::object value = snapshot.attr(attribute);
        if (!value.is_none()) fields[field] = value;
    };
    set_present("start_time", "start_time_proto");
    set_present("end_time", "end_time_proto");
    set_present("start_frame_time", "start_frame_time_proto");
    set_present("end_frame_time", "end_frame_time_proto");
    for (const char *count :
         {"frames_processed", "frames_dropped", "frames_skipped", "annotations_uploaded"}) {
        fields[count] = snapshot.attr(count);
    }
    fields["annotations_failed"] =
        snapshot.attr("annotations_failed") + snapshot.attr("annotations_dropped");
    for (const char *span : {"avg_upload_latency", "max_upload_latency", "last_upload_latency",
                             "avg_stream_delay", "max_stream_delay", "last_stream_delay"}) {
        set_present(span, (std::string(span) + "_proto").c_str());
    }
    fields["upload_queue_size"] = snapshot.attr("upload_queue_size");
    fields["current_frame_drop_chance"] = snapshot.attr("current_frame_drop_chance");
    return py::module_attr(kModule, "resources_pb2").attr("RunnerReplicaTaskMetrics")(**fields);
}

// What one upload needs once the snapshot is taken and logged.
struct PreparedUpload {
    py::object call;        // the client's PostRunnerReplicaTaskMetrics
    py::object request;     // PostRunnerReplicaTaskMetricsRequest
    py::object frame_time;  // the snapshot's end_frame_time, for the log prefix
};

PreparedUpload prepare_upload(py::handle self) {
    // The interval ends first: whatever fails later loses it.
    py::object snapshot = self.attr("_mc").attr("pop")();
    py::object frame_time = snapshot.attr("end_frame_time");
    self.attr("_logger").attr("debug")(py::from_utf8(metrics_line(snapshot)),
                                       "frame_time"_a = frame_time);
    py::object client = self.attr("_client");
    py::object call = client.attr("STUB").attr("PostRunnerReplicaTaskMetrics");
    py::list entries;
    entries.append(metrics_message(self.attr("_task_id"), snapshot));
    // Only the user and app ids go into the request; the credential is the
    // client's own business, never copied here.
    py::object request = py::module_attr(kModule, "service_pb2")
                             .attr("PostRunnerReplicaTaskMetricsRequest")(
                                 "user_app_id"_a = client.attr("user_app_id"),
                                 "runner_replica_task_metrics"_a = entries);
    return {std::move(call), std::move(request), std::move(frame_time)};
}

void check_reply(py::handle self, py::handle reply, py::handle frame_time) {
    py::object status = reply.attr("status");
    py::object success = py::module_attr(kModule, "status_code_pb2").attr("SUCCESS");
    if (py::compare(status.attr("code"), success, Py_EQ)) return;
    // The platform's status text may quote what it was sent.
    const std::string text = native::mask_credentials(text_of(status));
    self.attr("_logger").attr("warning")(py::from_utf8("Failed to upload task metrics: " + text),
                                         "frame_time"_a = frame_time);
}

// One upload. The call has no deadline and may outlast the exit hook's
// join; should it return while the interpreter finalises, the thread is
// ended by a forced unwind without the GIL. So across the call this frame
// (and the loop's frames above it) owns no reference through a C++ object:
// the three are held raw and dropped by hand once the call has returned.
void upload_metrics(py::handle self) {
    PyObject *call = nullptr;
    PyObject *request = nullptr;
    PyObject *frame_time = nullptr;
    {
        PreparedUpload prepared = prepare_upload(self);
        call = prepared.call.release().ptr();
        request = prepared.request.release().ptr();
        frame_time = prepared.frame_time.release().ptr();
    }
    PyObject *reply = PyObject_CallOneArg(call, request);
    Py_DECREF(call);
    Py_DECREF(request);
    auto frame_time_ref = py::reinterpret_steal<py::object>(frame_time);
    if (reply == nullptr) throw py::error_already_set();
    check_reply(self, py::reinterpret_steal<py::object>(reply), frame_time_ref);
}

void define_uploader(py::module_ &m) {
    const auto cx = std::make_shared<const UploaderContext>();
    py::register_exit_hook(py::cpp_function([cx] { cx->running.stop_all(); }));

    py::dict ns;
    ns["__doc__"] =
        "Posts one task's metrics to the platform: on a daemon thread, the collector's "
        "snapshot every upload interval, and a last one when stopped.";
    py::PyClass(m, "MetricsUploader", py::make_tuple(py::builtin("object")), ns)
        .def_init(&init_uploader, py::arg("metrics_collector"), py::arg("client"),
                  py::arg("input_id"), py::arg("task_id"), py::arg("model_version_id"),
                  py::arg("upload_interval"), py::arg("logger"))
        .def("start", [cx](py::handle self) { start_uploader(*cx, self); })
        .def("stop", &stop_uploader, py::arg("wait") = true, py::arg("timeout") = 10.0)
        .def("_upload_loop", [cx](py::handle self) { upload_loop(*cx, self); })
        .def("_upload_metrics", &upload_metrics);
}

}  // namespace

void define_metrics_module(py::module_ &m) {
    py::import_as(m, "threading", "threading");
    py::from_import(m, "datetime", {"datetime", "timedelta", "timezone"});
    py::from_import(m, "google.protobuf.duration_pb2", {"Duration"});
    py::from_import(m, "google.protobuf.timestamp_pb2", {"Timestamp"});
    py::from_import(m, "google.protobuf.wrappers_pb2", {"UInt64Value"});
    py::from_import(m, "vantorel_grpc.grpc.api", {"resources_pb2", "service_pb2"});
    py::from_import(m, "vantorel_grpc.grpc.api.status", {"status_code_pb2"});
    if (PyDateTimeAPI == nullptr) {
        PyDateTime_IMPORT;
        if (PyDateTimeAPI == nullptr) throw py::error_already_set();
    }

    define_task_metrics(m);
    define_collector(m);
    define_uploader(m);
}

}  // namespace vantorel::utils::auto_annotation_task

namespace vantorel::modules {

void exec_metrics(py::module_ &m) { utils::auto_annotation_task::define_metrics_module(m); }

}  // namespace vantorel::modules
