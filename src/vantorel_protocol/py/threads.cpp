/*
 * Builds threading.Thread objects whose target is a cpp_function wrapping the C++ body, so the
 * threading module itself runs and tracks the thread.
 */
#include "vantorel_protocol/py/threads.hpp"

#include "vantorel_protocol/py/imports.hpp"

#include <utility>

namespace vantorel::py {

object make_thread(const std::string &name, bool daemon, std::function<void()> body) {
    cpp_function target(std::move(body));
    return python_imports().threading_thread(arg("target") = target, arg("name") = name,
                                             arg("daemon") = daemon);
}

object start_thread(const std::string &name, bool daemon, std::function<void()> body) {
    object thread = make_thread(name, daemon, std::move(body));
    // Started through the Python start(), so the thread runs as any threading.Thread does.
    thread.attr("start")();
    return thread;
}

}  // namespace vantorel::py
