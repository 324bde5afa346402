// TaskMetrics: the record of one interval, its fields converted between
// native microseconds and timedelta / UTC datetime objects on each access,
// and its text and protocol renderings.
#include "vantorel_protocol/utils/auto_annotation_task/metrics/metrics.hpp"

#include "vantorel_protocol/py/classes.hpp"
#include "vantorel_protocol/py/datetime.hpp"
#include "vantorel_protocol/py/errors.hpp"
#include "vantorel_protocol/py/imports.hpp"

#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <string>

namespace vantorel::utils::auto_annotation_task::metrics {

using namespace pybind11::literals;

namespace {

// 86,400 seconds times 1,000,000; the factor between a timedelta's days and its microseconds in
// both directions below.
constexpr std::int64_t kMicrosPerDay = 86'400'000'000;

}  // namespace

// Read straight from the object: this runs twice per frame.
Micros span_micros(py::handle value, const char *what) {
    PyObject *span = value.ptr();
    // PyDelta_Check also accepts subclasses of timedelta; the type name in the message is that of
    // whatever was passed, for example 'not float'.
    if (!PyDelta_Check(span)) {
        py::raise(PyExc_TypeError,
                  std::string(what) + " must be a timedelta, not " + Py_TYPE(span)->tp_name);
    }
    // Summed in 128 bits because a timedelta may hold up to 999,999,999 days, about 8.6e19
    // microseconds, beyond int64. timedelta keeps seconds and microseconds non-negative with the
    // sign in days, so timedelta(microseconds=-1) is days -1, seconds 86,399, microseconds
    // 999,999, giving -86,400,000,000 + 86,399,000,000 + 999,999 = -1.
    const __int128 micros = static_cast<__int128>(PyDateTime_DELTA_GET_DAYS(span)) * kMicrosPerDay +
                            static_cast<__int128>(PyDateTime_DELTA_GET_SECONDS(span)) * 1'000'000 +
                            PyDateTime_DELTA_GET_MICROSECONDS(span);
    // A span of more than about 292,000 years in either direction.
    if (micros > std::numeric_limits<Micros>::max() ||
        micros < std::numeric_limits<Micros>::min()) {
        py::raise(PyExc_OverflowError, std::string(what) + " is too long a time span");
    }
    // The range check above keeps the value within Micros, so the narrowing keeps it exactly.
    return static_cast<Micros>(micros);
}

namespace {

// ------------------------------------------------------ spans and instants

OptMicros optional_span(py::handle value, const char *what) {
    // None becomes an absent value; every other value must pass span_micros's timedelta check.
    if (value.is_none()) return std::nullopt;
    return span_micros(value, what);
}

py::object span_object(Micros micros) {
    // C++ division truncates toward zero, so for negative spans rest comes out negative; the
    // adjustment below turns this into floor division, the form timedelta stores.
    Micros days = micros / kMicrosPerDay;
    Micros rest = micros % kMicrosPerDay;
    // For -1 microsecond: days 0 and rest -1 become days -1 and rest 86,399,999,999, that is
    // 86,399 seconds and 999,999 microseconds, the inverse of the example in span_micros.
    if (rest < 0) {
        days -= 1;
        rest += kMicrosPerDay;
    }
    // Any int64 count of microseconds is within about 106,751,991 days, so days fits int; seconds
    // stay below 86,400 and microseconds below 1,000,000.
    PyObject *span = PyDelta_FromDSU(static_cast<int>(days), static_cast<int>(rest / 1'000'000),
                                     static_cast<int>(rest % 1'000'000));
    // A null result means Python's error indicator is set; error_already_set carries it to the
    // caller.
    if (span == nullptr) throw py::error_already_set();
    // PyDelta_FromDSU returns a new reference, which the object takes over rather than adding
    // another.
    return py::reinterpret_steal<py::object>(span);
}

py::object optional_span_object(const OptMicros &micros) {
    return micros ? span_object(*micros) : py::none();
}

// Builds a fresh UTC-aware 1970-01-01 datetime on each call; instants are stored as microseconds
// since it.
py::object epoch() {
    PyObject *instant = PyDateTimeAPI->DateTime_FromDateAndTime(
        1970, 1, 1, 0, 0, 0, 0, PyDateTime_TimeZone_UTC, PyDateTimeAPI->DateTimeType);
    if (instant == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(instant);
}

// A datetime without a UTC offset is taken as UTC, as every instant here is.
OptMicros optional_instant(py::handle value, const char *what) {
    if (value.is_none()) return std::nullopt;
    // PyDateTime_Check accepts datetime and its subclasses but not a plain date.
    if (!PyDateTime_Check(value.ptr())) {
        py::raise(PyExc_TypeError,
                  std::string(what) + " must be a datetime, not " + Py_TYPE(value.ptr())->tp_name);
    }
    py::object instant = py::reinterpret_borrow<py::object>(value);
    // utcoffset() is None for a naive datetime; replace() keeps the same wall-clock fields with
    // UTC attached, so a naive 12:00 is read as 12:00 UTC.
    if (instant.attr("utcoffset")().is_none()) {
        instant = instant.attr("replace")("tzinfo"_a = py::handle(PyDateTime_TimeZone_UTC));
    }
    // Subtracting two aware datetimes accounts for both offsets: 01:00 at +01:00 on 1970-01-01
    // gives timedelta(0), so 0 microseconds.
    return span_micros(instant - epoch(), what);
}

py::object optional_instant_object(const OptMicros &micros) {
    if (!micros) return py::none();
    // Adding to the UTC epoch returns a UTC-aware datetime; Python raises OverflowError if the
    // result falls outside datetime's year range.
    return epoch() + span_object(*micros);
}

// ------------------------------------------------------- wire renderings

py::object module_class(const char *name) { return py::module_attr(kModule, name); }

// None stays None; otherwise the module's Duration class, looked up by name on each call, is built
// from the split that duration_parts returns.
py::object duration_proto(const OptMicros &span) {
    if (!span) return py::none();
    const task_metrics::DurationParts parts = task_metrics::duration_parts(*span);
    return module_class("Duration")("seconds"_a = parts.seconds, "nanos"_a = parts.nanos);
}

// Same pattern as duration_proto, with the Timestamp class and timestamp_parts.
py::object timestamp_proto(const OptMicros &instant) {
    if (!instant) return py::none();
    const task_metrics::TimestampParts parts = task_metrics::timestamp_parts(*instant);
    return module_class("Timestamp")("seconds"_a = parts.seconds, "nanos"_a = parts.nanos);
}

// The wrapper is unsigned: a negative position is refused by its constructor.
py::object millis_proto(const OptMicros &span) {
    if (!span) return py::none();
    // PyLong_FromDouble drops any fraction toward zero and raises for NaN or infinity, in which
    // case the null result is turned into the pending exception.
    PyObject *millis = PyLong_FromDouble(task_metrics::frame_millis(*span));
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
    // A value that is not an int, or one outside int64, makes pybind11 throw cast_error, which
    // set_field turns into a Python exception naming the field.
    r.*M = value.cast<std::int64_t>();
}

// Two member pointers in a row: stat<&Record::upload_latency, &SpanStats::max> reads
// r.upload_latency.max, so one template serves all six latency and delay figures.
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

// One row per TaskMetrics attribute; the setter takes the raw handle so each kind of field does
// its own conversion and None handling.
struct Field {
    const char *name;
    py::object (*get)(const Record &);
    void (*set)(Record &, py::handle);
    const char *doc;
};

using R = Record;
using S = SpanStats;
// Short names for the two SpanStats members, used as template arguments in the table and in the
// _str and _proto properties.
constexpr auto kLatency = &R::upload_latency;
constexpr auto kDelay = &R::stream_delay;

// The row order is the positional order of TaskMetrics(...) and the order of repr(); the signature
// text in define_task_metrics lists the same 21 names and must be kept in step.
const Field kFields[] = {
    {"frames_processed", get_count<&R::frames_processed>, set_count<&R::frames_processed>,
     "Packets that the model ran on in the interval."},
    {"frames_dropped", get_count<&R::frames_dropped>, set_count<&R::frames_dropped>,
     "Packets dropped in the interval by the frame-drop chance."},
    {"frames_skipped", get_count<&R::frames_skipped>, set_count<&R::frames_skipped>,
     "Packets skipped in the interval for lagging too far behind real time."},
    {"annotations_uploaded", get_count<&R::annotations_uploaded>,
     set_count<&R::annotations_uploaded>,
     "Annotations uploaded to the platform in the interval."},
    {"annotations_failed", get_count<&R::annotations_failed>, set_count<&R::annotations_failed>,
     "Annotations whose upload failed in the interval."},
    {"annotations_dropped", get_count<&R::annotations_dropped>, set_count<&R::annotations_dropped>,
     "Annotations of the batches dropped unsent in the interval."},
    {"batches_uploaded", get_count<&R::batches_uploaded>, set_count<&R::batches_uploaded>,
     "Annotation batches uploaded in the interval."},
    {"batches_failed", get_count<&R::batches_failed>, set_count<&R::batches_failed>,
     "Annotation batches whose upload failed in the interval."},
    {"batches_dropped", get_count<&R::batches_dropped>, set_count<&R::batches_dropped>,
     "Annotation batches dropped unsent in the interval."},
    {"avg_upload_latency", get_stat<kLatency, &S::avg>, set_stat<kLatency, &S::avg>,
     "Mean upload latency of the interval, a timedelta; None without uploads."},
    {"max_upload_latency", get_stat<kLatency, &S::max>, set_stat<kLatency, &S::max>,
     "Largest upload latency of the interval, a timedelta; None without uploads."},
    {"last_upload_latency", get_stat<kLatency, &S::last>, set_stat<kLatency, &S::last>,
     "Latest upload latency of the interval, a timedelta; None without uploads."},
    {"avg_stream_delay", get_stat<kDelay, &S::avg>, set_stat<kDelay, &S::avg>,
     "Mean delay of the frames behind the live stream, a timedelta, or None."},
    {"max_stream_delay", get_stat<kDelay, &S::max>, set_stat<kDelay, &S::max>,
     "Largest delay of a frame behind the live stream, a timedelta, or None."},
    {"last_stream_delay", get_stat<kDelay, &S::last>, set_stat<kDelay, &S::last>,
     "Latest delay of a frame behind the live stream, a timedelta, or None."},
    {"upload_queue_size", get_count<&R::upload_queue_size>, set_count<&R::upload_queue_size>,
     "Annotation batches waiting for upload at the end of the interval."},
    {"current_frame_drop_chance", get_chance, set_chance,
     "The chance of dropping a frame, a fraction (0.125, not 12.5)."},
    {"start_frame_time", get_span<&R::start_frame_time>, set_span<&R::start_frame_time>,
     "Position in the video of the interval's first frame, a timedelta or None."},
    {"end_frame_time", get_span<&R::end_frame_time>, set_span<&R::end_frame_time>,
     "Position in the video of the interval's last frame, a timedelta or None."},
    {"start_time", get_instant<&R::start_time>, set_instant<&R::start_time>,
     "When the interval began, a UTC datetime or None."},
    {"end_time", get_instant<&R::end_time>, set_instant<&R::end_time>,
     "When the interval ended, a UTC datetime or None."},
};

// Sets one field; a value that cannot be converted raises the interpreter's
// error for it (see set_cast_error), led by the field's name.
void set_field(const Field &field, Record &r, py::handle value) {
    // Only pybind11's cast_error, thrown by the count and chance casts, is caught here and turned
    // into the pending Python error that the next lines fetch.
    try {
        field.set(r, value);
    } catch (const py::cast_error &e) {
        py::set_cast_error(e);
        // Constructing error_already_set fetches the pending Python error, so its type and message
        // can be reused.
        py::error_already_set error;
        // Raising again with the fetched type keeps TypeError as TypeError and OverflowError as
        // OverflowError, only prefixed: frames_processed='x' gives 'frames_processed: ' followed
        // by the original message.
        py::raise(error.type(), std::string(field.name) + ": " + py::str(error.value()).cast<std::string>());
    }
}

// TaskMetrics(frames_processed=0, ..., end_time=None): fields by position in
// the order above or by name; every field not given keeps its default.
std::unique_ptr<Record> make_record(const py::args &args, const py::kwargs &kwargs) {
    constexpr std::size_t kCount = std::size(kFields);
    // There are 21 fields, so a 22nd positional argument fails before any record is allocated.
    if (args.size() > kCount) {
        py::raise(PyExc_TypeError,
                  "TaskMetrics takes at most " + std::to_string(kCount) + " positional arguments");
    }
    auto record = std::make_unique<Record>();
    // Marks which fields were already set, so TaskMetrics(5, frames_processed=6) raises 'multiple
    // values' instead of silently keeping 6.
    bool given[kCount] = {};
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Fields are set in argument order; if one conversion raises, the unique_ptr frees the
        // partly filled record and nothing is returned.
        set_field(kFields[i], *record, args[i]);
        given[i] = true;
    }
    for (auto item : kwargs) {
        const std::string name = item.first.cast<std::string>();
        // A linear search over the 21 names for each keyword; an unknown name leaves i at kCount.
        std::size_t i = 0;
        while (i < kCount && name != kFields[i].name) ++i;
        if (i == kCount) {
            py::raise(PyExc_TypeError,
                      "TaskMetrics got an unexpected keyword argument '" + name + "'");
        }
        if (given[i]) {
            py::raise(PyExc_TypeError,
                      "TaskMetrics got multiple values for argument '" + name + "'");
        }
        set_field(kFields[i], *record, item.second);
        given[i] = true;
    }
    return record;
}

std::string record_repr(const Record &r) {
    std::string text = "TaskMetrics(";
    for (const Field &field : kFields) {
        // Compares addresses to find the first row, the only one not preceded by a separator.
        if (&field != kFields) text += ", ";
        text += field.name;
        text += "=";
        // Each value goes through its Python getter and repr(), so spans print as
        // datetime.timedelta(...) and absent values as None.
        text += py::repr(field.get(r)).cast<std::string>();
    }
    return text + ")";
}

template <SpanStats Record::*St, OptMicros SpanStats::*M>
py::str stat_text(const Record &r) {
    // seconds_text receives the optional figure, absent included; the property returns that text
    // as a Python str.
    return task_metrics::seconds_text(stat<St, M>(r));
}
template <SpanStats Record::*St, OptMicros SpanStats::*M>
py::object stat_proto(const Record &r) {
    return duration_proto(stat<St, M>(r));
}

}  // namespace

void define_task_metrics(py::module_ &m) {
    // The PyDelta_ and PyDateTime_ macros and PyDateTimeAPI used above need the datetime C API
    // imported, so this runs before any class is bound.
    py::import_datetime_api();
    py::class_once<Record>(m, "TaskMetrics", [](py::class_<Record> &cls) {
        cls.doc() = R"(The metrics of one interval of one auto-annotation task.

MetricsCollector.pop() returns one. TaskMetrics(...) takes the fields by
position, in this order, or by name; a field not given keeps its
default: frames_processed, frames_dropped, frames_skipped,
annotations_uploaded, annotations_failed, annotations_dropped,
batches_uploaded, batches_failed, batches_dropped (counts, 0);
avg_/max_/last_upload_latency and avg_/max_/last_stream_delay (timedelta
or None); upload_queue_size (0); current_frame_drop_chance (a fraction,
0.0); start_frame_time, end_frame_time (positions in the video,
timedelta or None); start_time, end_time (UTC datetime or None; one
without a UTC offset is taken as UTC). A value of another type raises
TypeError, and a count out of range OverflowError, both naming the field.
Every field is an attribute that may be read and set.)";
        {
            // The fields are taken from *args and **kwargs; the doc gives help()
            // the signature that this amounts to.
            py::options options;
            // Stops pybind11 from prepending its own (*args, **kwargs) signature, so the
            // docstring's head, ended by the '--' line, is what Python reads as the text
            // signature.
            options.disable_function_signatures();
            cls.def(py::init(&make_record),
                    "__init__($self, /, frames_processed=0, frames_dropped=0, frames_skipped=0, "
                    "annotations_uploaded=0, annotations_failed=0, annotations_dropped=0, "
                    "batches_uploaded=0, batches_failed=0, batches_dropped=0, "
                    "avg_upload_latency=None, max_upload_latency=None, last_upload_latency=None, "
                    "avg_stream_delay=None, max_stream_delay=None, last_stream_delay=None, "
                    "upload_queue_size=0, current_frame_drop_chance=0.0, start_frame_time=None, "
                    "end_frame_time=None, start_time=None, end_time=None)\n--\n\n"
                    "Takes the fields by position or by name (see the class).");
        }
        // The getter copies the row's function pointer; the setter holds a reference to the row,
        // which stays valid because kFields lives for the whole program.
        for (const Field &field : kFields) {
            cls.def_property(
                field.name, [get = field.get](const Record &r) { return get(r); },
                [&field](Record &r, py::handle value) { set_field(field, r, value); },
                py::doc(field.doc));
        }
        // The static helpers take the Python forms, with None accepted, and render them through
        // the same code as the properties below.
        cls.def_static(
               "_seconds_str",
               [](py::handle duration) {
                   return py::str(task_metrics::seconds_text(optional_span(duration, "duration")));
               },
               py::arg("duration"))
            .def_static(
                "_duration_proto",
                [](py::handle duration) {
                    return duration_proto(optional_span(duration, "duration"));
                },
                py::arg("duration"))
            .def_static(
                "_timestamp_proto",
                [](py::handle timestamp) {
                    // A naive datetime is read as UTC here too, through optional_instant.
                    return timestamp_proto(optional_instant(timestamp, "timestamp"));
                },
                py::arg("timestamp"))
            .def_property_readonly("avg_upload_latency_str", &stat_text<kLatency, &S::avg>,
                                   "The mean upload latency as text in seconds, for the log.")
            .def_property_readonly("max_upload_latency_str", &stat_text<kLatency, &S::max>,
                                   "The largest upload latency as text in seconds, for the log.")
            .def_property_readonly("last_upload_latency_str", &stat_text<kLatency, &S::last>,
                                   "The latest upload latency as text in seconds, for the log.")
            .def_property_readonly("avg_stream_delay_str", &stat_text<kDelay, &S::avg>,
                                   "The mean stream delay as text in seconds, for the log.")
            .def_property_readonly("max_stream_delay_str", &stat_text<kDelay, &S::max>,
                                   "The largest stream delay as text in seconds, for the log.")
            .def_property_readonly("last_stream_delay_str", &stat_text<kDelay, &S::last>,
                                   "The latest stream delay as text in seconds, for the log.")
            .def_property_readonly("avg_upload_latency_proto", &stat_proto<kLatency, &S::avg>,
                                   "The mean upload latency as a protobuf Duration.")
            .def_property_readonly("max_upload_latency_proto", &stat_proto<kLatency, &S::max>,
                                   "The largest upload latency as a protobuf Duration.")
            .def_property_readonly("last_upload_latency_proto", &stat_proto<kLatency, &S::last>,
                                   "The latest upload latency as a protobuf Duration.")
            .def_property_readonly("avg_stream_delay_proto", &stat_proto<kDelay, &S::avg>,
                                   "The mean stream delay as a protobuf Duration.")
            .def_property_readonly("max_stream_delay_proto", &stat_proto<kDelay, &S::max>,
                                   "The largest stream delay as a protobuf Duration.")
            .def_property_readonly("last_stream_delay_proto", &stat_proto<kDelay, &S::last>,
                                   "The latest stream delay as a protobuf Duration.")
            .def_property_readonly(
                "current_frame_drop_chance_str",
                [](const Record &r) {
                    return py::str(task_metrics::percent_text(r.current_frame_drop_chance));
                },
                "The chance of dropping a frame as a percentage, for the log.")
            .def_property_readonly("start_frame_time_proto",
                                   [](const Record &r) { return millis_proto(r.start_frame_time); },
                "start_frame_time in milliseconds, for the platform.")
            .def_property_readonly("end_frame_time_proto",
                                   [](const Record &r) { return millis_proto(r.end_frame_time); },
                "end_frame_time in milliseconds, for the platform.")
            .def_property_readonly("start_time_proto",
                                   [](const Record &r) { return timestamp_proto(r.start_time); },
                "start_time as a protobuf Timestamp, for the platform.")
            .def_property_readonly("end_time_proto",
                                   [](const Record &r) { return timestamp_proto(r.end_time); },
                "end_time as a protobuf Timestamp, for the platform.")
            .def("__copy__", [](const Record &r) { return Record(r); })
            .def(
                "__deepcopy__", [](const Record &r, py::handle) { return Record(r); },
                py::arg("memo"))
            .def("__eq__",
                 [](const Record &r, py::handle other) -> py::object {
                     // Returning NotImplemented for other types lets Python try the other operand
                     // and then fall back to identity, so comparing with a dict gives False
                     // instead of raising.
                     if (!py::isinstance<Record>(other))
                         return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                     // Equality is Record's own ==, over the native values, not over the converted
                     // Python objects.
                     return py::bool_(r == other.cast<const Record &>());
                 },
                 py::arg("value"), py::pos_only())
            .def("__repr__", &record_repr);
        // With __eq__ defined and every field settable, instances are made unhashable, so they
        // cannot be used as dict keys or set members.
        cls.attr("__hash__") = py::none();
    });
}

}  // namespace vantorel::utils::auto_annotation_task::metrics
