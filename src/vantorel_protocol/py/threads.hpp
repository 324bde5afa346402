// Threads that the package starts: the interpreter's own threading.Thread,
// with a C++ body.
#pragma once

#include "vantorel_protocol/py/kit.hpp"

#include <pybind11/functional.h>

#include <functional>
#include <string>

namespace vantorel::py {

// A threading.Thread running `body`, not started.
object make_thread(const std::string &name, bool daemon, std::function<void()> body);

// A threading.Thread running `body`, started.
object start_thread(const std::string &name, bool daemon, std::function<void()> body);

}  // namespace vantorel::py
