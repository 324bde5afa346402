// AutoAnnotationTask: the worker thread that carries a task from its
// activation wait through the frame loop to its end, and the inactive notice.
//
// The run's batcher is shared with the refresher thread once the task is
// active (its inactive notice), so every sequence that reads, adds to or
// takes from it runs under the task's batcher lock. Nothing that can wait
// for another thread of the task (a stop, an executor drain) runs with that
// lock held, except a submission that waits for room in the upload queue,
// which only the upload worker frees.
#include "vantorel_protocol/auto_annotation_task/internal.hpp"
#include "vantorel_protocol/base_runner/process_cleanup.hpp"
#include "vantorel_protocol/py/errors.hpp"
#include "vantorel_protocol/py/forked_child.hpp"
#include "vantorel_protocol/py/iteration.hpp"
#include "vantorel_protocol/py/lock.hpp"
#include "vantorel_protocol/py/names.hpp"

#include <optional>
#include <string>
#include <utility>

namespace vantorel::auto_annotation_task {

namespace {

using namespace pybind11::literals;

struct Names {
    py::str send_notice = py::interned("_send_notice");
    py::str async_upload = py::interned("_async_upload_annotations");
    py::str predict_frame = py::interned("_predict_frame");
    py::str make_annotations = py::interned("_make_annotations");
    py::str multi_output_response = py::interned("multi_output_response");
    py::str status = py::interned("status");
    py::str code = py::interned("code");
    py::str outputs = py::interned("outputs");
    py::str data = py::interned("data");
    py::str filter = py::interned("filter");
    py::str add = py::interned("add");
    py::str frame_time = py::interned("frame_time");
};

const Names &names() { return py::names_of<Names>(); }

// A C++ exception turned into the Python exception it stands for, so that
// the worker's failure path treats it like any other.
py::error_already_set as_python_error() {
    py::detail::translate_exception(std::current_exception());
    return py::error_already_set();
}

// Runs `f`, handing back a Python exception that leaves it instead of
// throwing it (a forced unwind, no std::exception, passes through).
template <class F>
std::optional<py::error_already_set> capture(F &&f) {
    try {
        std::forward<F>(f)();
    } catch (py::error_already_set &e) {
        return std::move(e);
    } catch (std::exception &) {
        return as_python_error();
    }
    return std::nullopt;
}

// Set under the batcher lock once the inactive notice that stops the task
// is in the batcher: that notice is the task's last, and the worker (a frame
// still in hand, a failure of the stop's making) adds nothing after it.
bool last_notice_sent(py::handle self) { return py::truthy(self.attr("_last_notice_sent")); }

void send_notice(py::handle self, py::handle lock, py::handle frame_time, const char *notice,
                 py::handle batcher, bool force = false, py::handle details = py::handle()) {
    py::with_lock(lock, [&] {
        if (last_notice_sent(self)) return;
        py::object send = self.attr(names().send_notice);
        if (details) {
            py::dict metadata;
            metadata["details"] = details;
            send(frame_time, notice, batcher, "force"_a = force, "additional_metadata"_a = metadata);
        } else {
            send(frame_time, notice, batcher, "force"_a = force);
        }
    });
}

struct RunFlags {
    bool attempted = false;
    bool succeeded = false;
    bool submitted = false;
    bool read_failed = false;  // opening or reading the frames failed
    FramesTaken frames;
};

// A predicted frame's outputs, filtered into the batcher.
void batch_outputs(py::handle self, py::handle lock, py::handle batcher, py::handle frame_time,
                   py::handle response, RunFlags &flags) {
    const Names &n = names();
    if (last_notice_sent(self)) return;
    bool has_data = false;
    py::object concept_filter = self.attr("concept_filter");
    for (py::handle each : response.attr(n.outputs)) {
        py::object data = each.attr(n.data);
        if (!py::truthy(concept_filter.attr(n.filter)(data))) continue;
        flags.submitted = true;
        batcher.attr(n.add)(self.attr(n.make_annotations)(frame_time, data));
        has_data = true;
    }
    if (!has_data) {
        send_notice(self, lock, frame_time, "empty-frames", batcher);
    } else {
        self.attr(n.async_upload)(batcher);
    }
}

// One kept frame: predict, filter, batch.
void handle_frame(py::handle self, py::handle lock, py::handle batcher, py::handle frame_time,
                  py::handle frame_data, py::handle success, RunFlags &flags) {
    const Names &n = names();
    if (py::len(frame_data) == 0) {
        send_notice(self, lock, frame_time, "skipping-frames", batcher);
        return;
    }
    flags.attempted = true;
    py::object output;
    try {
        output = self.attr(n.predict_frame)(frame_data);
    } catch (py::error_already_set &e) {
        py::rethrow_crossed(e);
    }
    py::object response = output.attr(n.multi_output_response);
    py::object status = response.attr(n.status);
    if (!py::compare(status.attr(n.code), success, Py_EQ)) {
        self.attr("logger").attr("error")(py::str("failed to predict frame: ") + py::str(status),
                                          "frame_time"_a = frame_time);
        send_notice(self, lock, frame_time, "predict-failure", batcher);
        return;
    }
    flags.succeeded = true;
    // Filtered under the batcher lock: a window that closes meanwhile either
    // finds the frame's annotations or notice already batched, and flushes
    // them ahead of its inactive notice, or comes first and they are dropped.
    py::with_lock(lock, [&] { batch_outputs(self, lock, batcher, frame_time, response, flags); });
}

bool is_stopped(py::handle self) { return py::truthy(self.attr("_stop").attr("is_set")()); }

// The next frame from `frames`, or a null object at their end. A failure
// here is the reading's, not the frame handling's.
py::object next_frame(py::handle frames, RunFlags &flags) {
    try {
        auto item = py::try_next(frames);
        return item ? std::move(*item) : py::object();
    } catch (py::error_already_set &) {
        flags.read_failed = true;
        throw;
    }
}

// The frame loop over the child's output, the container closed on every way
// out. The frame reader ends the frames once the task is stopped.
void read_frames(py::handle self, py::handle lock, py::handle batcher, py::handle av,
                 py::handle file, RunFlags &flags) {
    py::object container;
    if (auto opening = capture([&] { container = av.attr("open")(file); })) {
        flags.read_failed = true;
        throw std::move(*opening);
    }
    py::object success = global("status_code_pb2").attr("SUCCESS");
    auto failure = capture([&] {
        py::object frames = py::iter(self.attr("_read_frames")(container));
        while (py::object item = next_frame(frames, flags)) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            flags.frames.add(pair[0]);
            handle_frame(self, lock, batcher, pair[0], pair[1], success, flags);
        }
    });
    auto closing = capture([&] { container.attr("close")(); });
    if (failure) throw std::move(*failure);
    if (closing) throw std::move(*closing);
}

// How long the end of ffmpeg's output may precede its exit.
constexpr double kChildExitSeconds = 5.0;

// The end of the frames is a completion only when ffmpeg ended well: a child
// killed from outside, one that failed, or one whose input failed part-way
// ends its output too. Raises for such a child, unless a stop of the task
// ended it meanwhile.
void check_child_exit(py::handle self, py::handle stop_event, const FramesTaken &frames) {
    py::object code;
    try {
        code = self.attr("ffmpeg").attr("wait")("timeout"_a = kChildExitSeconds);
    } catch (py::error_already_set &e) {
        if (!e.matches(global("subprocess").attr("TimeoutExpired"))) throw;
        return;  // still running: no exit to judge by
    }
    // The runner's SIGTERM clean-up kills the child before the runner's stop
    // reaches this task (a host's own handler may run in between): a stop.
    if (base_runner::descendants_killed()) stop_event.attr("set")();
    if (py::truthy(stop_event.attr("is_set")())) return;
    const auto status = code.cast<long>();
    if (status < 0) {
        py::object name = py::str(py::int_(-status));
        try {
            name = py::python_imports().signal_module.attr("Signals")(-status).attr("name");
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) throw;  // a signal without a name
        }
        py::raise(PyExc_RuntimeError, py::str("ffmpeg was killed by signal ") + py::str(name));
    }
    if (status > 0) {
        // The status alone does not say what went wrong; a failed read of the
        // input (a cut-off index, a server's refusal) does.
        std::string details = "ffmpeg failed with non-zero exit code: " + std::to_string(status);
        if (auto error = ffmpeg_input_error(self)) details += ": " + *error;
        py::raise(PyExc_RuntimeError, details);
    }
    check_input_read_whole(self, frames);
}

