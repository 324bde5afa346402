// AutoAnnotationTask: notices and the batched upload of annotations.
//
// Annotations and notices wait in the run's batcher; every ready batch goes
// to the task's upload executor (one worker, bounded queue), whose job sends
// it through the platform input client, keeps the upload watchdog alive and
// feeds the metrics collector. The worker thread and the concept-filter
// refresher thread share the batcher, so every batcher operation here runs
// under the task's re-entrant `_batcher_lock`.
#include "native/annotation_values.hpp"
#include "vantorel_protocol/auto_annotation_task/internal.hpp"
#include "vantorel_protocol/py/datetime.hpp"
#include "vantorel_protocol/py/errors.hpp"
#include "vantorel_protocol/py/lock.hpp"
#include "vantorel_protocol/py/names.hpp"
#include "vantorel_protocol/py/text.hpp"
#include "vantorel_protocol/py/traceback.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace vantorel::auto_annotation_task {

namespace {

using namespace pybind11::literals;

constexpr const char *kNoticeKey = "runner_notice";

struct Names {
    py::str batcher_lock = py::interned("_batcher_lock");
    py::str peek_last = py::interned("peek_last");
    py::str add = py::interned("add");
    py::str get = py::interned("get");
    py::str data = py::interned("data");
    py::str metadata = py::interned("metadata");
    py::str fields = py::interned("fields");
    py::str frames = py::interned("frames");
    py::str frame_info = py::interned("frame_info");
    py::str time = py::interned("time");
    py::str notice_key = py::interned(kNoticeKey);
    py::str logger = py::interned("logger");
    py::str debug = py::interned("debug");
    py::str info = py::interned("info");
    py::str warning = py::interned("warning");
    py::str error = py::interned("error");
    py::str is_enabled_for = py::interned("isEnabledFor");
    py::str make_annotations = py::interned("_make_annotations");
    py::str async_upload_annotations = py::interned("_async_upload_annotations");
    py::str executor = py::interned("executor");
    py::str submit = py::interned("submit");
    py::str is_shutdown = py::interned("is_shutdown");
    py::str client = py::interned("client");
    py::str upload_annotations = py::interned("upload_annotations");
    py::str watchdog = py::interned("watchdog");
    py::str reset = py::interned("reset");
    py::str interval = py::interned("interval");
    py::str metrics_collector = py::interned("metrics_collector");
    py::str record_annotations_uploaded = py::interned("record_annotations_uploaded");
    py::str record_annotations_failed = py::interned("record_annotations_failed");
    py::str record_batch_dropped = py::interned("record_batch_dropped");
    py::str update_frame_drop_chance = py::interned("update_frame_drop_chance");
    py::str frame_drop_chance_controller = py::interned("frame_drop_chance_controller");
    py::str adjust = py::interned("adjust");
    py::str stop_event = py::interned("_stop");
    py::str is_set = py::interned("is_set");
    py::str set = py::interned("set");
    py::str prediction_uploaded = py::interned("_at_least_one_prediction_uploaded");
    py::str stop = py::interned("stop");
    py::str max_frame_time = py::interned("_get_annotations_batch_max_frame_time");
    py::str on_drop = py::interned("_on_upload_queue_full_drop");
    py::str upload_in_flight = py::interned("_upload_in_flight");
};

struct Context {
    Names names;
    py::object debug_level;  // logging.DEBUG
};

using Clock = std::chrono::steady_clock;

// A span of `elapsed` as a timedelta, to the microsecond.
py::object span(Clock::duration elapsed) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    PyObject *delta = PyDelta_FromDSU(0, static_cast<int>(us / 1'000'000),
                                      static_cast<int>(us % 1'000'000));
    if (delta == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(delta);
}

// The batch that the upload worker is sending (the executor has one
// worker). A stop that gives up waiting for it counts it failed at once;
// the job then leaves its late result uncounted, so that every batch is
// counted exactly once, and before the stop's last metrics. Counting on
// either side happens under `lock`.
struct UploadInFlight {
    py::object lock = py::python_imports().threading_lock();
    bool active = false;
    bool given_up = false;
    py::ssize_t count = 0;
    py::object frame_time = py::none();
    Clock::time_point started{};
};

UploadInFlight &in_flight_of(py::handle holder) { return holder.cast<UploadInFlight &>(); }

// The batch's largest frame time, through the module so that a replaced
// function is seen.
py::object batch_max_frame_time(py::handle annotations) {
    return global("_get_annotations_batch_max_frame_time")(annotations);
}

bool is_notice(const Names &n, py::handle annotation) {
    return py::truthy(annotation.attr(n.data).attr(n.metadata).attr(n.fields).attr("__contains__")(
        n.notice_key));
}

// Logs `message` at error level with the masked trace of `exc`: an upload
// error may quote the request or the client's credential.
void log_failure(const Names &n, py::handle self, const std::string &message, py::handle exc,
                 py::handle frame_time) {
    std::string report;
    try {
        report = py::format_exception_masked(exc);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        report = py::exception_message_masked(exc);
    }
    self.attr(n.logger).attr(n.error)(py::from_utf8(message + "\n" + report),
                                      "frame_time"_a = frame_time);
}

// --------------------------------------------------------------- _send_notice

void send_notice(const Context &ctx, py::object self, py::object frame_time, py::object notice,
                 py::object batcher, py::object force, py::object additional_metadata) {
    const Names &n = ctx.names;
    py::with_lock(self.attr(n.batcher_lock), [&] {
        py::object last = batcher.attr(n.peek_last)();
        bool repeated = false;
        if (!last.is_none()) {
            py::object metadata = last.attr(n.data).attr(n.metadata);
            repeated = is_notice(n, last) && py::compare(metadata[n.notice_key], notice, Py_EQ);
        }
        if (!repeated) {
            self.attr(n.logger).attr(n.debug)(
                py::str("sending notice '{}'").format(notice), "frame_time"_a = frame_time);
            py::dict metadata;
            metadata[n.notice_key] = notice;
            if (!additional_metadata.is_none() && py::truthy(additional_metadata)) {
                metadata.attr("update")(additional_metadata);
            }
            batcher.attr(n.add)(
                self.attr(n.make_annotations)(frame_time, "metadata"_a = metadata));
        }
        self.attr(n.async_upload_annotations)(batcher, "force"_a = force);
    });
}

// ----------------------------------------------------------- the upload job

struct UploadOutcome {
    py::object failed;  // the failed annotations
    py::object error;   // what the upload call raised, or null
    Clock::duration latency;
};

// The guarded upload call: a call that returns (failures or not) resets the
// watchdog; one that raises fails the whole batch.
UploadOutcome upload_batch(const Context &ctx, py::handle self, py::handle annotations) {
    const Names &n = ctx.names;
    const auto start = Clock::now();
    UploadOutcome out;
    try {
        const bool show_log =
            py::truthy(self.attr(n.logger).attr(n.is_enabled_for)(ctx.debug_level));
        out.failed = self.attr(n.client).attr(n.upload_annotations)(annotations,
                                                                     "show_log"_a = show_log);
        self.attr(n.watchdog).attr(n.reset)();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        out.error = py::reinterpret_borrow<py::object>(py::caught(e));
        out.failed = py::reinterpret_borrow<py::object>(annotations);
    }
    out.latency = Clock::now() - start;
    return out;
}

py::ssize_t prediction_count(const Names &n, py::handle annotations) {
    py::ssize_t predictions = 0;
    for (py::handle annotation : annotations) {
        if (!is_notice(n, annotation)) ++predictions;
    }
    return predictions;
}

// Counts an answered batch: the accepted annotations as uploaded, the
// refused ones as failed. A batch whose accepted part holds a prediction
// shows that predictions reach the platform.
void count_outcome(const Names &n, py::handle self, py::handle annotations,
                   const UploadOutcome &out) {
    const auto count = py::len(annotations);
    const auto failed = std::min(py::len(out.failed), count);
    py::object collector = self.attr(n.metrics_collector);
    if (failed < count) {
        collector.attr(n.record_annotations_uploaded)(count - failed, span(out.latency));
        if (prediction_count(n, annotations) > prediction_count(n, out.failed)) {
            self.attr(n.prediction_uploaded).attr(n.set)();
        }
    }
    if (failed > 0) collector.attr(n.record_annotations_failed)(failed, span(out.latency));
}

// Ends the batch's time in flight and runs `count` under the in-flight lock,
// unless a stop has already counted the batch.
template <class Count>
bool settle(UploadInFlight &state, Count &&count) {
    return py::with_lock(state.lock, [&] {
        const bool ours = !state.given_up;
        state.active = false;
        state.given_up = false;
        state.frame_time = py::none();
        if (ours) std::forward<Count>(count)();
        return ours;
    });
}

void upload(const Context &ctx, py::object self, py::object annotations) {
    const Names &n = ctx.names;
    const auto count = py::len(annotations);
    py::object holder = self.attr(n.upload_in_flight);
    UploadInFlight &state = in_flight_of(holder);
    bool settled = false;
    std::optional<Clock::time_point> started;
    py::object max_frame_time = py::none();
    try {
        max_frame_time = batch_max_frame_time(annotations);
        self.attr(n.logger).attr(n.info)(
            py::str("uploading batch of {} annotations").format(count),
            "frame_time"_a = max_frame_time);
        py::object controller = self.attr(n.frame_drop_chance_controller);
        if (!controller.is_none()) {
            py::object chance = controller.attr(n.adjust)();
            if (!chance.is_none()) {
                self.attr(n.metrics_collector).attr(n.update_frame_drop_chance)(chance);
            }
        }
        started = Clock::now();
        py::with_lock(state.lock, [&] {
            state.active = true;
            state.given_up = false;
            state.count = count;
            state.frame_time = max_frame_time;
            state.started = *started;
        });
        const UploadOutcome out = upload_batch(ctx, self, annotations);
        settled = true;
        const bool ours = settle(state, [&] {
            if (out.error) log_failure(n, self, "failed to upload annotations", out.error,
                                       max_frame_time);
            count_outcome(n, self, annotations, out);
        });
        if (!ours) {
            self.attr(n.logger).attr(n.debug)(
                py::str("upload of batch of {} annotations ended after the stop gave up on it")
                    .format(count),
                "frame_time"_a = max_frame_time);
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        // The executor drops whatever a job raises; a batch must not vanish
        // unreported, so it is logged and, unless already counted, failed.
        py::object exc = py::reinterpret_borrow<py::object>(py::caught(e));
        log_failure(n, self, "upload of batch of " + std::to_string(count) + " annotations failed",
                    exc, max_frame_time);
        if (!settled) {
            const auto latency = started ? Clock::now() - *started : Clock::duration::zero();
            settle(state, [&] {
                self.attr(n.metrics_collector)
                    .attr(n.record_annotations_failed)(count, span(latency));
            });
        }
    }
}

// ------------------------------------------------- _async_upload_annotations

void async_upload_annotations(const std::shared_ptr<const Context> &ctx, py::object self,
                              py::object batcher, py::object force) {
    const Names &n = ctx->names;
    py::with_lock(self.attr(n.batcher_lock), [&] {
        py::object batch = batcher.attr(n.get)("force"_a = force);
        if (batch.is_none() || py::len(batch) == 0) return;
        // Made only when there is something to send: most frames submit
        // nothing. The job holds the task until it has run.
        py::cpp_function job(
            [ctx, self](py::object annotations) { upload(*ctx, self, std::move(annotations)); },
            py::name("upload"), py::arg("annotations"));
        py::object executor = self.attr(n.executor);
        while (!batch.is_none() && py::len(batch) > 0) {
            try {
                executor.attr(n.submit)(job, batch);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_RuntimeError) || !py::truthy(executor.attr(n.is_shutdown)())) {
                    throw;
                }
                // A queue that has shut down takes nothing again: the batch in
                // hand and all that the batcher holds are counted as dropped.
                py::object drop = self.attr(n.on_drop);
                do {
                    drop(job, py::make_tuple(batch), py::dict());
                    batch = batcher.attr(n.get)("force"_a = true);
                } while (!batch.is_none() && py::len(batch) > 0);
                throw;
            }
            batch = batcher.attr(n.get)("force"_a = force);
        }
    });
}

