// The standard-library objects that the package uses, resolved once.
//
// Every module of the package reaches the standard library through this one
// struct rather than importing at the point of use: an import on a hot path
// costs a dictionary walk and an import-lock round trip, and a name spelt in
// many places drifts. Member `<module>_<name>` holds `<module>.<name>`;
// `<module>_module` holds the module itself, for what is read or set on it at
// the time of use (`os.environ`, `logging.raiseExceptions`, `sys.modules`).
//
// Not here, on purpose:
// - Attributes of the package's own modules (settings, clocks, the
//   `threading` or `time` a module binds): they are read from the module at
//   the time of use, so that a test can patch them (see `module_attr`).
// - Modules that one rare path needs (process clean-up at exit: `gc`,
//   `errno`, `subprocess`, `multiprocessing`) and third-party modules (`psutil`,
//   `shapely`, `av`): imported where used, so that loading the package does
//   not import them.
// - The package's importer: resolving this struct imports modules, and every
//   import asks the importer first.
#pragma once

#include "vantorel_protocol/py/kit.hpp"

#include <initializer_list>

namespace vantorel::py {

struct PythonImports {
    PythonImports();

    module_ builtins_module;
    object builtins_object;
    object builtins_property;
    object builtins_classmethod;
    object builtins_super;
    object builtins_int;
    object builtins_float;
    object builtins_tuple;
    object builtins_max;
    object builtins_open;

    module_ threading_module;
    object threading_thread;
    object threading_event;
    object threading_lock;
    object threading_rlock;
    object threading_current_thread;
    object threading_main_thread;
    object threading_get_ident;

    object time_time;
    object time_sleep;

    object queue_simple_queue;
    object futures_future;
    object futures_cancelled_error;
    object futures_thread_pool_executor;
    object weakref_weak_set;
    object datetime_timedelta;
    object uuid_uuid4;
    object traceback_format_tb;
    object traceback_format_exception;
    object abc_abc;
    object abc_abc_meta;
    object contextvars_context_var;
    object collections_deque;
    object shlex_split;
    object io_bytes_io;
    object socket_socket;

    module_ os_module;
    module_ sys_module;
    module_ signal_module;
    module_ logging_module;
};

// The one instance, made on first use with the GIL held and never destroyed:
// its objects outlive every module body that may run again after a failed
// import, and at exit nothing releases them after the interpreter is gone.
// A failed import while it is made raises, and the next call tries again.
const PythonImports &python_imports();

// The loaded module `name` (a str) from sys.modules, without the import
// machinery; imported only when it is not there. For the package's own
// modules, read again at the time of use: an import per call is costly on
// the work loop's hot path.
module_ loaded_module(handle name);
module_ loaded_module(const char *name);

// Reads `name` from an already loaded module of the package (found in
// sys.modules, see `loaded_module`), so a value patched on the module (a
// time-out shortened by a test) is seen at once.
object module_attr(const char *module, const char *name);

// `from <module> import <names...>` into the namespace of `into`.
void from_import(module_ &into, const char *module, std::initializer_list<const char *> names);

// `import <module>` bound in `into` under `as` (dotted imports bind the top package).
module_ import_as(module_ &into, const char *module, const char *as);

}  // namespace vantorel::py
