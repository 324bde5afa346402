// AutoAnnotationTask: probing the video, choosing its mode, and the ffmpeg
// child that turns it into a stream of JPEG frames.
//
// The child reads nothing from the runner's standard input, and its standard
// error reaches the runner's only through a thread of the task that masks
// the URL's secrets in every line: ffmpeg quotes its input URL whole. That
// thread also keeps ffmpeg's report of a failed read of its input: ffmpeg
// ends its output after one as after the end of the video, with status 0.
#include "native/credential_mask.hpp"
#include "native/ffmpeg_command.hpp"
#include "native/line_relay.hpp"
#include "native/url_redact.hpp"
#include "native/video_end.hpp"
#include "vantorel_protocol/auto_annotation_task/internal.hpp"
#include "vantorel_protocol/py/errors.hpp"
#include "vantorel_protocol/py/gil.hpp"
#include "vantorel_protocol/py/names.hpp"
#include "vantorel_protocol/py/threads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vantorel::auto_annotation_task {

namespace {

using namespace pybind11::literals;

// ------------------------------------------------------------ ffmpeg child

// Arguments pass to the child exactly as given: lone surrogates (a URL made
// from an undecodable file name) survive the round trip through UTF-8.
std::string exact_utf8(py::handle text) {
    return py::str(text).attr("encode")("utf-8", "surrogatepass").cast<std::string>();
}

py::str from_exact_utf8(const std::string &text) {
    return py::bytes(text).attr("decode")("utf-8", "surrogatepass");
}

std::vector<std::string> words(py::handle list) {
    std::vector<std::string> result;
    for (py::handle word : list) result.push_back(exact_utf8(word));
    return result;
}

py::list as_list(const std::vector<std::string> &command) {
    py::list result;
    for (const auto &word : command) result.append(from_exact_utf8(word));
    return result;
}

native::FfmpegArgs ffmpeg_args(py::handle self, py::handle url, py::handle video_metadata) {
    native::FfmpegArgs args;
    args.global_args = words(global("FFMPEG_GLOBAL_ARGS"));
    args.input_args = words(global("FFMPEG_INPUT_ARGS"));
    args.output_args = words(global("FFMPEG_OUTPUT_ARGS"));
    args.url = exact_utf8(url);
    args.stream_index = video_metadata.attr("highest_resolution_stream_index").cast<std::int64_t>();
    args.sample_ms = self.attr("sample_ms").cast<std::int64_t>();
    return args;
}

py::dict metadata_fields(py::handle video_metadata) {
    py::dict fields;
    for (const char *name : {"highest_resolution_stream_index", "width", "height",
                             "duration_seconds"}) {
        fields[name] = video_metadata.attr(name);
    }
    fields["logger"] = py::getattr(video_metadata, "_logger", py::none());
    return fields;
}

void setup_based_on_video_metadata(py::object self, py::object video_metadata) {
    py::object logger = self.attr("logger");
    py::object executor = self.attr("executor");
    py::object duration = video_metadata.attr("duration_seconds");
    const bool livestream = duration.cast<double>() == -1.0;
    self.attr("_is_livestream") = livestream;
    // The video stream's own extent, where the probe gave one (a probe's
    // stand-in may not).
    self.attr("_video_stream_start") =
        py::getattr(video_metadata, "_stream_start_seconds", py::float_(0.0));
    self.attr("_video_stream_duration") =
        py::getattr(video_metadata, "_stream_duration_seconds", py::float_(0.0));
    self.attr("_video_stream_frames") =
        py::getattr(video_metadata, "_stream_frame_count", py::int_(0));
    py::object behavior = global("QueueFullBehavior");
    if (livestream) {
        logger.attr("info")("Livestream video detected");
        self.attr("frame_drop_chance_controller") = global("FrameDropChanceController")(
            "executor"_a = executor,
            "update_interval"_a = global("FRAME_DROP_CHANCE_UPDATE_INTERVAL"));
        executor.attr("_queue_full_behavior") = behavior.attr("DROP");
    } else {
        logger.attr("info")(py::str("Fixed-size video detected (duration={:.2f}s)").format(duration));
        executor.attr("_queue_full_behavior") = behavior.attr("BLOCK");
    }
}

// The video stream's extent that _setup_based_on_video_metadata kept; all
// unknown when it kept none.
native::VideoExtent video_extent(py::handle self) {
    native::VideoExtent video;
    video.start_seconds = py::getattr(self, "_video_stream_start", py::float_(0.0)).cast<double>();
    video.duration_seconds =
        py::getattr(self, "_video_stream_duration", py::float_(0.0)).cast<double>();
    video.frame_count = py::getattr(self, "_video_stream_frames", py::int_(0)).cast<std::int64_t>();
    return video;
}

// ------------------------------------------------------ the child's stderr

// Longest line passed on whole: above ffmpeg's own cap on one message.
constexpr std::size_t kMaxStderrLine = native::kMaxMaskedLine;
// How long the relay may take to pass on what a reaped child left in the
// pipe; only a process that inherited the pipe keeps it open longer.
constexpr double kStderrDrainSeconds = 1.0;
constexpr std::chrono::milliseconds kStderrSlice{50};

// ffmpeg's standard error: a pipe whose lines a non-daemon thread of the
// task passes on to the process's own standard error (the descriptor that
// the child would otherwise have written to), with the secrets of the video
// URL and any other credential masked. The thread reads for as long as the
// child lives, so the child never waits on a full pipe; `close()` ends it
// once the child has been reaped.
class FfmpegStderr {
public:
    explicit FfmpegStderr(const std::string &url) : state_(std::make_shared<State>(url)) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) py::raise_from_errno(PyExc_OSError);
        state_->read_fd = fds[0];
        write_fd_ = fds[1];
    }

    FfmpegStderr(const FfmpegStderr &) = delete;
    FfmpegStderr &operator=(const FfmpegStderr &) = delete;

    ~FfmpegStderr() {
        close_write_end();
        // A relay that never started leaves the read end with this object.
        if (!started_ && state_->read_fd >= 0) ::close(state_->read_fd);
    }

    // The descriptor to hand to the child as its standard error.
    int child_end() const { return write_fd_; }

    // Once the child holds its copy: the parent lets go of the write end
    // (so that the child's exit ends the pipe) and the relay starts.
    void start() {
        close_write_end();
        std::shared_ptr<State> state = state_;
        thread_ = py::make_thread("ffmpeg-stderr", false, [state] {
            py::without_gil([&] {
                native::relay_lines(state->read_fd, STDERR_FILENO, state->masker, state->stop,
                                    kStderrSlice);
                ::close(state->read_fd);
            });
        });
        // Recorded before it starts: a Ctrl-C that lands in start(), which
        // waits for the new thread to run, leaves a relay that close() must
        // still end, and that owns the read end. A start that failed for any
        // other reason started nothing.
        try {
            thread_.attr("start")();
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_Exception)) {
                thread_ = py::object();
            } else {
                started_ = true;
            }
            throw;
        }
        started_ = true;
    }

    // Passes on what is left and ends the relay; for a child that has been
    // reaped. Safe to repeat.
    void close() {
        close_write_end();
        if (!thread_) return;
        py::object thread = std::move(thread_);
        thread.attr("join")(kStderrDrainSeconds);
        if (py::truthy(thread.attr("is_alive")())) {
            state_->stop.store(true);
            thread.attr("join")();
        }
    }

    // The first failed read of its input that the child reported, with the
    // URL's secrets masked; complete once the relay has been closed.
    std::optional<std::string> input_error() const {
        std::lock_guard<std::mutex> guard(state_->mutex);
        return state_->input_error;
    }

