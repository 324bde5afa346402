// Waiting without the GIL.
//
// The GIL is released only around native waits, with explicit save/restore
// calls rather than a scoped guard: at interpreter exit a daemon thread that
// re-takes the GIL is ended by a forced unwind, and a destructor (noexcept)
// on that path would turn the unwind into std::terminate.
#pragma once

#include "vantorel_protocol/py/errors.hpp"
#include "vantorel_protocol/py/kit.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace vantorel::py {


// How long one slice of a wait on the main thread lasts before signal
// handlers get a chance to run.
inline constexpr std::chrono::milliseconds kSignalSlice{50};

// True when the calling thread is the interpreter's main thread (the only
// one on which signal handlers run). Needs the GIL.
inline bool on_main_thread() { return _PyOS_IsMainThread() != 0; }

// Runs `f` (pure native code: no Python calls) with the GIL released and
// hands back its result; an exception thrown by `f` is rethrown once the GIL
// is held again.
template <class F>
decltype(auto) without_gil(F &&f) {
    using R = std::invoke_result_t<F>;
    PyThreadState *state = PyEval_SaveThread();
    std::exception_ptr error;
    if constexpr (std::is_void_v<R>) {
        try {
            std::forward<F>(f)();
        } catch (...) {
            rethrow_forced_unwind();
            error = std::current_exception();
        }
        PyEval_RestoreThread(state);
        if (error) std::rethrow_exception(error);
    } else {
        std::optional<R> result;
        try {
            result.emplace(std::forward<F>(f)());
        } catch (...) {
            rethrow_forced_unwind();
            error = std::current_exception();
        }
        PyEval_RestoreThread(state);
        if (error) std::rethrow_exception(error);
        return R(std::move(*result));
    }
}

namespace detail_signals {
// Hands the signals held back so far (signals.hpp) to the interpreter, whose
// next check runs their handlers. Does nothing off the main thread.
void release_noted() noexcept;
}  // namespace detail_signals

// Runs the handlers of the signals that arrived, those held back included:
// the caller is at a safe point. Throws error_already_set when one raised
// (KeyboardInterrupt, or whatever the host's SIGTERM handler raises).
inline void check_signals() {
    detail_signals::release_noted();
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Waits on `cv` until `ready()` holds, with the GIL released. `ready` is
// evaluated under `mu` and must not touch Python. On the main thread the wait
// runs in short slices and signal handlers run between them (without `mu`),
// so an exception they raise leaves this function; callers that queued
// something before waiting must undo it on that path. Elsewhere it waits
// without a time-out.
template <class Ready>
void wait_until(std::mutex &mu, std::condition_variable &cv, Ready ready) {
    if (!on_main_thread()) {
        without_gil([&] {
            std::unique_lock<std::mutex> lock(mu);
            cv.wait(lock, ready);
        });
        return;
    }
    for (;;) {
        bool done = without_gil([&] {
            std::unique_lock<std::mutex> lock(mu);
            return cv.wait_for(lock, kSignalSlice, ready);
        });
        if (done) return;
        check_signals();
    }
}

// As wait_until, but gives up after `timeout`; returns whether `ready()` held.
template <class Ready, class Rep, class Period>
bool wait_until_for(std::mutex &mu, std::condition_variable &cv, Ready ready,
                    std::chrono::duration<Rep, Period> timeout) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(timeout);
    const bool main = on_main_thread();
    for (;;) {
        const auto now = clock::now();
        auto slice = deadline - now;
        if (main && slice > kSignalSlice) slice = kSignalSlice;
        if (slice < clock::duration::zero()) slice = clock::duration::zero();
        bool done = without_gil([&] {
            std::unique_lock<std::mutex> lock(mu);
            return cv.wait_for(lock, slice, ready);
        });
        if (done) return true;
        if (clock::now() >= deadline) return false;
        if (main) check_signals();
    }
}

}  // namespace vantorel::py
