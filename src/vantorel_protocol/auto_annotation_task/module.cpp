// vantorel_protocol.auto_annotation_task: the auto-annotation task (a video
// read through an ffmpeg child, each kept frame predicted by the runner's
// model, the results uploaded as annotations) and its module functions.
//
// The settings are read from the environment once, when the module loads;
// every task of the process shares them. The class is split by concern:
// construction and stopping (task.cpp), the start and the ffmpeg child
// (ffmpeg_child.cpp), PyAV and the frames (frames.cpp), the worker thread
// (worker.cpp), predictions and annotations (annotations.cpp) and notices
// and uploads (upload.cpp), with their pure logic in src/native/. The folder
// of the same name under utils/ holds the utilities a task is built from
// (its log adapters, the frame-drop controller, the concept filter, the
// metrics), each a module of its own under
// vantorel_protocol.utils.auto_annotation_task.
#include "native/time_of_day_text.hpp"
#include "native/url_redact.hpp"
#include "vantorel_protocol/auto_annotation_task/internal.hpp"
#include "vantorel_protocol/modules.hpp"
#include "vantorel_protocol/py/env.hpp"
#include "vantorel_protocol/py/errors.hpp"
#include "vantorel_protocol/py/names.hpp"
#include "vantorel_protocol/py/imports.hpp"
#include "vantorel_protocol/py/forked_child.hpp"
#include "vantorel_protocol/py/text.hpp"

#include <string>