// Steps from loading PyAV to the completion notice; a return is a quiet end.
void run_guarded(py::object self, py::object file, py::object batcher, py::object lock) {
    join_pyav_loader(self);
    py::object av = py::module_::import("av");
    py::object stop_event = self.attr("_stop");
    // A run stopped before it began builds nothing. Nor does it start the
    // metrics uploader, whose start would clear a stop made before it: the
    // uploader thread would outlive the task.
    if (is_stopped(self)) return;
    self.attr("metrics_uploader").attr("start")();
    self.attr("watchdog").attr("start")();

    py::object refresher = self.attr("concept_filter_refresher");
    py::cpp_function wait_callback(
        [self, batcher] { self.attr("_on_task_inactive")(batcher, "stop"_a = false); });
    py::object active = refresher.attr("wait_for_task_activation")(
        "max_wait"_a = global("TIME_OF_DAY_INACTIVE_MAX_WAIT"),
        "wait_interval"_a = global("TIME_OF_DAY_INACTIVE_WAIT_INTERVAL"),
        "wait_callback"_a = wait_callback);
    if (!py::truthy(active)) return;
    send_notice(self, lock, py::none(), "task-active", batcher, true);
    refresher.attr("inactive_callback") = py::cpp_function(
        [self, batcher] { self.attr("_on_task_inactive")(batcher, "stop"_a = true); });
    refresher.attr("start")();

    RunFlags flags;
    if (auto reading = capture([&] { read_frames(self, lock, batcher, av, file, flags); })) {
        // The frames fail to read mostly because ffmpeg failed (an input it
        // could not open, an index cut off), and their error then names only
        // the pipe: how the child ended says what happened.
        if (flags.read_failed && !is_stopped(self)) {
            auto ending =
                capture([&] { check_child_exit(self, stop_event, flags.frames); });
            if (ending) {
                PyException_SetCause(py::caught(*ending).ptr(),
                                     py::caught(*reading).inc_ref().ptr());
                throw std::move(*ending);
            }
        }
        throw std::move(*reading);
    }

    if (py::truthy(stop_event.attr("is_set")())) return;
    check_child_exit(self, stop_event, flags.frames);
    if (py::truthy(stop_event.attr("is_set")())) return;
    if (flags.attempted && !flags.succeeded) py::raise(PyExc_RuntimeError, "All predictions failed.");
    py::with_lock(lock, [&] { self.attr("_async_upload_annotations")(batcher, "force"_a = true); });
    self.attr("logger").attr("debug")("waiting for all annotation uploads to finish...");
    py::object executor = self.attr("executor");
    executor.attr("wait_until_idle")(stop_event);
    if (py::truthy(stop_event.attr("is_set")()) || py::truthy(executor.attr("is_shutdown")())) {
        return;
    }
    if (flags.submitted &&
        !py::truthy(self.attr("_at_least_one_prediction_uploaded").attr("is_set")())) {
        py::raise(PyExc_RuntimeError, "All predicted annotations failed.");
    }
    send_notice(self, lock, py::none(), "task-completed", batcher, true);
}

