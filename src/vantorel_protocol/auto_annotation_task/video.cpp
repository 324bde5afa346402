// AutoAnnotationTask: probing the video, the ffmpeg child that turns it into
// a stream of JPEG frames, and the frame reader that paces a livestream
// against real time.
//
// The child reads nothing from the runner's standard input, and its standard
// error reaches the runner's only through a thread of the task that masks
// the URL's secrets in every line: ffmpeg quotes its input URL whole.
//
// The reader is a C++ iterator: per packet it reads the monotonic clock (for
// a livestream), the drop chance, and copies the packet's bytes once; the lag
// arithmetic is exact integer microseconds (native::FramePacer).
#include "native/credential_mask.hpp"
#include "native/ffmpeg_command.hpp"
#include "native/frame_pacing.hpp"
#include "native/line_relay.hpp"
#include "native/timedelta_text.hpp"
#include "native/url_redact.hpp"
#include "vantorel_protocol/auto_annotation_task/internal.hpp"
#include "vantorel_protocol/py/datetime.hpp"
#include "vantorel_protocol/py/errors.hpp"
#include "vantorel_protocol/py/gil.hpp"
#include "vantorel_protocol/py/names.hpp"
#include "vantorel_protocol/py/threads.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantorel::auto_annotation_task {

namespace {

using namespace pybind11::literals;

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;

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

// ------------------------------------------------------ the child's stderr

// Longest line passed on whole; ffmpeg's own lines are far shorter.
constexpr std::size_t kMaxStderrLine = 64 * 1024;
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
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            PyErr_SetFromErrno(PyExc_OSError);
            throw py::error_already_set();
        }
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
        py::object thread = py::make_thread("ffmpeg-stderr", false, [state] {
            py::without_gil([&] {
                native::relay_lines(state->read_fd, STDERR_FILENO, state->masker, state->stop,
                                    kStderrSlice);
                ::close(state->read_fd);
            });
        });
        thread.attr("start")();
        thread_ = std::move(thread);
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

