// Small helpers at the boundary: imports, the SDK logger, threads.
#pragma once

#include "vantorel_protocol/py/kit.hpp"

#include <pybind11/functional.h>

#include <functional>
#include <initializer_list>
#include <string>

namespace vantorel::py {

// `from <module> import <names...>` into the namespace of `into`.
void from_import(py::module_ &into, const char *module, std::initializer_list<const char *> names);

// `import <module>` bound in `into` under `as` (dotted imports bind the top package).
py::module_ import_as(py::module_ &into, const char *module, const char *as);

// The platform SDK's shared logger (`vantorel.utils.logging.logger`).
py::object sdk_logger();

// Reads `name` from an already loaded module of the package (found in
// sys.modules, see `loaded_module`), so a value patched on the module (a
// time-out shortened by a test) is seen at once.
py::object module_attr(const char *module, const char *name);

// A threading.Thread running `body`, not started.
py::object make_thread(const std::string &name, bool daemon, std::function<void()> body);

// A threading.Thread running `body`, started.
py::object start_thread(const std::string &name, bool daemon, std::function<void()> body);

// A boolean environment flag: true exactly when the value (or `fallback`
// when unset), lower-cased and untrimmed, is "true", "1" or "yes".
bool env_flag(const char *name, const char *fallback);

// True when the exception object derives from Exception (KeyboardInterrupt
// and SystemExit do not).
bool is_exception(py::handle exc);

}  // namespace vantorel::py