void fail(py::handle self, py::handle lock, py::handle batcher, const py::error_already_set &e) {
    py::handle exc = py::caught(e);
    self.attr("logger").attr("exception")(py::str("Auto-annotation task ") +
                                              py::str(self.attr("task_id")) + py::str(" failed."),
                                          "exc_info"_a = exc);
    auto unsent = capture(
        [&] { send_notice(self, lock, py::none(), "task-failed", batcher, true, py::str(exc)); });
    // An upload queue that has shut down (the interpreter's exit can shut it
    // under a running task) counted the notice dropped; the line above still
    // reports the failure, and the worker ends without an error of its own.
    if (unsent && unsent->matches(PyExc_RuntimeError) &&
        py::truthy(self.attr("executor").attr("is_shutdown")())) {
        self.attr("logger").attr("debug")("task-failed notice not sent: the upload queue has shut down");
        return;
    }
    if (unsent) throw std::move(*unsent);
}

// A task whose worker has ended holds no ffmpeg child: one that is still
// running (a failure, an activation that never came) is killed and reaped,
// and the worker closes the pipe it was the only reader of.
void end_child(py::handle self, py::handle file) {
    py::with_lock(self.attr("_child_lock"), [&] {
        py::object ffmpeg = self.attr("ffmpeg");
        if (!ffmpeg.is_none() && ffmpeg.attr("poll")().is_none()) {
            ffmpeg.attr("kill")();
            ffmpeg.attr("wait")();
        }
        file.attr("close")();
    });
    close_ffmpeg_stderr(self);
}

