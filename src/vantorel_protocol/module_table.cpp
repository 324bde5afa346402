// The package's importer: one meta-path finder and loader that serves every
// module of the package from the static table below.
#include "vantorel_protocol/modules.hpp"
#include "vantorel_protocol/py/classes.hpp"
#include "vantorel_protocol/py/errors.hpp"

#include <array>

namespace vantorel::modules {

namespace {

constexpr std::array<ModuleEntry, 18> kModules{{
    {"vantorel_protocol", true, exec_package},
    {"vantorel_protocol.base_runner", false, exec_base_runner},
    {"vantorel_protocol.auto_annotation_task", false, exec_auto_annotation_task},
    {"vantorel_protocol.utils", true, exec_utils},
    {"vantorel_protocol.utils.constants", false, exec_constants},
    {"vantorel_protocol.utils.health", false, exec_health},
    {"vantorel_protocol.utils.grpc_server", false, exec_grpc_server},
    {"vantorel_protocol.utils.buffered_stream", false, exec_buffered_stream},
    {"vantorel_protocol.utils.thread_pool_executor_limited_deque", false,
     exec_thread_pool_executor_limited_deque},
    {"vantorel_protocol.utils.batcher", false, exec_batcher},
    {"vantorel_protocol.utils.watchdog", false, exec_watchdog},
    {"vantorel_protocol.utils.pid_controller", false, exec_pid_controller},
    {"vantorel_protocol.utils.video_metadata", false, exec_video_metadata},
    // A sub-package without an init module of its own: nothing to define.
    {"vantorel_protocol.utils.auto_annotation_task", true, exec_auto_annotation_utils},
    {"vantorel_protocol.utils.auto_annotation_task.frame_drop_chance", false,
     exec_frame_drop_chance},
    {"vantorel_protocol.utils.auto_annotation_task.logger", false, exec_task_logger},
    {"vantorel_protocol.utils.auto_annotation_task.concept_filter", false, exec_concept_filter},
    {"vantorel_protocol.utils.auto_annotation_task.metrics", false, exec_metrics},
}};

// The finder and loader in one object (importlib's protocol: find_spec,
// create_module, exec_module). The package itself is created by the
// extension's entry point, so the finder serves only its submodules.
struct Importer {};

py::object find_spec(py::object self, const std::string &fullname) {
    const ModuleEntry *entry = find_module(fullname);
    if (entry == nullptr || entry->exec == exec_package) return py::none();
    auto machinery = py::module_::import("importlib.machinery");
    return machinery.attr("ModuleSpec")(fullname, self,
                                        py::arg("is_package") = entry->is_package);
}

void exec_module(py::module_ module) {
    auto name = module.attr("__name__").cast<std::string>();
    const ModuleEntry *entry = find_module(name);
    if (entry == nullptr) {
        py::raise(PyExc_ImportError, "no module named '" + name + "' in vantorel_protocol");
    }
    entry->exec(module);
    py::adopt_functions(module);
}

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

bool is_our_importer(py::handle finder) {
    return py::isinstance<Importer>(finder);
}

}  // namespace

const ModuleEntry *find_module(std::string_view name) {
    for (const auto &entry : kModules) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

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

void remove_importer() {
    py::list meta_path = py::module_::import("sys").attr("meta_path");
    for (ssize_t i = static_cast<ssize_t>(py::len(meta_path)) - 1; i >= 0; --i) {
        if (is_our_importer(meta_path[i])) meta_path.attr("pop")(i);
    }
}

void exec_utils(py::module_ &) {}
void exec_auto_annotation_utils(py::module_ &) {}

}  // namespace vantorel::modules