private:
    struct State {
        explicit State(const std::string &url)
            : masker(
                  [this, url, redactor = native::UrlRedactor(url)](std::string_view line) {
                      std::string masked = native::mask_credentials(redactor.scrub(line));
                      if (auto error = native::ffmpeg_input_error(line, url)) {
                          note_input_error(native::mask_credentials(redactor.scrub(*error)));
                      }
                      return masked;
                  },
                  kMaxStderrLine) {}

        // The first failed read is the cause; what follows comes of it.
        void note_input_error(std::string message) {
            std::lock_guard<std::mutex> guard(mutex);
            if (!input_error) input_error = std::move(message);
        }

        int read_fd = -1;
        std::atomic<bool> stop{false};
        native::LineMasker masker;
        std::mutex mutex;
        std::optional<std::string> input_error;
    };

    void close_write_end() {
        if (write_fd_ >= 0) ::close(write_fd_);
        write_fd_ = -1;
    }

    std::shared_ptr<State> state_;
    int write_fd_ = -1;
    bool started_ = false;
    py::object thread_;
};

py::object define_ffmpeg_stderr(py::module_ module) {
    return py::class_once<FfmpegStderr>(module, "_FfmpegStderr", [](py::class_<FfmpegStderr> &cls) {
        cls.doc() = "The standard error of a task's ffmpeg child, passed on line by line with "
                    "the video URL's secrets masked.";
    });
}

// --------------------------------------------------------------- start-up