private:
    struct State {
        explicit State(const std::string &url)
            : masker(
                  [redactor = native::UrlRedactor(url)](std::string_view line) {
                      return native::mask_credentials(redactor.scrub(line));
                  },
                  kMaxStderrLine) {}
        int read_fd = -1;
        std::atomic<bool> stop{false};
        native::LineMasker masker;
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

// Links the extension modules directly in `directories` (PyAV's package)
// and, through them, FFmpeg's libraries, without the GIL: a couple of
// hundred milliseconds that an import spends in the dynamic linker holding
// the GIL. The objects stay loaded, as an import keeps them anyway, and the
// import that follows finds them linked. A file that does not load is left
// to that import to report.
void preload_extensions(const std::vector<std::string> &directories,
                        const std::vector<std::string> &suffixes, int flags) {
    namespace fs = std::filesystem;
    for (const auto &directory : directories) {
        std::error_code error;
        for (fs::directory_iterator it(directory, error), end; !error && it != end;
             it.increment(error)) {
            const std::string name = it->path().filename().string();
            for (const auto &suffix : suffixes) {
                if (name.size() <= suffix.size() ||
                    name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
                    continue;
                }
                if (void *handle = ::dlopen(it->path().c_str(), flags | RTLD_NODELETE)) {
                    ::dlclose(handle);
                }
                break;
            }
        }
    }
}

// Loads PyAV's native part on a thread of its own while ffprobe runs, off
// the way to the first frame. The GIL stays free for the probe's thread; the
// worker joins this thread and then imports PyAV itself, the rest of the
// import overlapping ffmpeg's own start-up.
void start_loading_pyav(py::handle self, py::handle spec) {
    py::object sys = py::python_imports().sys_module;
    py::object locations = spec.attr("submodule_search_locations");
    if (sys.attr("modules").contains("av") || locations.is_none()) return;
    std::vector<std::string> directories;
    py::object fsencode = py::python_imports().os_module.attr("fsencode");
    for (py::handle location : locations) {
        directories.push_back(fsencode(location).cast<std::string>());
    }
    std::vector<std::string> suffixes;
    for (py::handle suffix :
         py::module_::import("importlib.machinery").attr("EXTENSION_SUFFIXES")) {
        suffixes.push_back(suffix.cast<std::string>());
    }
    const int flags = sys.attr("getdlopenflags")().cast<int>();
    self.attr("_pyav_loader") = py::start_thread("pyav-load", false, [directories, suffixes, flags] {
        py::without_gil([&] { preload_extensions(directories, suffixes, flags); });
    });
}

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

// ------------------------------------------------------------ frame reader

struct Names {
    py::str size = py::interned("size");
    py::str pts = py::interned("pts");
    py::str time_base = py::interned("time_base");
    py::str numerator = py::interned("numerator");
    py::str denominator = py::interned("denominator");
    py::str get = py::interned("get");
    py::str drop = py::interned("drop");
    py::str skip = py::interned("skip");
    py::str process = py::interned("process");
};

const Names &names() { return py::names_of<Names>(); }

std::int64_t span_micros(py::handle span) {
    if (!PyDelta_Check(span.ptr())) {
        py::raise(PyExc_TypeError, "a frame-delay setting must be a timedelta");
    }
    return PyDateTime_DELTA_GET_DAYS(span.ptr()) * kMicrosPerDay +
           std::int64_t{PyDateTime_DELTA_GET_SECONDS(span.ptr())} * kMicrosPerSecond +
           PyDateTime_DELTA_GET_MICROSECONDS(span.ptr());
}

py::object span_from_micros(std::int64_t micros) {
    auto span = py::reinterpret_steal<py::object>(PyDelta_FromDSU(
        static_cast<int>(micros / kMicrosPerDay), static_cast<int>(micros % kMicrosPerDay / kMicrosPerSecond),
        static_cast<int>(micros % kMicrosPerSecond)));
    if (!span) throw py::error_already_set();
    return span;
}

std::string span_text(py::handle span) {
    return native::timedelta_text(PyDateTime_DELTA_GET_DAYS(span.ptr()),
                                  PyDateTime_DELTA_GET_SECONDS(span.ptr()),
                                  PyDateTime_DELTA_GET_MICROSECONDS(span.ptr()));
}

class FrameReader {
public:
    FrameReader(py::object task, py::object container)
        : task_(std::move(task)),
          packets_(py::iter(container.attr("demux")())),
          livestream_(py::truthy(task_.attr("_is_livestream"))),
          controller_(task_.attr("frame_drop_chance_controller")),
          frame_logger_(task_.attr("frame_logger")),
          timedelta_(global("timedelta")),
          zero_delay_(timedelta_()),
          empty_(py::bytes("")) {
        if (livestream_) {
            pacer_.emplace(native::PacingLimits{span_micros(global("FRAME_DELAY_SYNC_INTERVAL")),
                                                span_micros(global("FRAME_DELAY_SKIP")),
                                                span_micros(global("FRAME_DELAY_STOP"))});
            random_ = global("random").attr("random");
            monotonic_ = global("time").attr("monotonic");
        }
    }

    py::object next() {
        if (ended_) throw py::stop_iteration();
        try {
            return read();
        } catch (...) {
            py::rethrow_forced_unwind();
            ended_ = true;
            throw;
        }
    }

private:
    py::object read() {
        const Names &n = names();
        for (;;) {
            auto packet = py::reinterpret_steal<py::object>(PyIter_Next(packets_.ptr()));
            if (!packet) {
                if (PyErr_Occurred()) throw py::error_already_set();
                throw py::stop_iteration();
            }
            if (packet.attr(n.size).cast<py::ssize_t>() == 0) continue;
            std::int64_t packet_micros = 0;
            if (livestream_) {
                const double now = monotonic_().cast<double>();
                packet_micros = static_cast<std::int64_t>(std::nearbyint(now * kMicrosPerSecond));
            }
            py::object frame_time = frame_time_of(packet);
            const double chance =
                controller_.is_none() ? 0.0 : controller_.attr(n.get)().cast<double>();
            if (livestream_ && chance > 0.0 && random_().cast<double>() < chance) {
                frame_logger_.attr(n.drop)(frame_time, chance);
                continue;
            }
            if (!livestream_) {
                frame_logger_.attr(n.process)(frame_time, zero_delay_, chance);
                return py::make_tuple(frame_time, packet_bytes(packet));
            }
            const auto verdict = pacer_->pace(packet_micros, span_micros(frame_time));
            py::object delay = span_from_micros(pacer_->delay_us());
            switch (verdict) {
            case native::PacingVerdict::kStop:
                stop_task(frame_time, delay);
                throw py::stop_iteration();
            case native::PacingVerdict::kSkip:
                frame_logger_.attr(n.skip)(frame_time, delay, chance);
                return py::make_tuple(frame_time, empty_);
            case native::PacingVerdict::kProcess:
                frame_logger_.attr(n.process)(frame_time, delay, chance);
                return py::make_tuple(frame_time, packet_bytes(packet));
            }
        }
    }

    // pts × time_base in seconds, as a time span. Integer time stamps take
    // the exact native path; anything else (a missing pts included, which
    // fails here) goes through the interpreter's own arithmetic.
    py::object frame_time_of(py::handle packet) {
        const Names &n = names();
        py::object pts = packet.attr(n.pts);
        py::object time_base = packet.attr(n.time_base);
        std::optional<double> seconds;
        if (PyLong_CheckExact(pts.ptr()) && !time_base.is_none()) {
            py::object num = time_base.attr(n.numerator);
            py::object den = time_base.attr(n.denominator);
            int overflow = 0;
            const long long p = PyLong_AsLongLongAndOverflow(pts.ptr(), &overflow);
            if (overflow == 0 && PyLong_CheckExact(num.ptr()) && PyLong_CheckExact(den.ptr())) {
                const long long d = den.cast<long long>();
                if (d != 0) seconds = native::frame_seconds(p, num.cast<long long>(), d);
            }
        }
        if (!seconds) seconds = py::float_(pts * time_base).cast<double>();
        return timedelta_(0, *seconds);
    }

    static py::object packet_bytes(py::handle packet) {
        auto data = py::reinterpret_steal<py::object>(PyBytes_FromObject(packet.ptr()));
        if (!data) throw py::error_already_set();
        return data;
    }

    void stop_task(py::handle frame_time, py::handle delay) {
        ended_ = true;
        py::str message = py::str("stopping auto-annotation task ") +
                          py::str(task_.attr("task_id")) +
                          py::str(" due to excessive delay of ") + py::str(span_text(delay));
        task_.attr("logger").attr("error")(message, "frame_time"_a = frame_time);
        task_.attr("stop")("wait"_a = false);
    }

    py::object task_;
    py::object packets_;
    bool livestream_;
    py::object controller_;
    py::object frame_logger_;
    py::object timedelta_;
    py::object zero_delay_;
    py::object empty_;
    py::object random_;
    py::object monotonic_;
    std::optional<native::FramePacer> pacer_;
    bool ended_ = false;
};

py::object define_frame_reader(py::module_ module) {
    return py::class_once<FrameReader>(module, "_FrameReader", [](py::class_<FrameReader> &cls) {
        cls.doc() = "The frames of one task's video: (frame time, JPEG bytes) pairs, with empty "
                    "bytes for a livestream frame skipped for lag.";
        cls.def("__iter__", [](py::object self) { return self; })
            .def("__next__", &FrameReader::next);
    });
}

}  // namespace

void close_ffmpeg_stderr(py::handle self) {
    py::object relay = self.attr("_ffmpeg_stderr");
    if (!relay.is_none()) relay.cast<FfmpegStderr &>().close();
}

void join_pyav_loader(py::handle self) {
    py::object loader = self.attr("_pyav_loader");
    if (loader.is_none()) return;
    loader.attr("join")();
    self.attr("_pyav_loader") = py::none();
}

void define_video_methods(py::PyClass &cls) {
    py::import_datetime_api();
    py::module_ module = py::loaded_module(kModule);
    define_frame_reader(module);
    define_ffmpeg_stderr(module);
    cls.def("start", &start, "Starts the auto-annotation task in a separate thread.")
        .def("_setup_based_on_video_metadata", &setup_based_on_video_metadata, "video_metadata"_a)
        .def(
            "_read_frames",
            [](py::object self, py::object container) {
                return py::cast(FrameReader(std::move(self), std::move(container)));
            },
            "container"_a);
}

}  // namespace vantorel::auto_annotation_task
