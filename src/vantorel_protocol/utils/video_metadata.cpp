// vantorel_protocol.utils.video_metadata: the ffprobe run that tells an
// auto-annotation task which video stream to read and whether its input is a
// livestream.
//
// The child runs through the interpreter's subprocess module, so its waits
// release the GIL and let signal handlers run like any Python wait. The JSON
// and the numbers in it keep the interpreter's semantics (json.loads, int(),
// float()), errors included.
#include "native/log_cut.hpp"
#include "native/url_redact.hpp"
#include "native/video_end.hpp"
#include "vantorel_protocol/modules.hpp"
#include "vantorel_protocol/py/classes.hpp"
#include "vantorel_protocol/py/imports.hpp"
#include "vantorel_protocol/py/text.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vantorel::utils {

namespace {

using namespace pybind11::literals;

constexpr const char *kModule = "vantorel_protocol.utils.video_metadata";

// The duration that marks a livestream.
constexpr double kLivestreamDuration = -1.0;

struct VideoMetadata {
    std::int64_t highest_resolution_stream_index = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    double duration_seconds = 0.0;
    py::object logger;  // receives the setters' warnings
    // The chosen stream's own extent, on the input's clock; 0 where ffprobe
    // gave none. The container's duration spans every stream, and a video
    // whose audio outlasts it ends well before the container does.
    double stream_start_seconds = 0.0;
    double stream_duration_seconds = 0.0;
    std::int64_t stream_frame_count = 0;
};

// A name of this module, looked up when it is used: its settings and its
// imports can be patched by tests.
py::object global(const char *name) { return py::module_attr(kModule, name); }

py::object checked(PyObject *result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// The result of an interpreter conversion, or None when it raises an
// Exception (KeyboardInterrupt and SystemExit pass through).
template <class Convert>
py::object or_none(Convert convert) {
    try {
        return convert();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

py::object to_int(py::handle value) {
    return or_none([&] { return checked(PyNumber_Long(value.ptr())); });
}

py::object to_float(py::handle value) {
    return or_none([&] { return checked(PyNumber_Float(value.ptr())); });
}

// A converted integer that fits the field; a value beyond 64 bits is as
// unusable as a malformed one.
std::optional<std::int64_t> as_int64(py::handle value) {
    if (value.is_none()) return std::nullopt;
    int overflow = 0;
    const long long result = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0) return std::nullopt;
    if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
    return result;
}

// `prefix` followed by the text form of `value`, built by the interpreter so
// that any text (a stray surrogate from the JSON included) can be logged.
py::object message(const char *prefix, py::handle value) {
    return py::str(prefix) + py::str(value);
}

void warn_invalid(const VideoMetadata &self, const char *prefix, py::handle value) {
    self.logger.attr("warning")(message(prefix, value));
}

void set_highest_resolution_stream_index(VideoMetadata &self, py::object value) {
    const auto index = as_int64(to_int(value));
    if (index && *index >= 0) {
        self.highest_resolution_stream_index = *index;
    } else {
        warn_invalid(self, "Invalid stream index value: ", value);
    }
}

void set_width(VideoMetadata &self, py::object value) {
    const auto width = as_int64(to_int(value));
    if (width && *width > 0) {
        self.width = *width;
    } else {
        warn_invalid(self, "Invalid width value: ", value);
    }
}

void set_height(VideoMetadata &self, py::object value) {
    const auto height = as_int64(to_int(value));
    if (height && *height > 0) {
        self.height = *height;
    } else {
        warn_invalid(self, "Invalid height value: ", value);
    }
}

// The text of a stream's DURATION tag: the tag itself, or else the first one
// written with a language ("DURATION-eng", as files whose tags carry their
// track's language have it); None when it has neither.
py::object duration_tag(py::handle stream) {
    py::object tags = stream.attr("get")("tags");
    if (!PyDict_Check(tags.ptr())) return py::none();
    py::object found = py::none();
    for (auto item : py::reinterpret_borrow<py::dict>(tags)) {
        if (!PyUnicode_Check(item.first.ptr()) || !PyUnicode_Check(item.second.ptr())) continue;
        const std::string key = py::to_utf8_lossless(item.first);
        if (!native::is_duration_tag(key)) continue;
        if (key.size() == std::string_view("DURATION").size()) {
            return py::reinterpret_borrow<py::object>(item.second);
        }
        if (found.is_none()) found = py::reinterpret_borrow<py::object>(item.second);
    }
    return found;
}

// The extent of the stream just chosen. A value that is missing or makes no
// sense leaves that part unknown, without a warning: it is only a hint.
void set_stream_extent(py::handle result, py::handle stream) {
    const auto seconds = [&](const char *key) -> std::optional<double> {
        py::object value = to_float(stream.attr("get")(key));
        if (value.is_none()) return std::nullopt;
        const double d = value.cast<double>();
        if (!std::isfinite(d)) return std::nullopt;
        return d;
    };
    const auto start = seconds("start_time");
    auto duration = seconds("duration");
    if (!duration) {
        // Matroska and WebM give no stream duration, but a DURATION tag: the
        // stream's end on the input's clock, from which its start is taken.
        py::object tag = duration_tag(stream);
        if (!tag.is_none()) {
            if (auto end = native::clock_time_seconds(py::to_utf8_lossless(tag))) {
                duration = *end - start.value_or(0.0);
            }
        }
    }
    const auto frames = as_int64(to_int(stream.attr("get")("nb_frames")));
    result.attr("_stream_start_seconds") = start.value_or(0.0);
    result.attr("_stream_duration_seconds") = duration && *duration > 0.0 ? *duration : 0.0;
    result.attr("_stream_frame_count") = frames && *frames > 0 ? *frames : 0;
}

// A container that holds the video stream alone lasts as long as it does:
// its duration stands in for a stream that gave none (flv, nut).
void take_container_extent(py::handle result, py::handle format) {
    if (result.attr("_stream_duration_seconds").cast<double>() > 0.0) return;
    const auto streams = as_int64(to_int(format.attr("get")("nb_streams")));
    if (!streams || *streams != 1) return;
    py::object duration = to_float(format.attr("get")("duration"));
    if (duration.is_none()) return;
    const double d = duration.cast<double>();
    if (std::isfinite(d) && d > 0.0) result.attr("_stream_duration_seconds") = d;
}

void set_duration_seconds(VideoMetadata &self, py::object value) {
    if (value.equal(py::str("N/A"))) {
        self.duration_seconds = kLivestreamDuration;
        return;
    }
    py::object seconds = to_float(value);
    if (!seconds.is_none()) {
        const double d = seconds.cast<double>();
        if (d >= 0.0) {  // NaN fails too
            self.duration_seconds = d;
            return;
        }
    }
    warn_invalid(self, "Invalid duration value: ", value);
}

// Chooses the stream of the highest resolution (the first of equal ones) and
// the duration from ffprobe's JSON. The setters are called through the
// instance, so a subclass sees every value.
py::object from_ffprobe_output(py::object cls, py::object output, py::object logger) {
    py::object result = cls("logger"_a = logger);
    py::object document = global("json").attr("loads")(output);
    const py::int_ zero(0);

    py::object best = py::none();
    for (py::handle stream : document.attr("get")("streams", py::list())) {
        py::object raw_width = stream.attr("get")("width", zero);
        py::object raw_height = stream.attr("get")("height", zero);
        py::object width = to_int(raw_width);
        py::object height = to_int(raw_height);
        if (width.is_none()) width = zero;
        if (height.is_none()) height = zero;
        if (width <= zero || height <= zero) {
            logger.attr("warning")(message("Invalid width and/or height values: ", raw_width) +
                                   py::str(", ") + py::str(raw_height));
            continue;
        }
        py::object resolution = width * height;
        if (best.is_none() || resolution > best) {
            best = resolution;
            result.attr("set_highest_resolution_stream_index")(stream.attr("get")("index", zero));
            result.attr("set_width")(width);
            result.attr("set_height")(height);
            set_stream_extent(result, stream);
        }
    }

    // An input without an end has no duration: ffprobe either writes "N/A"
    // or, as this platform's build does, leaves the field out.
    py::object format = document.attr("get")("format", py::dict());
    result.attr("set_duration_seconds")(format.attr("get")("duration", "N/A"));
    if (!best.is_none()) take_container_extent(result, format);
    return result;
}

// The log copy of one output stream of the probe: decoded with replacement
// (a stray byte must not fail a good probe), the URL's secrets masked when a
// redactor is given, and cut to LOG_BUFFER_LIMIT characters.
py::str output_log_text(py::handle output, const native::UrlRedactor *redactor) {
    if (py::len(output) == 0) return py::str("");
    // Decoding with replacement leaves no surrogates behind.
    auto text = output.attr("decode")("utf-8", "replace").cast<std::string>();
    if (redactor != nullptr) text = redactor->scrub(text);
    const auto limit = global("LOG_BUFFER_LIMIT").cast<Py_ssize_t>();
    return py::from_utf8_lossless(native::cut_for_log(text, limit > 0 ? static_cast<std::size_t>(limit) : 0));
}

constexpr std::array<const char *, 9> kProbeOptions{
    "-hide_banner",
    "-v",
    "warning",
    "-select_streams",
    "v",
    "-show_entries",
    // The streams' own start, length and frame count tell whether a read
    // reached the video's end; the container's duration spans every stream,
    // and is the video's only where it holds no other.
    // The tags are all asked for: a DURATION tag may carry a language.
    "stream=index,width,height,start_time,duration,nb_frames:stream_tags"
    ":format=format_name,duration,nb_streams",
    "-of",
    "json",
};

py::list probe_command(py::handle video_input) {
    py::list command;
    command.append("ffprobe");
    command.append("-i");
    command.append(video_input);
    for (const char *word : kProbeOptions) command.append(word);
    return command;
}

// Drops the lengths of a probe whose figures are not the input's (a bit-rate
// estimate, a reply cut short): a file of unknown length stays a file, and a
// livestream a livestream. Read as the video's length, such a figure would
// make a read that lost frames look whole, or one that got every frame look
// cut.
void forget_lengths(py::handle metadata, py::handle logger) {
    logger.attr("debug")("ffprobe's lengths are not the input's: its length is unknown");
    if (metadata.attr("duration_seconds").cast<double>() > 0.0) {
        metadata.attr("duration_seconds") = 0.0;
    }
    metadata.attr("_stream_duration_seconds") = 0.0;
}

// Kills a child that is being abandoned and reaps it.
void kill_and_reap(py::handle process) {
    process.attr("kill")();
    process.attr("wait")();
}

py::object get_video_metadata(py::str video_input, py::object logger) {
    py::object subprocess = global("subprocess");
    // Only the child sees the URL's user, password and query.
    const native::UrlRedactor redactor(py::to_utf8_lossless(video_input));
    py::object shown_command =
        global("shlex").attr("join")(probe_command(py::from_utf8_lossless(redactor.redacted())));
    logger.attr("debug")(py::str("Starting subprocess: ") + shown_command);

    py::object process = subprocess.attr("Popen")(probe_command(video_input),
                                                  "stdout"_a = subprocess.attr("PIPE"),
                                                  "stderr"_a = subprocess.attr("PIPE"));
    py::object timeout = global("FFPROBE_METADATA_TIMEOUT_SECONDS");
    py::object outputs;
    try {
        outputs = process.attr("communicate")("timeout"_a = timeout);
    } catch (py::error_already_set &e) {
        py::object timeout_expired = subprocess.attr("TimeoutExpired");
        if (!e.matches(timeout_expired)) {
            kill_and_reap(process);
            throw;
        }
        logger.attr("error")("Killing ffprobe process after %s sec timeout", timeout);
        process.attr("kill")();
        // Collects what the child wrote before and after the time-out, and
        // reaps it.
        outputs = process.attr("communicate")();
    }
    py::object stdout_bytes = outputs[py::int_(0)];
    py::object stderr_bytes = outputs[py::int_(1)];

    py::object return_code = process.attr("returncode");
    logger.attr("debug")(message("ffprobe finished with return code ", return_code));
    logger.attr("debug")(py::str("ffprobe stdout: ") + output_log_text(stdout_bytes, &redactor));
    py::str error_text = output_log_text(stderr_bytes, &redactor);
    if (py::len(error_text) != 0) logger.attr("warning")(py::str("ffprobe stderr: ") + error_text);

    if (!return_code.equal(py::int_(0))) {
        throw std::runtime_error("ffprobe failed with non-zero exit code: " +
                                 py::str(return_code).cast<std::string>());
    }
    // The whole output is parsed; only its log copy was cut.
    py::object text = stdout_bytes.attr("decode")("utf-8");
    py::object metadata =
        global("VideoMetadata").attr("from_ffprobe_output")(text, "logger"_a = logger);
    if (native::probe_lengths_unreliable(
            py::to_utf8_lossless(stderr_bytes.attr("decode")("utf-8", "replace")))) {
        forget_lengths(metadata, logger);
    }
    return metadata;
}

}  // namespace

}  // namespace vantorel::utils

namespace vantorel::modules {

void exec_video_metadata(py::module_ &m) {
    using namespace utils;
    py::import_as(m, "json", "json");
    py::import_as(m, "shlex", "shlex");
    py::import_as(m, "subprocess", "subprocess");

    m.attr("FFPROBE_METADATA_TIMEOUT_SECONDS") = 60;
    m.attr("LOG_BUFFER_LIMIT") = 5120;

    m.def("_to_int", &to_int, "value"_a);
    m.def("_to_float", &to_float, "value"_a);

    py::class_once<VideoMetadata>(m, "VideoMetadata", [](py::class_<VideoMetadata> &cls) {
        cls.doc() = R"(What ffprobe tells of a video: its highest-resolution video stream and its length.

Every field starts at 0. The logger (a logging.Logger, or any object with
its debug, warning and error methods) receives the setters' warnings.
VideoMetadata.from_ffprobe_output() fills one from ffprobe's JSON output;
get_video_metadata() runs ffprobe and returns it.

Fields: highest_resolution_stream_index, width and height (pixels) of the
chosen video stream, and duration_seconds: the video's length in seconds,
-1.0 for a livestream, 0.0 when unknown.)";
        cls.def(py::init([](py::object logger) {
                    auto metadata = std::make_unique<VideoMetadata>();
                    metadata->logger = std::move(logger);
                    return metadata;
                }),
                "logger"_a)
            .def_readwrite("highest_resolution_stream_index",
                           &VideoMetadata::highest_resolution_stream_index,
                           "The index, as ffprobe numbers it, of the stream with the most pixels.")
            .def_readwrite("width", &VideoMetadata::width,
                           "The chosen stream's width in pixels.")
            .def_readwrite("height", &VideoMetadata::height,
                           "The chosen stream's height in pixels.")
            .def_readwrite("duration_seconds", &VideoMetadata::duration_seconds,
                           "The video's length in seconds.")
            .def_readwrite("_logger", &VideoMetadata::logger)
            .def_readwrite("_stream_start_seconds", &VideoMetadata::stream_start_seconds)
            .def_readwrite("_stream_duration_seconds", &VideoMetadata::stream_duration_seconds)
            .def_readwrite("_stream_frame_count", &VideoMetadata::stream_frame_count)
            .def("set_highest_resolution_stream_index", &set_highest_resolution_stream_index,
                 "value"_a,
                 R"(Stores value, converted with int(), as the chosen stream's index.

A value below 0, or one that int() refuses, logs a warning through the
logger and keeps the index. Returns None.)")
            .def("set_width", &set_width, "value"_a,
                 R"(Stores value, converted with int(), as the width in pixels.

A value of 0 or less, or one that int() refuses, logs a warning through
the logger and keeps the width. Returns None.)")
            .def("set_height", &set_height, "value"_a,
                 R"(Stores value, converted with int(), as the height in pixels.

A value of 0 or less, or one that int() refuses, logs a warning through
the logger and keeps the height. Returns None.)")
            .def("set_duration_seconds", &set_duration_seconds, "value"_a,
                 R"(Stores value as the video's length in seconds.

"N/A" stores -1.0, a livestream. Any other value is converted with
float() and stored when it is 0 or more; a negative value, NaN, or one
that float() refuses logs a warning through the logger and keeps the
length. Returns None.)");
        py::cpp_function parse(
            &from_ffprobe_output, py::name("from_ffprobe_output"), "cls"_a, "output"_a,
            "logger"_a,
            R"(Returns an instance of this class filled from ffprobe's JSON output (a str).

The instance is made with cls(logger=logger). It takes the video stream of
the highest resolution (the first of equal ones; a stream without a
positive width and height is skipped with a warning) and the container's
duration, -1.0 when it has none (a livestream). Raises ValueError when
output is not JSON.)");
        cls.attr("from_ffprobe_output") = checked(PyClassMethod_New(parse.ptr()));
    });

    m.def(
        "_format_ffprobe_output_log",
        [](py::bytes output) { return output_log_text(output, nullptr); }, "output"_a);

    py::options options;
    options.disable_function_signatures();
    m.def("get_video_metadata", &get_video_metadata, "Extracts video info using ffprobe",
          "video_input"_a, "logger"_a);
}

}  // namespace vantorel::modules