// Once the task's stop is set, an error of the run is the stop's doing (a
// child killed under the reader, an upload queue shut under a submission):
// the worker ends quietly, with a debug line. True when `error` was such.
bool quiet_if_stopped(py::handle self, std::optional<py::error_already_set> &error) {
    if (!error || !error->matches(PyExc_Exception) || !is_stopped(self)) return false;
    py::handle exc = py::caught(*error);
    self.attr("logger").attr("debug")(py::str("Auto-annotation task {} stopped: {}: {}")
                                          .format(self.attr("task_id"),
                                                  py::type::of(exc).attr("__name__"), exc));
    error.reset();
    return true;
}

// What a stopped run still holds goes to the upload queue while the queue
// takes work; once it is shut, _async_upload_annotations counts it dropped.
void hand_over_batcher(py::handle self, py::handle lock, py::handle batcher) {
    py::with_lock(lock, [&] { self.attr("_async_upload_annotations")(batcher, "force"_a = true); });
}

void finish(py::handle self, py::handle file) {
    const bool cleans_up = !is_stopped(self);
    self.attr("_worker_cleans_up") = cleans_up;
    self.attr("_worker_finishing").attr("set")();
    auto failure = capture([&] {
        end_child(self, file);
        join_pyav_loader(self);  // a run that failed before its import
    });
    auto ending = capture([&] {
        if (cleans_up) {
            self.attr("_cleanup")("wait"_a = true);
        } else {
            finish_stopped_run(self);
        }
    });
    if (!failure) failure = std::move(ending);
    quiet_if_stopped(self, failure);
    self.attr("_done").attr("set")();
    self.attr("logger").attr("info")(py::str("Auto-annotation task ") +
                                     py::str(self.attr("task_id")) + py::str(" done."));
    if (failure) throw std::move(*failure);
}

void run(py::object self, py::object file) {
    py::object lock = self.attr("_batcher_lock");
    py::object batcher;
    // A batcher that cannot be made (a batch size below 1) still ends the
    // task: without the final steps it would never be done nor cleaned up.
    if (auto failure = capture([&] {
            batcher = global("Batcher")("batch_size"_a = global("ANNOTATIONS_UPLOAD_BATCH_SIZE"),
                                        "max_interval"_a =
                                            global("ANNOTATIONS_UPLOAD_BATCH_INTERVAL"));
        })) {
        finish(self, file);
        throw std::move(*failure);
    }
    auto escaping = capture([&] { run_guarded(self, file, batcher, lock); });
    quiet_if_stopped(self, escaping);
    if (escaping && escaping->matches(PyExc_Exception)) {
        const py::error_already_set error = std::move(*escaping);
        escaping = capture([&] { fail(self, lock, batcher, error); });
    }
    if (is_stopped(self)) {
        quiet_if_stopped(self, escaping);  // a stop made while the failure was reported
        auto handing_over = capture([&] { hand_over_batcher(self, lock, batcher); });
        if (!escaping && !quiet_if_stopped(self, handing_over)) escaping = std::move(handing_over);
    }
    finish(self, file);
    if (escaping) throw std::move(*escaping);
}

void on_task_inactive(py::object self, py::object batcher, bool stop) {
    std::string details = "Task is inactive due to time_of_day_range.";
    py::str text(details);
    py::object next_tod = self.attr("concept_filter").attr("next_active_time_of_day")();
    if (!next_tod.is_none()) {
        text = py::str(text +
                       py::str(" The task is scheduled to start at the next active time of day: ") +
                       py::str(global("_format_time_of_day")(next_tod)) + py::str(" UTC."));
    }
    py::object lock = self.attr("_batcher_lock");
    py::with_lock(lock, [&] {
        send_notice(self, lock, py::none(), "task-inactive", batcher, true, text);
        if (stop) self.attr("_last_notice_sent") = true;
    });
    if (stop) {
        self.attr("stop")("wait"_a = true, "skip_wait_concept_filter_refresher"_a = true);
    }
}

}  // namespace

void define_worker_methods(py::PyClass &cls) {
    // The top of the task's frames: a child forked inside its model hook
    // has nothing of the host's above this thread, and ends as it left.
    cls.def(
           "_run",
           [](py::object self, py::object file) {
               if (auto left = py::run_in_runner_frames([&] { run(self, file); })) left->end_process();
           },
           "file"_a).def("_on_task_inactive", &on_task_inactive, "batcher"_a, "stop"_a);
}

}  // namespace vantorel::auto_annotation_task