// ------------------------------------------------------ executor callbacks

// The batch: the first positional argument of the submitted call.
py::object first_argument(py::handle args) {
    return py::reinterpret_borrow<py::object>(args)[py::int_(0)];
}

void on_upload_queue_full_block(const Context &ctx, py::object self, py::object fn,
                                py::object args, py::object kwargs) {
    const Names &n = ctx.names;
    py::object batch = first_argument(args);
    self.attr(n.logger).attr(n.debug)(
        py::str("waiting to upload batch of {} annotations due to full queue...")
            .format(py::len(batch)),
        "frame_time"_a = batch_max_frame_time(batch));
}

void on_upload_queue_full_drop(const Context &ctx, py::object self, py::object fn,
                               py::object args, py::object kwargs) {
    const Names &n = ctx.names;
    const char *reason = "overload";
    if (py::truthy(self.attr(n.stop_event).attr(n.is_set)())) {
        reason = "stop signal";
    } else if (py::truthy(self.attr(n.executor).attr(n.is_shutdown)())) {
        reason = "shutdown";
    }
    py::object batch = first_argument(args);
    const auto count = py::len(batch);
    self.attr(n.logger).attr(n.warning)(
        py::str("dropping batch of {} annotations due to {}").format(count, reason),
        "frame_time"_a = batch_max_frame_time(batch));
    self.attr(n.metrics_collector).attr(n.record_batch_dropped)(count);
}

