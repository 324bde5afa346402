// AutoAnnotationTask: construction from a request, stopping, clean-up and
// the completion state.
//
// A task owns threads from its construction on (the upload executor's
// consumer) and, once started, an ffmpeg child and a non-daemon worker
// thread. Whatever fails on the way, none of them outlives the task: a
// construction that fails shuts its executor down before the error leaves.
// A started task's worker keeps the process alive until its video ends, as
// any non-daemon thread does; one that the interpreter's join of those
// threads did not wait for (an interrupted join) is stopped at exit.
#include "vantorel_protocol/auto_annotation_task/internal.hpp"
#include "vantorel_protocol/py/errors.hpp"
#include "vantorel_protocol/py/exit.hpp"
#include "vantorel_protocol/py/lock.hpp"
#include "vantorel_protocol/py/names.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

namespace vantorel::auto_annotation_task {

namespace {

using namespace pybind11::literals;

bool is_empty_text(py::handle text) { return py::len(text) == 0; }

void make_refresher(py::handle self) {
    self.attr("concept_filter_refresher") = filter_class("ConceptFilterRefresher")(
        "concept_filter"_a = self.attr("concept_filter"), "logger"_a = self.attr("logger"),
        "interval"_a = global("TIME_OF_DAY_REFRESH_INTERVAL"));
}

void make_executor(py::handle self) {
    self.attr("executor") = global("ThreadPoolExecutorLimitedDeque")(
        "max_workers"_a = 1, "max_queue_size"_a = global("ANNOTATIONS_UPLOAD_QUEUE_SIZE"),
        "block_callback"_a = self.attr("_on_upload_queue_full_block"),
        "drop_callback"_a = self.attr("_on_upload_queue_full_drop"));
}

// What feeds on the upload executor: the metrics and the upload watchdog.
void make_upload_parts(py::handle self) {
    py::object logger = self.attr("logger");
    py::object metrics_collector =
        metrics_class("MetricsCollector")("upload_executor"_a = self.attr("executor"));
    self.attr("metrics_collector") = metrics_collector;
    self.attr("metrics_uploader") = metrics_class("MetricsUploader")(
        "metrics_collector"_a = metrics_collector, "client"_a = self.attr("client"),
        "input_id"_a = self.attr("input_id"), "task_id"_a = self.attr("task_id"),
        "model_version_id"_a = self.attr("model_version_id"),
        "upload_interval"_a = global("METRICS_UPLOAD_INTERVAL"), "logger"_a = logger);
    self.attr("frame_drop_chance_controller") = py::none();
    self.attr("frame_logger") =
        global("FrameLogger")(logger, "metrics_collector"_a = metrics_collector);
    self.attr("watchdog") = global("Watchdog")("interval"_a = global("FRAME_DELAY_STOP"),
                                               "function"_a = self.attr("_watchdog_timeout"));
    self.attr("_upload_in_flight") = global("_UploadInFlight")();
}

// Runs `f`, which follows the making of the upload executor; on failure the
// executor (and with it its consumer thread) is shut down before the error
// reaches the caller, who keeps no task to stop.
template <class F>
void after_executor(py::handle self, F &&f) {
    try {
        std::forward<F>(f)();
    } catch (py::error_already_set &) {
        self.attr("executor").attr("shutdown")("wait"_a = true);
        throw;
    } catch (std::exception &) {
        self.attr("executor").attr("shutdown")("wait"_a = true);
        throw;
    }
}

void finish_init(py::object self) {
    make_upload_parts(self);
    self.attr("ffmpeg") = py::none();
    self.attr("_ffmpeg_stderr") = py::none();
    self.attr("_pyav_loader") = py::none();
    // Held by whoever reaps the child or closes its output pipe: a stop
    // must not collect the child through a pipe that the worker's own end
    // is closing.
    self.attr("_child_lock") = global("threading").attr("Lock")();
    self.attr("thread") = py::none();
    py::object event = global("threading").attr("Event");
    self.attr("_stop") = event();
    self.attr("_done") = event();
    self.attr("_is_livestream") = false;
    self.attr("_at_least_one_prediction_uploaded") = event();
    // Set by the worker as it starts its final steps, with whether it runs
    // the clean-up itself: a stop from the refresher thread must not wait
    // for a worker that is waiting for the refresher thread.
    self.attr("_worker_finishing") = event();
    self.attr("_worker_cleans_up") = false;
    // The run's batcher is shared by the worker and the refresher thread;
    // re-entrant, as the notice and upload methods take it themselves too.
    self.attr("_batcher_lock") = global("threading").attr("RLock")();
    // Set (under that lock) by the inactive notice that stops the task.
    self.attr("_last_notice_sent") = false;
    // When a stop stops waiting for the queued uploads (steady-clock seconds);
    // set by the stop's first wait, so that its later waits add nothing.
    self.attr("_stop_drain_deadline") = py::none();
    self.attr("_start_failed") = false;
}

void init(py::object self, py::object item_id, py::object request, py::object runner,
          py::kwargs kwargs) {
    self.attr("item_id") = item_id;
    py::object task_id = global("extract_task_id_from_runner_item_id")(item_id);
    self.attr("task_id") = task_id;
    py::object task = request.attr("task");
    if (!task_id.equal(task.attr("id"))) {
        py::raise(PyExc_ValueError,
                  py::str("Mismatched task ID in auto annotation request. item_id is '") +
                      py::str(item_id) + py::str("', but request.task.id is '") +
                      py::str(task.attr("id")) + py::str("'."));
    }
    py::object logger = global("Logger")(runner.attr("logger"), "task_id"_a = task_id);
    self.attr("logger") = logger;

    py::object inputs = request.attr("post_model_outputs_request").attr("inputs");
    if (py::len(inputs) != 1) {
        py::raise(PyExc_ValueError, "Expected exactly one input for auto-annotation task.");
    }
    py::object video_url = inputs[py::int_(0)].attr("data").attr("video").attr("url");
    if (is_empty_text(video_url)) py::raise(PyExc_ValueError, "Input video URL is missing.");
    self.attr("video_url") = video_url;
    self.attr("runner") = runner;

    py::object concept_filter = filter_class("ConceptFilter")(task.attr("concepts"));
    self.attr("concept_filter") = concept_filter;
    if (py::truthy(concept_filter.attr("is_empty")())) {
        py::raise(PyExc_ValueError, "At least one task concept must be provided");
    }
    make_refresher(self);

    py::object user_id = task.attr("user_id");
    if (is_empty_text(user_id)) {
        py::raise(PyExc_ValueError, "User ID is missing in auto-annotation request.");
    }
    py::object app_id = task.attr("app_id");
    if (is_empty_text(app_id)) {
        py::raise(PyExc_ValueError, "App ID is missing in auto-annotation request.");
    }
    py::object client = global("Inputs")("user_id"_a = user_id, "app_id"_a = app_id,
                                         "pat"_a = request.attr("authorization_value"), **kwargs);
    self.attr("client") = client;
    client.attr("logger") = logger;

    py::object input_source = task.attr("input_source");
    py::object source_type = input_source.attr("type");
    if (!source_type.equal(global("resources_pb2").attr("TaskInputSource").attr("INPUT"))) {
        py::raise(PyExc_NotImplementedError, py::str("Input source type ") +
                                                 py::str(py::int_(source_type)) +
                                                 py::str(" not supported."));
    }
    py::object input_id = input_source.attr("id");
    if (is_empty_text(input_id)) {
        py::raise(PyExc_ValueError, "Input ID is missing in auto-annotation request.");
    }
    self.attr("input_id") = input_id;
    py::object model_version_id = task.attr("worker").attr("workers")[py::int_(0)]
                                      .attr("model")
                                      .attr("model_version")
                                      .attr("id");
    if (is_empty_text(model_version_id)) {
        py::raise(PyExc_ValueError, "Model version ID is missing in auto-annotation request.");
    }
    self.attr("model_version_id") = model_version_id;
    self.attr("sample_ms") = task.attr("sample_ms");

    make_executor(self);
    after_executor(self, [&] { finish_init(self); });
}

// The worker thread is still to end (the caller may be that thread).
bool worker_runs(py::handle self) {
    py::object thread = self.attr("thread");
    return !thread.is_none() && py::truthy(thread.attr("is_alive")());
}

// From a stop on, nobody waits on the upload queue without a bound: a full
// queue drops its oldest batch (counted) instead of holding a submitter,
// and whoever waits for room or for the queue to empty wakes to see the stop.
void wake_upload_waiters(py::handle self) {
    py::object executor = self.attr("executor");
    executor.attr("_queue_full_behavior") = global("QueueFullBehavior").attr("DROP");
    py::object condition = executor.attr("_condition");
    py::with_lock(condition, [&] { condition.attr("notify_all")(); });
}

// The steps of a stop that wait for nothing: the stop is set (the frame
// reader ends the frames, so the model call in progress is the worker's
// last), the upload queue's waiters wake and the ffmpeg child is told to end
// (gently when the stop waits). A worker still waiting for its time-of-day
// window would hold a waiting stop until the window opens: its wait ends.
void begin_stop(py::handle self, bool wait) {
    self.attr("_stop").attr("set")();
    wake_upload_waiters(self);
    py::object ffmpeg = self.attr("ffmpeg");
    if (!ffmpeg.is_none()) ffmpeg.attr(wait ? "terminate" : "kill")();
    if (wait && worker_runs(self)) {
        self.attr("concept_filter_refresher").attr("stop")("wait"_a = false);
    }
}

// When asked, waits for the worker; then collects the ffmpeg child.
void end_child_and_worker(py::handle self, bool wait, bool skip_wait_concept_filter_refresher) {
    py::object ffmpeg = self.attr("ffmpeg");
    py::object thread = self.attr("thread");
    const bool has_worker = !thread.is_none();
    if (wait && has_worker && py::truthy(thread.attr("is_alive")())) {
        if (skip_wait_concept_filter_refresher) {
            // Called on the refresher thread: a worker that is running its own
            // clean-up waits for this thread, so it is not waited for.
            self.attr("_worker_finishing").attr("wait")();
            if (!py::truthy(self.attr("_worker_cleans_up"))) thread.attr("join")();
        } else {
            thread.attr("join")();
        }
    }
    if (ffmpeg.is_none()) return;
    py::with_lock(self.attr("_child_lock"), [&] {
        if (!ffmpeg.attr("poll")().is_none()) return;
        const bool worker_reads =
            has_worker && py::truthy(thread.attr("is_alive")()) &&
            !thread.is(global("threading").attr("current_thread")());
        if (worker_reads) {
            // The worker's demuxer still reads the pipe: reap the child without
            // touching the pipe, which the worker closes when it ends.
            ffmpeg.attr("wait")();
        } else {
            ffmpeg.attr("communicate")();
        }
    });
}

bool is_stopped(py::handle self) { return py::truthy(self.attr("_stop").attr("is_set")()); }

double clock_seconds() {
    using Clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// The stop's drain deadline, set by its first wait: _STOP_UPLOAD_DRAIN_TIMEOUT
// after the worker's last model call has ended (the worker drains first),
// and the same for every later wait of the stop.
double drain_deadline(py::handle self) {
    py::object held = self.attr("_stop_drain_deadline");
    if (!held.is_none()) return held.cast<double>();
    const double deadline =
        clock_seconds() +
        global("_STOP_UPLOAD_DRAIN_TIMEOUT").attr("total_seconds")().cast<double>();
    self.attr("_stop_drain_deadline") = deadline;
    return deadline;
}

// Waits until the queued uploads are done: without a bound while the task
// runs, and once it is stopped, until the stop's deadline at the latest.
// True when all are done.
bool wait_for_uploads(py::handle self) {
    py::object executor = self.attr("executor");
    if (!is_stopped(self) && py::truthy(executor.attr("wait_until_idle")(self.attr("_stop")))) {
        return true;
    }
    const double left = drain_deadline(self) - clock_seconds();
    return py::truthy(executor.attr("wait_until_idle")("timeout"_a = std::max(left, 0.0)));
}

// Lets the queued uploads finish; what a stop cannot wait for is given up:
// the queued batches are dropped and the one in flight counted failed.
bool finish_uploads(py::handle self) {
    if (wait_for_uploads(self)) return true;
    self.attr("executor").attr("shutdown")("wait"_a = false, "cancel_futures"_a = true);
    give_up_upload_in_flight(self);
    return false;
}

void cleanup(py::object self, bool wait, bool skip_wait_concept_filter_refresher) {
    self.attr("logger").attr("debug")("Cleaning up auto-annotation task");
    self.attr("concept_filter_refresher")
        .attr("stop")("wait"_a = wait && !skip_wait_concept_filter_refresher);
    self.attr("watchdog").attr("stop")("wait"_a = wait);
    py::object executor = self.attr("executor");
    if (!wait) {
        executor.attr("shutdown")("wait"_a = false, "cancel_futures"_a = true);
    } else if (finish_uploads(self)) {
        executor.attr("shutdown")("wait"_a = true);
    }
    // A worker still running hands over what it holds and then posts the
    // last metrics itself (finish_stopped_run); posted now they would miss it.
    if (wait || !worker_runs(self)) self.attr("metrics_uploader").attr("stop")("wait"_a = wait);
}

void stop(py::object self, bool wait, bool skip_wait_concept_filter_refresher) {
    std::optional<py::error_already_set> failure;
    try {
        begin_stop(self, wait);
        end_child_and_worker(self, wait, skip_wait_concept_filter_refresher);
    } catch (py::error_already_set &e) {
        failure = std::move(e);
    }
    self.attr("_cleanup")("wait"_a = wait,
                          "skip_wait_concept_filter_refresher"_a =
                              skip_wait_concept_filter_refresher);
    if (failure) throw std::move(*failure);
}

// Tasks whose worker thread runs. At exit each one whose worker still runs
// is stopped without waiting, and the workers are given a bounded time to
// end: a model call in progress is a host callback, which the exit does not
// wait out.
const py::LiveSet &running_tasks() {
    static const auto *tasks =
        new py::LiveSet(py::ExitStep::stop_tasks, [](py::handle task) -> py::object {
            py::object thread = task.attr("thread");
            if (thread.is_none() || !py::truthy(thread.attr("is_alive")())) return py::none();
            task.attr("stop")("wait"_a = false);
            return thread;
        });
    return *tasks;
}

}  // namespace

void finish_stopped_run(py::handle self) {
    finish_uploads(self);
    self.attr("metrics_uploader").attr("stop")("wait"_a = true);
}

void renew_after_failed_start(py::handle self) {
    make_refresher(self);
    make_executor(self);
    after_executor(self, [&] { make_upload_parts(self); });
}

void track_running_task(py::handle task) { running_tasks().add(task); }

void register_exit_hook() { running_tasks(); }

void define_task_methods(py::PyClass &cls) {
    cls.def_init(&init, "item_id"_a, "request"_a, "runner"_a)
        .def(
            "refresh", [](py::object, py::object, py::object) {}, "item_id"_a, "request"_a,
            "Called when the runner receives a new auto-annotation task request for this task "
            "ID.")
        .def("stop", &stop, "wait"_a, "skip_wait_concept_filter_refresher"_a = false,
             "Stops the auto-annotation task.")
        .def(
            "_begin_stop", [](py::object self) { begin_stop(self, true); },
            "The first steps of stop(wait=True), which wait for nothing: the task stops "
            "reading frames, and its worker drains the uploads once its model call in "
            "progress has ended.")
        .def(
            "is_done",
            [](py::object self) { return py::truthy(self.attr("_done").attr("is_set")()); },
            "Returns True if the task has completed, either successfully or due to an error.")
        .def("_cleanup", &cleanup, "wait"_a, "skip_wait_concept_filter_refresher"_a = false,
             "Common cleanup steps when the task stops, either normally or due to an error.");
}

}  // namespace vantorel::auto_annotation_task
