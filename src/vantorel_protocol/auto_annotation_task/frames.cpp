// AutoAnnotationTask: the loading of PyAV, and the frame reader that turns
// the ffmpeg child's output into frames and paces a livestream against real
// time.
//
// The reader is a C++ iterator: per packet it reads the monotonic clock (for
// a livestream), the drop chance, and copies the packet's bytes once; the lag
// arithmetic is exact integer microseconds (native::FramePacer).
#include "native/frame_pacing.hpp"
#include "native/timedelta_text.hpp"
#include "vantorel_protocol/auto_annotation_task/internal.hpp"
#include "vantorel_protocol/py/datetime.hpp"
#include "vantorel_protocol/py/errors.hpp"
#include "vantorel_protocol/py/gil.hpp"
#include "vantorel_protocol/py/iteration.hpp"
#include "vantorel_protocol/py/names.hpp"
#include "vantorel_protocol/py/native_iterator.hpp"
#include "vantorel_protocol/py/threads.hpp"

#include <dlfcn.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vantorel::auto_annotation_task {

namespace {

using namespace pybind11::literals;

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;

// ------------------------------------------------------------ PyAV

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

// The frames of one task's video: (frame time, JPEG bytes) pairs, with empty
// bytes for a livestream frame skipped for lag.
class FrameReader {
public:
    FrameReader(py::object task, py::object container)
        : task_(std::move(task)),
          packets_(py::iter(container.attr("demux")())),
          livestream_(py::truthy(task_.attr("_is_livestream"))),
          controller_(task_.attr("frame_drop_chance_controller")),
          frame_logger_(task_.attr("frame_logger")),
          stopped_(task_.attr("_stop").attr("is_set")),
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

    // The frame logger, the drop chance and the task's stop may be the
    // host's own: as a native iterator, their StopIteration is an error.
    py::object next() {
        if (ended_) throw py::stop_iteration();
        return read();
    }

private:
    py::object read() {
        const Names &n = names();
        for (;;) {
            auto next = py::try_next(packets_);
            if (!next) throw py::stop_iteration();
            py::object packet = std::move(*next);
            if (packet.attr(n.size).cast<py::ssize_t>() == 0) continue;
            // A stopped task hands the model no further frame, however many
            // the pipe and the demuxer still hold. Checked here, before the
            // frame is counted, and not by the worker once it has the frame:
            // a frame counted processed is one that the model sees.
            if (py::truthy(stopped_())) {
                ended_ = true;
                throw py::stop_iteration();
            }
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
    py::object stopped_;
    py::object timedelta_;
    py::object zero_delay_;
    py::object empty_;
    py::object random_;
    py::object monotonic_;
    std::optional<native::FramePacer> pacer_;
    bool ended_ = false;
};

void define_frame_reader(py::module_ module) {
    py::NativeIterator<FrameReader>::define(module, "_FrameReader",
                                            "vantorel_protocol.auto_annotation_task._FrameReader");
}

}  // namespace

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

void join_pyav_loader(py::handle self) {
    py::object loader = self.attr("_pyav_loader");
    if (loader.is_none()) return;
    loader.attr("join")();
    self.attr("_pyav_loader") = py::none();
}

void define_frame_methods(py::PyClass &cls) {
    py::import_datetime_api();
    define_frame_reader(py::loaded_module(kModule));
    cls.def(
        "_read_frames",
        [](py::object self, py::object container) {
            return py::NativeIterator<FrameReader>::make(std::move(self), std::move(container));
        },
        "container"_a);
}

}  // namespace vantorel::auto_annotation_task