void watchdog_timeout(const Context &ctx, py::object self) {
    const Names &n = ctx.names;
    py::object interval = self.attr(n.watchdog).attr(n.interval);
    self.attr(n.logger).attr(n.error)(
        py::str("stopping auto-annotation task due to not uploading a batch for {}")
            .format(interval));
    self.attr(n.stop)("wait"_a = false);
}

// ------------------------------------------------------- module function

py::object get_annotations_batch_max_frame_time(const Context &ctx, py::object annotations) {
    const Names &n = ctx.names;
    native::MaxFrameTime max;
    for (py::handle annotation : annotations) {
        // Held here: a range over a chained attribute would outlive its parent.
        py::object frames = annotation.attr(n.data).attr(n.frames);
        for (py::handle frame : frames) {
            max.add(frame.attr(n.frame_info).attr(n.time).cast<std::int64_t>());
        }
    }
    if (!max.value()) return py::none();
    return py::python_imports().datetime_timedelta("milliseconds"_a = *max.value());
}

}  // namespace

void give_up_upload_in_flight(py::handle self) {
    py::object holder = self.attr("_upload_in_flight");
    UploadInFlight &state = in_flight_of(holder);
    py::with_lock(state.lock, [&] {
        if (!state.active || state.given_up) return;
        state.given_up = true;
        py::object latency = span(Clock::now() - state.started);
        self.attr("logger").attr("warning")(
            py::str("giving up on upload of batch of {} annotations due to stop signal")
                .format(state.count),
            "frame_time"_a = state.frame_time);
        self.attr("metrics_collector").attr("record_annotations_failed")(state.count, latency);
    });
}

