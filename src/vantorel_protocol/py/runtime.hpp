// Small helpers at the boundary: imports, the SDK logger, threads, exit hooks.
#pragma once

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>

namespace vantorel::pyk {

namespace py = pybind11;

// `from <module> import <names...>` into the namespace of `into`.
void from_import(py::module_ &into, const char *module, std::initializer_list<const char *> names);

// `import <module>` bound in `into` under `as` (dotted imports bind the top package).
py::module_ import_as(py::module_ &into, const char *module, const char *as);

// The platform SDK's shared logger (`vantorel.utils.logging.logger`).
py::object sdk_logger();

// Reads `name` from an already loaded module of the package, so a value
// patched on the module (a time-out shortened by a test) is seen at once.
py::object module_attr(const char *module, const char *name);

// A threading.Thread running `body`, not started.
py::object make_thread(const std::string &name, bool daemon, std::function<void()> body);

// A threading.Thread running `body`, started.
py::object start_thread(const std::string &name, bool daemon, std::function<void()> body);

// Registers `hook` to run when the interpreter shuts down, before it joins
// non-daemon threads and executor workers (plain atexit runs after that).
void register_exit_hook(py::object hook);

// Runs `f` holding the Python lock `lock` (a threading.Lock or RLock); the
// lock is let go on every way out, an exception included.
template <class F>
decltype(auto) with_lock(py::handle lock, F &&f) {
    lock.attr("acquire")();
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
            std::forward<F>(f)();
            lock.attr("release")();
        } else {
            auto result = std::forward<F>(f)();
            lock.attr("release")();
            return result;
        }
    } catch (abi::__forced_unwind &) {
        // A thread ended at interpreter exit holds no GIL: no Python here.
        throw;
    } catch (...) {
        lock.attr("release")();
        throw;
    }
}

// A boolean environment flag: true exactly when the value (or `fallback`
// when unset), lower-cased and untrimmed, is "true", "1" or "yes".
bool env_flag(const char *name, const char *fallback);

// True when the exception object derives from Exception (KeyboardInterrupt
// and SystemExit do not).
bool is_exception(py::handle exc);

}  // namespace vantorel::pyk