namespace vantorel::auto_annotation_task {

namespace {

using namespace pybind11::literals;

constexpr const char *kTaskPrefix = "task-";

py::str extract_task_id_from_runner_item_id(const py::str &item_id) {
    const std::string text = py::to_utf8(item_id);
    const std::string prefix = kTaskPrefix;
    if (text.compare(0, prefix.size(), prefix) != 0) {
        py::raise(PyExc_ValueError, "item_id for auto annotation task must start with 'task-'.");
    }
    const std::string rest = text.substr(prefix.size());
    const std::string task_id = rest.substr(0, rest.find('-'));
    if (task_id.empty()) {
        py::raise(PyExc_ValueError, py::str("Invalid format for auto annotation task item id '") +
                                        item_id + py::str("'; missing task ID."));
    }
    return py::from_utf8(task_id);
}

py::str format_time_of_day(py::handle tod) {
    return native::time_of_day_text(
        tod.attr("hours").cast<std::int64_t>(), tod.attr("minutes").cast<std::int64_t>(),
        tod.attr("seconds").cast<std::int64_t>(), tod.attr("nanos").cast<std::int64_t>());
}

// An unset variable gives `fallback` itself; a set one, even to an empty
// text, is split as a POSIX shell would split it (no expansion, no comments).
py::object args_from_env(py::str name, py::object fallback) {
    return py::env_setting(name, std::move(fallback), [](py::handle text) {
        return py::python_imports().shlex_split(text);
    });
}

// Reads the numeric settings in their table order: an unset variable takes
// the default, a set one must convert (an empty text does not). A value that
// does not convert, or does not make a time span (nan, inf), fails the load
// naming the setting and the value.
void read_settings(py::module_ &m) {
    py::object as_int = py::python_imports().builtins_int;
    py::object as_float = py::python_imports().builtins_float;
    py::object timedelta = m.attr("timedelta");
    auto number = [&](const char *env, py::handle convert, py::object fallback) {
        return py::env_setting(env, std::move(fallback),
                               [&](py::handle text) { return convert(text); });
    };
    auto span = [&](const char *env, py::handle convert, py::object fallback) {
        py::object text = py::env_text(env);
        if (text.is_none()) return timedelta("seconds"_a = fallback);
        return py::convert_setting(env, text, [&](py::handle text) {
            return timedelta("seconds"_a = convert(text));
        });
    };
    // A zero or negative interval would make the time-of-day refresher or the
    // activation wait spin without pause, so it is refused, naming the setting.
    auto positive_span = [&](const char *env, py::object fallback) {
        py::object value = span(env, as_float, std::move(fallback));
        if (value.attr("total_seconds")().cast<double>() <= 0.0) {
            py::raise(PyExc_ValueError,
                      std::string(env) + " must be a positive number of seconds, got " +
                          py::to_utf8(py::repr(py::env_text(env))));
        }
        return value;
    };
    m.attr("ANNOTATIONS_UPLOAD_BATCH_SIZE") =
        number("VANTOREL_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE", as_int, py::int_(128));
    m.attr("ANNOTATIONS_UPLOAD_BATCH_INTERVAL") =
        span("VANTOREL_TASK_ANNOTATIONS_UPLOAD_BATCH_INTERVAL_SECONDS", as_float, py::float_(1.0));
    m.attr("ANNOTATIONS_UPLOAD_QUEUE_SIZE") =
        number("VANTOREL_TASK_ANNOTATIONS_UPLOAD_QUEUE_SIZE", as_int, py::int_(500));
    m.attr("FRAME_DELAY_SYNC_INTERVAL") =
        span("VANTOREL_TASK_FRAME_DELAY_SYNC_INTERVAL_SECONDS", as_float, py::float_(60.0));
    m.attr("FRAME_DELAY_SKIP") = span("VANTOREL_TASK_FRAME_DELAY_SKIP_SECONDS", as_int, py::int_(30));
    m.attr("FRAME_DELAY_STOP") =
        span("VANTOREL_TASK_FRAME_DELAY_STOP_SECONDS", as_int, py::int_(300));
    m.attr("FRAME_DROP_CHANCE_UPDATE_INTERVAL") = span(
        "VANTOREL_TASK_FRAME_DROP_CHANCE_UPDATE_INTERVAL_SECONDS", as_float, py::float_(5.0));
    m.attr("METRICS_UPLOAD_INTERVAL") =
        span("VANTOREL_TASK_METRICS_UPLOAD_INTERVAL_SECONDS", as_float, py::float_(5.0));
    m.attr("TIME_OF_DAY_REFRESH_INTERVAL") =
        positive_span("VANTOREL_TASK_TIME_OF_DAY_REFRESH_INTERVAL_SECONDS", py::float_(5.0));
    m.attr("TIME_OF_DAY_INACTIVE_WAIT_INTERVAL") =
        positive_span("VANTOREL_TASK_TIME_OF_DAY_INACTIVE_WAIT_INTERVAL_SECONDS", py::float_(5.0));
    m.attr("TIME_OF_DAY_INACTIVE_MAX_WAIT") = span(
        "VANTOREL_TASK_TIME_OF_DAY_INACTIVE_MAX_WAIT_SECONDS", as_float, py::float_(600.0));

    py::object from_env = m.attr("_args_from_env");
    m.attr("FFMPEG_GLOBAL_ARGS") =
        from_env("VANTOREL_FFMPEG_GLOBAL_ARGS", py::list(py::make_tuple("-loglevel", "warning")));
    m.attr("FFMPEG_INPUT_ARGS") = from_env("VANTOREL_FFMPEG_INPUT_ARGS", py::list());
    m.attr("FFMPEG_OUTPUT_ARGS") =
        from_env("VANTOREL_FFMPEG_OUTPUT_ARGS", py::list(py::make_tuple("-write_index", "0")));
}

}  // namespace

py::object global(const char *name) { return py::module_attr(kModule, name); }

py::object filter_class(const char *name) {
    return py::module_attr("vantorel_protocol.utils.auto_annotation_task.concept_filter", name);
}

py::object metrics_class(const char *name) {
    return py::module_attr("vantorel_protocol.utils.auto_annotation_task.metrics", name);
}

py::str redacted_url(py::handle url) {
    return py::from_utf8(native::UrlRedactor(py::to_utf8(url)).redacted());
}

}  // namespace vantorel::auto_annotation_task

