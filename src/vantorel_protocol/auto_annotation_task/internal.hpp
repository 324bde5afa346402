// What the files of vantorel_protocol.auto_annotation_task share: module
// lookups and the definers of the class's methods, one per file; module.cpp
// makes the class and hands it to each of them.
#pragma once

#include "vantorel_protocol/py/classes.hpp"
#include "vantorel_protocol/py/kit.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace vantorel::auto_annotation_task {

inline constexpr const char *kModule = "vantorel_protocol.auto_annotation_task";

// A name of this module, looked up when it is used, so that a test can patch
// a setting, a collaborator class or a module function.
py::object global(const char *name);

// A class of one of the task's collaborator modules, looked up when used.
py::object filter_class(const char *name);   // ...utils.auto_annotation_task.concept_filter
py::object metrics_class(const char *name);  // ...utils.auto_annotation_task.metrics

// task.cpp: the constructor, refresh, stop, is_done, _cleanup.
void define_task_methods(py::PyClass &cls);
// Stops, at exit, every task whose worker the interpreter's join of the
// non-daemon threads did not wait for.
void register_exit_hook();
// Called by start() once its worker thread runs, for that exit step.
void track_running_task(py::handle task);
// Called by the worker thread at the end of a stopped run, once it has
// handed over what it held: lets the queued uploads finish as far as the
// stop allows, then posts the task's last metrics.
void finish_stopped_run(py::handle task);
// Called by a start() that follows a failed one: makes again what the failed
// start's clean-up stopped for good (refresher, upload executor, metrics
// uploader, watchdog).
void renew_after_failed_start(py::handle task);

// annotations.cpp: _predict_frame, _make_annotations, _clamp_bounding_box.
void define_annotation_methods(py::PyClass &cls);

// upload.cpp: _send_notice, _async_upload_annotations,
// _get_annotations_batch_max_frame_time, _on_upload_queue_full_block,
// _on_upload_queue_full_drop, _watchdog_timeout.
void define_upload_methods(py::PyClass &cls);
// A stop that no longer waits for the batch being uploaded counts it failed;
// the upload's own result, when it comes, is then not counted again.
void give_up_upload_in_flight(py::handle task);

// ffmpeg_child.cpp: start, _setup_based_on_video_metadata.
void define_child_methods(py::PyClass &cls);
// Ends the relay of the ffmpeg child's standard error, once the child has
// been reaped; does nothing when there is none or it has ended.
void close_ffmpeg_stderr(py::handle task);
// The first failed read of its input that the child reported (its URL's
// secrets masked), for a child that has been reaped; ends the relay.
std::optional<std::string> ffmpeg_input_error(py::handle task);
// The frames that the worker took from the reader: how many, and the times
// of the last two (none where fewer were taken).
struct FramesTaken {
    std::int64_t count = 0;
    py::object last_time = py::none();
    py::object previous_time = py::none();

    void add(py::object time) {
        previous_time = std::move(last_time);
        last_time = std::move(time);
        ++count;
    }
};

// For a child that has exited with status 0: raises RuntimeError when it
// reported that reading its input failed (a connection closed or reset
// part-way) before `frames` reached the known end of the video stream (a
// livestream has none), saying where they ended and why. Ends the relay.
void check_input_read_whole(py::handle task, const FramesTaken &frames);

// frames.cpp: _read_frames.
void define_frame_methods(py::PyClass &cls);
// Begins loading PyAV's native part on a thread of its own, for start() to
// run while it probes the video.
void start_loading_pyav(py::handle task, py::handle spec);
// Waits for the loading of PyAV's native part that start() began while the
// video was probed, if it still runs.
void join_pyav_loader(py::handle task);

// worker.cpp: _run, _on_task_inactive.
void define_worker_methods(py::PyClass &cls);

// The log form of a video URL: user information and query masked.
py::str redacted_url(py::handle url);

}  // namespace vantorel::auto_annotation_task
