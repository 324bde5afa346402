// The package's importer: one meta-path finder and loader that serves every
// module of the package from the static table below.
#include "vantorel_protocol/modules.hpp"
#include "vantorel_protocol/py/classes.hpp"
#include "vantorel_protocol/py/errors.hpp"

#include <array>

namespace vantorel::modules {

namespace {

// One entry per module: its dotted name, whether it is a package (importlib then gives it a
// __path__ so its submodules can be found), the function that fills it, and its docstring. The
// array size must match the number of entries. The package's own entry carries no docstring, and
// find_spec declines it.
constexpr std::array<ModuleEntry, 18> kModules{{
    {"vantorel_protocol", true, exec_package, nullptr},
    {"vantorel_protocol.base_runner", false, exec_base_runner,
     "The runner's work loop: BaseRunner and what its hooks and host use with it."},
    {"vantorel_protocol.auto_annotation_task", false, exec_auto_annotation_task,
     "Auto-annotation tasks: a video or livestream read through an ffmpeg child,\n"
     "frame by frame, with the runner's model and the annotations uploaded in batches."},
    {"vantorel_protocol.utils", true, exec_utils,
     "Helpers of the runner and its tasks."},
    {"vantorel_protocol.utils.constants", false, exec_constants,
     "The runner's settings, read from the environment at import, and the\n"
     "exceptions of a streaming call's request side."},
    {"vantorel_protocol.utils.health", false, exec_health,
     "The HTTP health probes (liveness, readiness, startup) and their server."},
    {"vantorel_protocol.utils.grpc_server", false, exec_grpc_server,
     "A gRPC server with the runner's message limits and an optional TLS port."},
    {"vantorel_protocol.utils.buffered_stream", false, exec_buffered_stream,
     "Readers of a wrapped stream: in the caller's thread, or buffered ahead on a\n"
     "thread pool."},
    {"vantorel_protocol.utils.thread_pool_executor_limited_deque", false,
     exec_thread_pool_executor_limited_deque,
     "A thread pool whose queue of pending work is bounded."},
    {"vantorel_protocol.utils.batcher", false, exec_batcher,
     "Collects items into batches, released when full or after an interval."},
    {"vantorel_protocol.utils.watchdog", false, exec_watchdog,
     "A watchdog that calls back when it is not reset in time."},
    {"vantorel_protocol.utils.pid_controller", false, exec_pid_controller,
     "A discrete PID controller."},
    {"vantorel_protocol.utils.video_metadata", false, exec_video_metadata,
     "What ffprobe tells of a video or livestream: its largest video stream and its length."},
    // A sub-package without an init module of its own: nothing to define.
    {"vantorel_protocol.utils.auto_annotation_task", true, exec_auto_annotation_utils,
     "Helpers of the auto-annotation task."},
    {"vantorel_protocol.utils.auto_annotation_task.frame_drop_chance", false,
     exec_frame_drop_chance,
     "The chance that a task drops a frame to keep up with its input."},
    {"vantorel_protocol.utils.auto_annotation_task.logger", false, exec_task_logger,
     "A task's log records, and the summary of its frames."},
    {"vantorel_protocol.utils.auto_annotation_task.concept_filter", false, exec_concept_filter,
     "Which concepts a task keeps, and when it is active by time of day."},
    {"vantorel_protocol.utils.auto_annotation_task.metrics", false, exec_metrics,
     "A task's metrics, collected from its frames and uploaded to the platform."},
}};

// The finder and loader in one object (importlib's protocol: find_spec,
// create_module, exec_module). The package itself is created by the
// extension's entry point, so the finder serves only its submodules.
struct Importer {};

// Returns None for a name outside the table, and for the package itself, so the other finders on
// sys.meta_path get their turn. Otherwise it returns a spec whose loader is this same importer
// object.
py::object find_spec(py::object self, const std::string &fullname) {
    const ModuleEntry *entry = find_module(fullname);
    if (entry == nullptr || entry->exec == exec_package) return py::none();
    auto machinery = py::module_::import("importlib.machinery");
    return machinery.attr("ModuleSpec")(fullname, self,
                                        py::arg("is_package") = entry->is_package);
}

// Looks the module up again by its __name__, since a spec can reach this loader without passing
// through find_spec. The docstring is set before the exec function runs, and adopt_functions runs
// only once the exec function has filled the module.
void exec_module(py::module_ module) {
    auto name = module.attr("__name__").cast<std::string>();
    const ModuleEntry *entry = find_module(name);
    if (entry == nullptr) {
        py::raise(PyExc_ImportError, "no module named '" + name + "' in vantorel_protocol");
    }
    if (entry->doc != nullptr) module.doc() = entry->doc;
    entry->exec(module);
    py::adopt_functions(module);
}

// The path and target arguments are accepted, also by keyword, to fit the call importlib makes,
// and then ignored. create_module returns None, so importlib creates the default module object and
// then hands it to exec_module.
py::object importer_type(py::module_ &package) {
    return py::class_once<Importer>(package, "_Importer", [](py::class_<Importer> &cls) {
        cls.def(py::init<>())
            .def("find_spec", [](py::object self, const std::string &fullname, py::object,
                                 py::object) { return find_spec(self, fullname); },
                 py::arg("fullname"), py::arg("path") = py::none(), py::arg("target") = py::none())
            .def("create_module", [](Importer &, py::object) { return py::none(); })
            .def("exec_module", [](Importer &, py::module_ m) { exec_module(m); });
    });
}

// An isinstance check on the class, so that any instance of it already on sys.meta_path is
// recognised.
bool is_our_importer(py::handle finder) {
    return py::isinstance<Importer>(finder);
}

}  // namespace

// A linear scan with exact string comparison; nullptr when no entry matches.
const ModuleEntry *find_module(std::string_view name) {
    for (const auto &entry : kModules) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

// Returns early if one of its instances is already on sys.meta_path, so a repeated install adds no
// second finder. The new instance goes in at index 0, ahead of the default path finders. The type
// stays reachable through that instance after the attribute is deleted.
void install_importer(py::module_ &package) {
    py::object type = importer_type(package);
    py::list meta_path = py::module_::import("sys").attr("meta_path");
    for (auto finder : meta_path) {
        if (is_our_importer(finder)) return;
    }
    meta_path.insert(0, type());
    // The importer is an implementation detail, not a public name.
    py::delattr(package, "_Importer");
}

// Walks from the end so that a pop never shifts an index still to be visited. For example, [ours,
// A, ours] loses index 2, then skips index 1, then loses index 0, leaving [A].
void remove_importer() {
    py::list meta_path = py::module_::import("sys").attr("meta_path");
    for (ssize_t i = static_cast<ssize_t>(py::len(meta_path)) - 1; i >= 0; --i) {
        if (is_our_importer(meta_path[i])) meta_path.attr("pop")(i);
    }
}

// These packages define nothing of their own, and their submodules load through their own table
// entries.
void exec_utils(py::module_ &) {}
void exec_auto_annotation_utils(py::module_ &) {}

}  // namespace vantorel::modules
