// A host's hook that forks (os.fork() in a model hook, for a helper process)
// leaves a child that is a copy of the runner's frames around the hook. Were
// those frames to go on when the hook returns or raises there, the child
// would post, cancel and poll over its parent's connection, and lose or
// answer its parent's items. So in such a child the hook's return or
// exception leaves the runner's frames untouched: LeftInForkedChild
// (errors.hpp) carries it past every handler to the top of those frames
// (start(), a poll thread's function), where an exception goes on to the
// host's code as the interpreter would carry it, and a return returns.
//
// On the way, each crossing into the interpreter (a C slot, a pybind11
// function) makes it the pending error, and each way back in
// (throw_pending_error) makes it LeftInForkedChild again.
#pragma once

#include "vantorel_protocol/py/errors.hpp"
#include "vantorel_protocol/py/exit.hpp"
#include "vantorel_protocol/py/kit.hpp"

#include <optional>
#include <utility>

namespace vantorel::py {

// Calls `hook`, the host's code; in a child forked inside it, its return or
// exception leaves as LeftInForkedChild.
template <class F>
auto call_hook(F &&hook) -> decltype(std::forward<F>(hook)()) {
    const pid_t caller = this_process();
    try {
        auto result = std::forward<F>(hook)();
        if (this_process() != caller) throw LeftInForkedChild(std::nullopt);
        return result;
    } catch (error_already_set &e) {
        if (this_process() != caller) throw LeftInForkedChild(e);
        throw;
    }
}

// For an error back from a call into the interpreter whose callee is the
// runner's own C++ code: it may be a forked child's way out crossing.
[[noreturn]] inline void rethrow_crossed(error_already_set &e) {
    e.restore();
    throw_pending_error();
}

// Runs `f`, the runner's frames from their top, and returns how a forked
// child left them, if one did; its finish() then ends them as the hook did.
template <class F>
std::optional<LeftInForkedChild> run_in_runner_frames(F &&f) {
    try {
        try {
            std::forward<F>(f)();
        } catch (error_already_set &e) {
            rethrow_crossed(e);
        }
    } catch (LeftInForkedChild &left) {
        return left;
    }
    return std::nullopt;
}

}  // namespace vantorel::py
