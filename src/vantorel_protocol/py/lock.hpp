// Holding and letting go of the interpreter's locks from C++.
//
// Used where the lock must be the interpreter's (a threading.Lock, RLock or
// Condition that Python code shares, or one held across a call into
// Python). Pure C++ state is guarded by a std::mutex instead, and no call
// into Python is made while one is held.
#pragma once

#include "vantorel_protocol/py/errors.hpp"
#include "vantorel_protocol/py/kit.hpp"

#include <type_traits>
#include <utility>

namespace vantorel::py {

namespace detail_lock {
// "acquire" and "release", interned once.
const str &acquire_name();
const str &release_name();

// Calls the lock's method `name` without making a bound method for it.
inline void call(handle lock, const str &name) {
    PyObject *result = PyObject_CallMethodNoArgs(lock.ptr(), name.ptr());
    if (result == nullptr) throw error_already_set();
    Py_DECREF(result);
}
}  // namespace detail_lock

// Runs `f` holding `lock` and lets go of it on every way out but a forced
// unwind: a thread ended at interpreter exit holds no GIL and must not call
// into Python on its way out.
template <class F>
std::invoke_result_t<F> with_lock(handle lock, F &&f) {
    detail_lock::call(lock, detail_lock::acquire_name());
    auto run = [&]() -> std::invoke_result_t<F> {
        try {
            return std::forward<F>(f)();
        } catch (...) {
            rethrow_forced_unwind();
            detail_lock::call(lock, detail_lock::release_name());
            throw;
        }
    };
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
        run();
        detail_lock::call(lock, detail_lock::release_name());
    } else {
        auto result = run();
        detail_lock::call(lock, detail_lock::release_name());
        return result;
    }
}

// The converse, for a call made while `lock` is held: lets go of one level
// of it around `f` and takes it back on every way out but a forced unwind.
template <class F>
void without_lock(handle lock, F &&f) {
    detail_lock::call(lock, detail_lock::release_name());
    try {
        std::forward<F>(f)();
    } catch (...) {
        rethrow_forced_unwind();
        detail_lock::call(lock, detail_lock::acquire_name());
        throw;
    }
    detail_lock::call(lock, detail_lock::acquire_name());
}

}  // namespace vantorel::py