namespace vantorel::modules {

void exec_auto_annotation_task(py::module_ &m) {
    namespace task = auto_annotation_task;
    using namespace pybind11::literals;
    py::import_as(m, "threading", "threading");
    py::import_as(m, "subprocess", "subprocess");
    py::import_as(m, "shlex", "shlex");
    py::import_as(m, "random", "random");
    py::import_as(m, "time", "time");
    py::module_::import("importlib.util");
    py::import_as(m, "importlib", "importlib");
    py::from_import(m, "datetime", {"timedelta"});
    py::from_import(m, "vantorel.client.input", {"Inputs"});
    py::from_import(m, "vantorel_grpc.grpc.api", {"resources_pb2", "service_pb2"});
    py::from_import(m, "vantorel_grpc.grpc.api.status", {"status_code_pb2", "status_pb2"});
    py::from_import(m, "vantorel_grpc.grpc.api.utils", {"time_pb2"});
    py::from_import(m, "vantorel_protocol.utils.thread_pool_executor_limited_deque",
                    {"QueueFullBehavior", "ThreadPoolExecutorLimitedDeque"});
    py::from_import(m, "vantorel_protocol.utils.batcher", {"Batcher"});
    py::from_import(m, "vantorel_protocol.utils.watchdog", {"Watchdog"});
    py::from_import(m, "vantorel_protocol.utils.video_metadata", {"get_video_metadata"});
    py::from_import(m, "vantorel_protocol.utils.auto_annotation_task.frame_drop_chance",
                    {"FrameDropChanceController"});
    py::from_import(m, "vantorel_protocol.utils.auto_annotation_task.logger",
                    {"FrameLogger", "Logger"});
    // The filter and metrics classes are looked up in their modules when a
    // task is built; loading the modules here keeps the package's load order.
    py::module_::import("vantorel_protocol.utils.auto_annotation_task.concept_filter");
    py::module_::import("vantorel_protocol.utils.auto_annotation_task.metrics");

    m.def("_args_from_env", &task::args_from_env, "name"_a, "default"_a);
    task::read_settings(m);
    // How long a stop waits for the queued uploads, from the end of the
    // worker's last model call, before it gives them up.
    m.attr("_STOP_UPLOAD_DRAIN_TIMEOUT") = m.attr("timedelta")("seconds"_a = 5);
    m.def("extract_task_id_from_runner_item_id", &task::extract_task_id_from_runner_item_id,
          "item_id"_a,
          R"(Return the task id of an auto-annotation item id ("task-<id>" or "task-<id>-<rest>").

Raises ValueError for an id that does not begin "task-" or whose task id is empty.)");
    m.def("_format_time_of_day", &task::format_time_of_day, "tod"_a);

    py::dict ns;
    ns["__doc__"] = R"(One auto-annotation request, from its video to uploaded annotations.

Reads the video through an ffmpeg child, predicts its frames through the
runner and uploads the results as annotations.

AutoAnnotationTask(item_id, request, runner, **kwargs): item_id is the id
of the work item that carried the request ("task-<task id>", optionally
followed by "-" and more), request its AutoAnnotationRequest, runner the
BaseRunner whose logger and model the task uses; any further keyword
(the runner passes base_url) goes to the platform input client, Inputs.
The runner builds and starts its tasks itself.

Construction checks the request and raises ValueError for a malformed
or mismatched item id, not exactly one input, an empty video URL, user,
app, input or model version id, no task concept, or a concept's
time-of-day window outside the day; NotImplementedError for an input
source other than INPUT or a concept's data types or status code that
are not supported. It starts no ffmpeg child and sends nothing to the
platform; start() begins the work.)";
    py::PyClass cls(m, "AutoAnnotationTask",
                    py::make_tuple(py::python_imports().builtins_object), ns);
    task::define_task_methods(cls);
    task::define_child_methods(cls);
    task::define_frame_methods(cls);
    task::define_worker_methods(cls);
    task::define_annotation_methods(cls);
    task::define_upload_methods(cls);
    task::register_exit_hook();
}

}  // namespace vantorel::modules