void start_child_and_worker(py::object self) {
    py::object logger = self.attr("logger");
    py::object video_url = self.attr("video_url");
    py::object pyav_spec = global("importlib").attr("util").attr("find_spec")("av");
    if (pyav_spec.is_none()) py::raise(PyExc_RuntimeError, "PyAV library is not installed.");
    // Log lines show the URL without its user, password and query.
    py::str shown_url = redacted_url(video_url);
    logger.attr("info")(py::str("Starting auto-annotation task on video from ") + shown_url);
    start_loading_pyav(self, pyav_spec);
    py::object video_metadata = global("get_video_metadata")(video_url, "logger"_a = logger);
    logger.attr("debug")(py::str("Video metadata: ") + py::str(metadata_fields(video_metadata)));
    self.attr("_setup_based_on_video_metadata")(video_metadata);

    native::FfmpegArgs args = ffmpeg_args(self, video_url, video_metadata);
    py::list command = as_list(native::ffmpeg_command(args));
    const std::string url = args.url;
    args.url = exact_utf8(shown_url);
    py::object shlex = global("shlex");
    logger.attr("debug")(py::str("Starting subprocess: ") +
                         py::str(shlex.attr("join")(as_list(native::ffmpeg_command(args)))));
    py::object subprocess = global("subprocess");
    py::object stderr_object = py::cast(std::make_unique<FfmpegStderr>(url));
    auto &ffmpeg_stderr = stderr_object.cast<FfmpegStderr &>();
    // No stdin: a "q" typed at the host's terminal would end the video early.
    py::object ffmpeg = subprocess.attr("Popen")(
        command, "stdin"_a = subprocess.attr("DEVNULL"), "stdout"_a = subprocess.attr("PIPE"),
        "stderr"_a = ffmpeg_stderr.child_end());
    self.attr("ffmpeg") = ffmpeg;
    self.attr("_ffmpeg_stderr") = stderr_object;
    ffmpeg_stderr.start();
    py::object thread = global("threading").attr("Thread")(
        "target"_a = self.attr("_run"), "args"_a = py::make_tuple(ffmpeg.attr("stdout")),
        "daemon"_a = false);
    self.attr("thread") = thread;
    thread.attr("start")();
}

// A start that fails leaves nothing running: the caller keeps no task that
// it could stop, and would retry the item with a new one.
void undo_failed_start(py::handle self) {
    // Marked first: a later start() makes again what the clean-up stops.
    self.attr("_start_failed") = true;
    py::object ffmpeg = self.attr("ffmpeg");
    if (!ffmpeg.is_none() && ffmpeg.attr("poll")().is_none()) {
        ffmpeg.attr("kill")();
        ffmpeg.attr("communicate")();
    }
    close_ffmpeg_stderr(self);
    join_pyav_loader(self);
    self.attr("_cleanup")("wait"_a = true);
}

py::object start(py::object self) {
    if (!self.attr("ffmpeg").is_none()) {
        py::raise(PyExc_RuntimeError, "Auto-annotation task was already started.");
    }
    if (py::truthy(self.attr("_start_failed"))) {
        renew_after_failed_start(self);
        self.attr("_start_failed") = false;
    }
    try {
        start_child_and_worker(self);
    } catch (py::error_already_set &) {
        undo_failed_start(self);
        throw;
    } catch (std::exception &) {
        undo_failed_start(self);
        throw;
    }
    track_running_task(self);
    py::object resources = global("resources_pb2");
    py::object status = global("status_pb2").attr("Status")(
        "code"_a = global("status_code_pb2").attr("SUCCESS"),
        "description"_a = "Auto-annotation task started.");
    return resources.attr("RunnerItemOutput")(
        "multi_output_response"_a = resources.attr("MultiOutputResponse")("status"_a = status));
}

}  // namespace

void close_ffmpeg_stderr(py::handle self) {
    py::object relay = self.attr("_ffmpeg_stderr");
    if (!relay.is_none()) relay.cast<FfmpegStderr &>().close();
}

std::optional<std::string> ffmpeg_input_error(py::handle self) {
    py::object relay = self.attr("_ffmpeg_stderr");
    if (relay.is_none()) return std::nullopt;
    auto &ffmpeg_stderr = relay.cast<FfmpegStderr &>();
    ffmpeg_stderr.close();
    return ffmpeg_stderr.input_error();
}

void check_input_read_whole(py::handle self, const FramesTaken &frames) {
    const std::optional<std::string> error = ffmpeg_input_error(self);
    if (!error) return;
    const auto seconds = [](py::handle time) {
        return time.is_none() ? 0.0 : time.attr("total_seconds")().cast<double>();
    };
    native::FramesRead read;
    read.count = frames.count;
    read.last_seconds = seconds(frames.last_time);
    read.previous_seconds = seconds(frames.previous_time);
    const native::VideoExtent video = video_extent(self);
    const double sample_seconds = self.attr("sample_ms").cast<double>() / 1000.0;
    // ffmpeg reads the other streams' packets too: a cut after the video's
    // last one fails the read, yet the model saw every frame. A livestream,
    // or a file whose probe gave no duration, has no known end: its failed
    // read is always a failure.
    if (native::read_to_video_end(video, read, sample_seconds)) {
        self.attr("logger").attr("debug")(
            py::str("ffmpeg's read failed after the last video frame: ") + py::str(*error));
        return;
    }
    py::raise(PyExc_RuntimeError, "ffmpeg stopped reading the video" +
                                      native::read_stop_position(video, read) + ": " + *error);
}

void define_child_methods(py::PyClass &cls) {
    define_ffmpeg_stderr(py::loaded_module(kModule));
    cls.def("start", &start, "Starts the auto-annotation task in a separate thread.")
        .def("_setup_based_on_video_metadata", &setup_based_on_video_metadata, "video_metadata"_a);
}

}  // namespace vantorel::auto_annotation_task
