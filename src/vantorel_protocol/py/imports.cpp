/*
 * Resolves the standard-library objects the package uses into one PythonImports, built on the
 * first call to python_imports and shared after, and gives helpers that reach modules through
 * sys.modules or bind imports into a module's namespace. Should any import fail, the constructor
 * raises before the shared pointer is set, so it stays null and the next call tries again.
 */
#include "vantorel_protocol/py/imports.hpp"

#include <string>

namespace vantorel::py {

namespace {

// Imports on each call; the constructor calls it, so each module is imported once per instance
// built.
object attr_of(const char *module, const char *name) { return module_::import(module).attr(name); }

}  // namespace

// Members initialise in declaration order, and builtins_module and threading_module are declared
// before the members that read them; placing them later would read empty objects.
PythonImports::PythonImports()
    : builtins_module(module_::import("builtins")),
      builtins_object(builtins_module.attr("object")),
      builtins_property(builtins_module.attr("property")),
      builtins_classmethod(builtins_module.attr("classmethod")),
      builtins_super(builtins_module.attr("super")),
      builtins_int(builtins_module.attr("int")),
      builtins_float(builtins_module.attr("float")),
      builtins_tuple(builtins_module.attr("tuple")),
      builtins_max(builtins_module.attr("max")),
      builtins_open(builtins_module.attr("open")),
      threading_module(module_::import("threading")),
      threading_thread(threading_module.attr("Thread")),
      threading_event(threading_module.attr("Event")),
      threading_lock(threading_module.attr("Lock")),
      threading_rlock(threading_module.attr("RLock")),
      threading_current_thread(threading_module.attr("current_thread")),
      threading_main_thread(threading_module.attr("main_thread")),
      threading_get_ident(threading_module.attr("get_ident")),
      time_time(attr_of("time", "time")),
      time_sleep(attr_of("time", "sleep")),
      queue_simple_queue(attr_of("queue", "SimpleQueue")),
      futures_future(attr_of("concurrent.futures", "Future")),
      futures_cancelled_error(attr_of("concurrent.futures", "CancelledError")),
      futures_thread_pool_executor(attr_of("concurrent.futures", "ThreadPoolExecutor")),
      weakref_weak_set(attr_of("weakref", "WeakSet")),
      datetime_timedelta(attr_of("datetime", "timedelta")),
      uuid_uuid4(attr_of("uuid", "uuid4")),
      traceback_format_tb(attr_of("traceback", "format_tb")),
      traceback_format_exception(attr_of("traceback", "format_exception")),
      abc_abc(attr_of("abc", "ABC")),
      abc_abc_meta(attr_of("abc", "ABCMeta")),
      contextvars_context_var(attr_of("contextvars", "ContextVar")),
      collections_deque(attr_of("collections", "deque")),
      shlex_split(attr_of("shlex", "split")),
      io_bytes_io(attr_of("io", "BytesIO")),
      socket_socket(attr_of("socket", "socket")),
      os_module(module_::import("os")),
      sys_module(module_::import("sys")),
      signal_module(module_::import("signal")),
      logging_module(module_::import("logging")) {}

const PythonImports &python_imports() {
    // Guarded by the GIL, not a function-local static: an import while it is
    // made may let another thread run, which would then wait on the static's
    // guard with the GIL held, and neither thread could go on.
    static const PythonImports *made = nullptr;
    if (made == nullptr) {
        const auto *built = new PythonImports();
        // Checked again: the constructor imports, an import can let another thread run, and that
        // thread may have stored its own instance meanwhile.
        if (made == nullptr) {
            made = built;
        } else {
            delete built;  // another thread finished first; the GIL is held
        }
    }
    return *made;
}

module_ loaded_module(handle name) {
    // Borrowed reference; null both when the name is absent and on error, which PyErr_Occurred
    // then tells apart.
    PyObject *found = PyDict_GetItemWithError(PyImport_GetModuleDict(), name.ptr());
    // An entry that is no module object falls through to a real import.
    if (found != nullptr && PyModule_Check(found)) return reinterpret_borrow<module_>(found);
    if (PyErr_Occurred()) throw error_already_set();
    // PyImport_Import hands back a new reference, hence the steal; null means it raised.
    auto imported = reinterpret_steal<module_>(PyImport_Import(name.ptr()));
    if (!imported) throw error_already_set();
    return imported;
}

// Makes a new str on every call; the handle overload takes a name made once.
module_ loaded_module(const char *name) { return loaded_module(str(name)); }

object module_attr(const char *module, const char *name) {
    return loaded_module(module).attr(name);
}

void from_import(module_ &into, const char *module, std::initializer_list<const char *> names) {
    module_ source = module_::import(module);
    // Example: from_import(m, "concurrent", {"futures"}) binds m.futures to concurrent.futures,
    // importing it when the package has no such attribute yet.
    for (const char *name : names) {
        // getattr falls back to importing a submodule of the same name, as
        // `from package import submodule` does.
        if (hasattr(source, name)) {
            into.attr(name) = source.attr(name);
        } else {
            into.attr(name) = module_::import((std::string(module) + "." + name).c_str());
        }
    }
}

// Returns the module too, so a caller need not read it back from `into`.
module_ import_as(module_ &into, const char *module, const char *as) {
    module_ imported = module_::import(module);
    into.attr(as) = imported;
    return imported;
}

}  // namespace vantorel::py
