// vantorel_protocol.utils.auto_annotation_task.logger: the log adapter of
// one task (every line tagged with the task and, where known, the position in
// the video) and the frame logger that folds per-packet drops and skips into
// a few aggregated warnings.
#include "native/frame_log.hpp"
#include "native/timedelta_text.hpp"
#include "vantorel_protocol/modules.hpp"
#include "vantorel_protocol/py/classes.hpp"
#include "vantorel_protocol/py/datetime.hpp"
#include "vantorel_protocol/py/imports.hpp"
#include "vantorel_protocol/py/numbers.hpp"

#include <cstdint>
#include <memory>

namespace vantorel::utils::auto_annotation_task {

namespace {

namespace frame_log = native::frame_log;
using namespace pybind11::literals;

constexpr const char *kModule = "vantorel_protocol.utils.auto_annotation_task.logger";
constexpr Py_ssize_t kTaskTagLength = 6;

// ---------------------------------------------------------------- Logger

// The default text form of a frame time; a plain timedelta is written
// without a round trip through the interpreter.
py::str frame_time_text(py::handle frame_time) {
    if (PyDelta_CheckExact(frame_time.ptr())) {
        return native::timedelta_text(PyDateTime_DELTA_GET_DAYS(frame_time.ptr()),
                                      PyDateTime_DELTA_GET_SECONDS(frame_time.ptr()),
                                      PyDateTime_DELTA_GET_MICROSECONDS(frame_time.ptr()));
    }
    return py::str(frame_time);
}

// "[<first six characters of the task id>( <frame time>)] <message>". The
// keyword frame_time is taken out of `kwargs` in place, so it never reaches
// the wrapped logger; printf-style arguments are left to the wrapped logger.
py::tuple logger_process(py::object self, py::object msg, py::object kwargs) {
    py::object task_id = self.attr("extra")["task_id"];
    py::str tag(task_id[py::slice(py::none(), py::int_(kTaskTagLength), py::none())]);
    py::object frame_time = kwargs.attr("pop")("frame_time", py::none());
    PyObject *text = nullptr;
    if (frame_time.is_none()) {
        text = PyUnicode_FromFormat("[%U] %U", tag.ptr(), py::str(msg).ptr());
    } else {
        py::str when = frame_time_text(frame_time);
        text = PyUnicode_FromFormat("[%U %U] %U", tag.ptr(), when.ptr(), py::str(msg).ptr());
    }
    if (text == nullptr) throw py::error_already_set();
    return py::make_tuple(py::reinterpret_steal<py::str>(text), kwargs);
}

void define_logger(py::module_ &m) {
    py::dict ns;
    ns["__doc__"] = R"(Log adapter of one auto-annotation task: tags each message with the task.

Logger(logger, task_id): logger is the logging.Logger that receives
every record (the runner's), task_id the task's id. A message becomes
"[" + the first six characters of task_id, then a blank and the frame
time when the logging call passes frame_time (a timedelta, the position
in the video) other than None, then "] " and the message:
"[a1b2c3 0:01:05.040000] hello". The keyword frame_time never reaches
the wrapped logger. Nothing in it changes after construction, so every
thread of a task may use it at once.)";
    py::PyClass cls(m, "Logger", py::make_tuple(m.attr("logging").attr("LoggerAdapter")), ns);
    py::object type = cls.type();
    cls.def_init(
           [type](py::object self, py::object logger, py::object task_id) {
               py::dict extra;
               extra["task_id"] = task_id;
               py::python_imports().builtins_super(type, self).attr("__init__")(logger, extra);
           },
           py::arg("logger"), py::arg("task_id"))
        .def("process", &logger_process, py::arg("msg"), py::arg("kwargs"),
             R"(Return (message with the task's prefix, kwargs); the log methods call it.

Removes the key "frame_time" from kwargs in place and puts its value, if
not None, into the prefix. Printf-style arguments are left for the
wrapped logger to fill in.)");
}

// ----------------------------------------------------------- FrameLogger

struct DropData {
    double frame_drop_chance = 0.0;
};

struct SkipData {
    py::object delay;  // timedelta
};

// Used by the task's worker thread alone, so it holds no lock. Every field is
// an attribute that Python code may read and set.
struct FrameLogger {
    py::object logger;
    double log_interval_seconds = 1.0;
    py::object metrics_collector;  // None, or what receives every event
    std::int64_t dropped_count = 0;
    std::int64_t skipped_count = 0;
    std::int64_t processed_count = 0;
    py::object last_frame_time;  // timedelta
    // The chance of the latest event of any kind: what the change test
    // compares against.
    double last_drop_frame_chance = 0.0;
    double last_flush_time = 0.0;  // monotonic seconds
    DropData last_drop_data;  // the chance of the latest drop, for its warning
    SkipData last_skip_data;  // the delay of the latest skip, for its warning
};

// The monotonic clock, read through the module so that a test can replace
// its `time`.
double monotonic() {
    return py::module_attr(kModule, "time").attr("monotonic")().cast<double>();
}

py::object zero_span() { return py::module_attr(kModule, "timedelta")(); }

std::unique_ptr<FrameLogger> make_frame_logger(py::object logger, py::Double log_interval_seconds,
                                               py::object metrics_collector) {
    auto self = std::make_unique<FrameLogger>();
    self->logger = std::move(logger);
    self->log_interval_seconds = log_interval_seconds;
    self->metrics_collector = std::move(metrics_collector);
    self->last_frame_time = zero_span();
    self->last_flush_time = monotonic();
    self->last_skip_data.delay = zero_span();
    return self;
}

// Writes the warnings of the interval and opens the next one. A warning that
// fails leaves the steps after it undone: its counter and the later ones
// keep their values and the flush time stays.
void flush(FrameLogger &self) {
    const std::int64_t total = self.processed_count + self.dropped_count + self.skipped_count;
    if (self.dropped_count > 0) {
        self.logger.attr("warning")(
            frame_log::dropped_warning(self.dropped_count, total,
                                       self.last_drop_data.frame_drop_chance),
            "frame_time"_a = self.last_frame_time);
        self.dropped_count = 0;
    }
    if (self.skipped_count > 0) {
        const auto seconds = self.last_skip_data.delay.attr("total_seconds")().cast<double>();
        self.logger.attr("warning")(
            frame_log::skipped_warning(self.skipped_count, total, seconds),
            "frame_time"_a = self.last_frame_time);
        self.skipped_count = 0;
    }
    self.processed_count = 0;
    self.last_flush_time = monotonic();
}

// The reference chance is replaced on every call, so a chance that creeps in
// small steps never counts as changed.
bool flush_if_frame_drop_chance_changed(FrameLogger &self, py::Double frame_drop_chance) {
    const double old = self.last_drop_frame_chance;
    self.last_drop_frame_chance = frame_drop_chance;
    if (frame_log::is_close(frame_drop_chance, old, 1e-9, frame_log::kChanceTolerance)) {
        return false;
    }
    flush(self);
    return true;
}

bool flush_if_time_passed(FrameLogger &self) {
    if (monotonic() - self.last_flush_time >= self.log_interval_seconds) {
        flush(self);
        return true;
    }
    return false;
}

// A flush set off by a changed chance reports the drops before this one, at
// their own chance; this drop opens the next interval.
void drop(FrameLogger &self, py::object frame_time, py::Double frame_drop_chance) {
    flush_if_frame_drop_chance_changed(self, frame_drop_chance);
    self.last_frame_time = frame_time;
    self.last_drop_data.frame_drop_chance = frame_drop_chance;
    self.dropped_count += 1;
    flush_if_time_passed(self);
    if (!self.metrics_collector.is_none()) {
        self.metrics_collector.attr("record_frame_dropped")(frame_time);
    }
}

void skip(FrameLogger &self, py::object frame_time, py::object delay,
          py::Double frame_drop_chance) {
    self.last_frame_time = frame_time;
    self.last_skip_data.delay = delay;
    self.skipped_count += 1;
    if (!flush_if_frame_drop_chance_changed(self, frame_drop_chance)) flush_if_time_passed(self);
    if (!self.metrics_collector.is_none()) {
        self.metrics_collector.attr("record_frame_skipped")(frame_time, delay);
    }
}

void process(FrameLogger &self, py::object frame_time, py::object delay,
             py::Double frame_drop_chance) {
    self.last_frame_time = frame_time;
    self.processed_count += 1;
    if (!flush_if_frame_drop_chance_changed(self, frame_drop_chance)) flush_if_time_passed(self);
    if (!self.metrics_collector.is_none()) {
        self.metrics_collector.attr("record_frame_processed")(frame_time, delay);
    }
}

void define_frame_logger(py::module_ &m) {
    py::class_once<DropData>(m, "_DropData", [](py::class_<DropData> &cls) {
        cls.def(py::init([](py::Double frame_drop_chance) { return DropData{frame_drop_chance}; }),
                py::arg("frame_drop_chance") = 0.0)
            .def_property("frame_drop_chance", py::float_getter(&DropData::frame_drop_chance), py::float_setter(&DropData::frame_drop_chance));
    });
    py::class_once<SkipData>(m, "_SkipData", [](py::class_<SkipData> &cls) {
        cls.def(py::init([](py::object delay) { return SkipData{std::move(delay)}; }),
                py::arg("delay"))
            .def_readwrite("delay", &SkipData::delay);
    });
    py::class_once<FrameLogger>(m, "FrameLogger", [](py::class_<FrameLogger> &cls) {
        cls.doc() = R"(Folds a task's dropped and skipped packets into a few aggregated warnings.

Every event also goes to the metrics collector, when one is given.

FrameLogger(logger, log_interval_seconds=1.0, metrics_collector=None):
logger receives the warnings (the task's Logger); log_interval_seconds
is the least time, in seconds, between two flushes set off by time;
metrics_collector, when given (a MetricsCollector), receives every
event. Nothing is validated.

drop(), skip() and process() each count one packet; a flush writes the
warnings and starts the counts afresh. An event flushes when the drop
chance has moved by more than 0.01 since the previous event, or when
log_interval_seconds have passed since the last flush. No timer
flushes: events after the last flush are never logged (the collector
has them all the same). It has no lock: one thread (the task's worker)
calls it.)";
        cls.def(py::init(&make_frame_logger), py::arg("logger"),
                py::arg("log_interval_seconds") = 1.0, py::arg("metrics_collector") = py::none())
            .def("drop", &drop, py::arg("frame_time"), py::arg("frame_drop_chance"),
                 R"(Count one packet dropped at random under frame_drop_chance; returns None.

frame_time is the packet's position in the video (a timedelta),
frame_drop_chance the chance that dropped it (a fraction). A changed
chance first flushes the events before this one, under their own
chance; then the drop is counted and, when log_interval_seconds have
passed, flushed with the rest. The event then goes to the metrics
collector.)")
            .def("skip", &skip, py::arg("frame_time"), py::arg("delay"),
                 py::arg("frame_drop_chance"),
                 R"(Count one packet skipped for lagging delay behind real time; returns None.

frame_time is the packet's position in the video and delay its lag
(timedeltas), frame_drop_chance the drop chance at that packet. The skip
is counted first, so a flush that it sets off (a changed chance, else
the interval passed) includes it. The event then goes to the metrics
collector.)")
            .def("process", &process, py::arg("frame_time"), py::arg("delay"),
                 py::arg("frame_drop_chance"),
                 R"(Count one packet passed on to the model with lag delay; returns None.

frame_time and delay are timedeltas, as for skip(). Processed packets
only enter the totals of the warnings. Like skip(), it may set off a
flush that includes it, and the event then goes to the metrics
collector.)")
            .def("flush", &flush,
                 R"(Write the pending warnings and start a new interval; returns None.

At most one dropped-warning, naming the latest drop's chance, and one
skipped-warning, naming the latest skip's delay, each with the total of
packets since the last flush and the latest frame time; then the counts
reset. With neither drops nor skips it writes nothing. An error of the
logger passes to the caller, and the counts not yet reset keep their
values.)")
            .def("_flush_if_frame_drop_chance_changed", &flush_if_frame_drop_chance_changed,
                 py::arg("frame_drop_chance"))
            .def("_flush_if_time_passed", &flush_if_time_passed)
            .def_readwrite("logger", &FrameLogger::logger, "The logger that receives the warnings.")
            .def_property("log_interval_seconds", py::float_getter(&FrameLogger::log_interval_seconds), py::float_setter(&FrameLogger::log_interval_seconds),
                           "The least time, in seconds, between two flushes set off by time.")
            .def_readwrite("_metrics_collector", &FrameLogger::metrics_collector)
            .def_readwrite("_dropped_count", &FrameLogger::dropped_count)
            .def_readwrite("_skipped_count", &FrameLogger::skipped_count)
            .def_readwrite("_processed_count", &FrameLogger::processed_count)
            .def_readwrite("_last_frame_time", &FrameLogger::last_frame_time)
            .def_property("_last_drop_frame_chance", py::float_getter(&FrameLogger::last_drop_frame_chance), py::float_setter(&FrameLogger::last_drop_frame_chance))
            .def_property("_last_flush_time", py::float_getter(&FrameLogger::last_flush_time), py::float_setter(&FrameLogger::last_flush_time))
            .def_readwrite("_last_drop_data", &FrameLogger::last_drop_data)
            .def_readwrite("_last_skip_data", &FrameLogger::last_skip_data);
    });
}

}  // namespace

}  // namespace vantorel::utils::auto_annotation_task

namespace vantorel::modules {

void exec_task_logger(py::module_ &m) {
    using namespace utils::auto_annotation_task;
    py::import_as(m, "logging", "logging");
    py::import_as(m, "time", "time");
    py::from_import(m, "datetime", {"timedelta"});
    py::import_datetime_api();

    define_logger(m);
    define_frame_logger(m);
}

}  // namespace vantorel::modules