void define_upload_methods(py::PyClass &cls) {
    py::import_datetime_api();
    auto ctx = std::make_shared<Context>();
    ctx->debug_level = py::python_imports().logging_module.attr("DEBUG");
    std::shared_ptr<const Context> shared = ctx;

    cls.def(
           "_send_notice",
           [shared](py::object self, py::object frame_time, py::object notice, py::object batcher,
                    py::object force, py::object additional_metadata) {
               send_notice(*shared, std::move(self), std::move(frame_time), std::move(notice),
                           std::move(batcher), std::move(force), std::move(additional_metadata));
           },
           py::arg("frame_time"), py::arg("notice"), py::arg("batcher"), py::arg("force") = false,
           py::arg("additional_metadata") = py::none())
        .def(
            "_async_upload_annotations",
            [shared](py::object self, py::object batcher, py::object force) {
                async_upload_annotations(shared, std::move(self), std::move(batcher),
                                         std::move(force));
            },
            py::arg("batcher"), py::arg("force") = false)
        .def(
            "_on_upload_queue_full_block",
            [shared](py::object self, py::object fn, py::object args, py::object kwargs) {
                on_upload_queue_full_block(*shared, std::move(self), std::move(fn),
                                           std::move(args), std::move(kwargs));
            },
            py::arg("fn"), py::arg("args"), py::arg("kwargs"))
        .def(
            "_on_upload_queue_full_drop",
            [shared](py::object self, py::object fn, py::object args, py::object kwargs) {
                on_upload_queue_full_drop(*shared, std::move(self), std::move(fn),
                                          std::move(args), std::move(kwargs));
            },
            py::arg("fn"), py::arg("args"), py::arg("kwargs"))
        .def("_watchdog_timeout",
             [shared](py::object self) { watchdog_timeout(*shared, std::move(self)); });

    // The module function lives beside the class, in the class's module.
    py::module_ module = py::loaded_module(cls.type().attr("__module__"));
    py::class_once<UploadInFlight>(module, "_UploadInFlight", [](auto &in_flight) {
        in_flight.doc() = "The upload a task's upload worker is making, for a stop that gives "
                          "up waiting for it.";
        in_flight.def(py::init<>());
    });
    module.def(
        "_get_annotations_batch_max_frame_time",
        [shared](py::object annotations) {
            return get_annotations_batch_max_frame_time(*shared, std::move(annotations));
        },
        py::arg("annotations"));
}

}  // namespace vantorel::auto_annotation_task
