// The modules served from this one extension, by dotted name.
#pragma once

#include "vantorel_protocol/py/kit.hpp"

#include <string_view>

namespace vantorel::modules {


using ExecFn = void (*)(py::module_ &);

struct ModuleEntry {
    std::string_view name;  // dotted name
    bool is_package;
    ExecFn exec;  // runs the module body: its imports first, then its names
    const char *doc;  // the module's __doc__, as help() shows it
};

// Finds the entry of a dotted name, or nullptr.
const ModuleEntry *find_module(std::string_view name);

// Installs the package's importer on sys.meta_path (once).
void install_importer(py::module_ &package);
// Removes it again after a failed load.
void remove_importer();

// Module bodies. They are declared here, in one namespace, for the table in
// module_table.cpp; each is defined in its module's file, whose own code lives
// in the namespace of its folder (vantorel::base_runner, vantorel::utils,
// vantorel::utils::auto_annotation_task, vantorel::auto_annotation_task).
void exec_package(py::module_ &m);
void exec_base_runner(py::module_ &m);
void exec_auto_annotation_task(py::module_ &m);
void exec_utils(py::module_ &m);
void exec_constants(py::module_ &m);
void exec_health(py::module_ &m);
void exec_grpc_server(py::module_ &m);
void exec_buffered_stream(py::module_ &m);
void exec_thread_pool_executor_limited_deque(py::module_ &m);
void exec_batcher(py::module_ &m);
void exec_watchdog(py::module_ &m);
void exec_pid_controller(py::module_ &m);
void exec_video_metadata(py::module_ &m);
void exec_auto_annotation_utils(py::module_ &m);
void exec_frame_drop_chance(py::module_ &m);
void exec_task_logger(py::module_ &m);
void exec_concept_filter(py::module_ &m);
void exec_metrics(py::module_ &m);

}  // namespace vantorel::modules
