// The extension's entry point and the package body of `vantorel_protocol`.
//
// Multi-phase initialisation: while the exec slot runs, the package is
// already in sys.modules, so its body can import its own submodules through
// the importer it installs first.
#include "vantorel_protocol/modules.hpp"
#include "vantorel_protocol/py/classes.hpp"
#include "vantorel_protocol/py/errors.hpp"
#include "vantorel_protocol/py/imports.hpp"

namespace vantorel::modules {

namespace {

// Drops every module of the package from sys.modules and the importer from
// sys.meta_path, so that nothing half-loaded stays behind and a second import
// runs (and fails) the same way again. Keeps the pending exception.
void forget_package() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    try {
        py::dict modules = py::module_::import("sys").attr("modules");
        py::list names;
        for (auto item : modules) {
            py::str key = py::reinterpret_borrow<py::str>(item.first);
            if (!PyUnicode_Check(key.ptr())) continue;
            auto name = key.cast<std::string>();
            if (name == "vantorel_protocol" || name.rfind("vantorel_protocol.", 0) == 0) {
                names.append(key);
            }
        }
        for (auto name : names) modules.attr("pop")(name, py::none());
        remove_importer();
    } catch (py::error_already_set &) {
        // Best effort: the original error is what the host must see.
    }
    PyErr_Restore(type, value, traceback);
}

int exec_slot(PyObject *module) {
    auto m = py::reinterpret_borrow<py::module_>(module);
    try {
        // Run through a pybind11 function so that C++ exceptions reach the
        // host as the Python exceptions pybind11 translates them to.
        py::cpp_function body([](py::module_ package) {
            package.attr("__path__") = py::list();
            install_importer(package);
            exec_package(package);
            py::adopt_functions(package);
        });
        body(m);
        return 0;
    } catch (py::error_already_set &e) {
        e.restore();
        forget_package();
        return -1;
    }
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(exec_slot)},
    {0, nullptr},
};

// A non-zero state size marks the module as one made afresh by every load,
// never served from the interpreter's cache of single-phase modules.
PyModuleDef package_def = {
    PyModuleDef_HEAD_INIT,
    "vantorel_protocol",
    "The worker side of the model-serving platform: it serves a model's work items.\n"
    "Subclass BaseRunner with the model's hooks and call its start().",
    sizeof(void *),
    nullptr,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

void exec_package(py::module_ &m) {
    py::define_exception_translation();
    py::from_import(m, "vantorel_protocol.base_runner",
                     {"BaseRunner", "get_item_id", "register_item_abort_callback",
                      "shutdown_abort_executor"});
    py::list all;
    for (const char *name : {"BaseRunner", "get_item_id", "register_item_abort_callback",
                             "shutdown_abort_executor"}) {
        all.append(name);
    }
    m.attr("__all__") = all;
}

}  // namespace vantorel::modules

extern "C" __attribute__((visibility("default"))) PyObject *PyInit_vantorel_protocol() {
    return PyModuleDef_Init(&vantorel::modules::package_def);
}
