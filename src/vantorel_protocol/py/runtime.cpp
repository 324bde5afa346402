/*
 * Helpers at the Python boundary: they bind names from one module into another, fetch the SDK
 * logger, read attributes of modules already loaded, wrap a C++ callable as the target of a
 * threading.Thread, read boolean environment flags and test exception classes. Each call works
 * through the interpreter, so it needs the GIL, and a failure inside Python comes out as
 * error_already_set.
 */
#include "vantorel_protocol/py/runtime.hpp"
#include "vantorel_protocol/py/imports.hpp"

#include <cctype>
#include <cstdlib>

namespace vantorel::py {

// Each name is taken as an attribute of the imported module when it has one; otherwise it is
// imported as the submodule of that name, and an import that fails throws.
void from_import(py::module_ &into, const char *module, std::initializer_list<const char *> names) {
    py::module_ source = py::module_::import(module);
    for (const char *name : names) {
        // getattr falls back to importing a submodule of the same name, as
        // `from package import submodule` does.
        if (py::hasattr(source, name)) {
            into.attr(name) = source.attr(name);
        } else {
            // For module "a.b" and name "c" this imports "a.b.c".
            into.attr(name) = py::module_::import((std::string(module) + "." + name).c_str());
        }
    }
}

py::module_ import_as(py::module_ &into, const char *module, const char *as) {
    py::module_ imported = py::module_::import(module);
    into.attr(as) = imported;
    return imported;
}

// The logger is looked up again on each call rather than kept; once the module is loaded, the
// import finds it in sys.modules.
py::object sdk_logger() { return py::module_::import("vantorel.utils.logging").attr("logger"); }

py::object module_attr(const char *module, const char *name) {
    return py::loaded_module(module).attr(name);
}

py::object make_thread(const std::string &name, bool daemon, std::function<void()> body) {
    py::cpp_function target(std::move(body));
    return py::python_imports().threading_thread(py::arg("target") = target, py::arg("name") = name,
                       py::arg("daemon") = daemon);
}

py::object start_thread(const std::string &name, bool daemon, std::function<void()> body) {
    py::object thread = make_thread(name, daemon, std::move(body));
    thread.attr("start")();
    return thread;
}

bool env_flag(const char *name, const char *fallback) {
    const char *raw = std::getenv(name);
    std::string value = raw != nullptr ? raw : fallback;
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    for (auto &c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return value == "true" || value == "1" || value == "yes";
}

bool is_exception(py::handle exc) {
    // PyObject_IsInstance answers 1, 0 or -1 on error; only 1 counts, so an error reads as false.
    return PyObject_IsInstance(exc.ptr(), PyExc_Exception) == 1;
}

}  // namespace vantorel::py
