// A flag that threads set and wait on without the interpreter's locks.
//
// A threading.Event or a Future waited on by the main thread takes a
// KeyboardInterrupt wherever the interpreter checks for signals, including
// between the steps of its own lock bookkeeping: the event's lock can be
// left held, so that the next set() waits forever, or released twice. A
// Flag keeps its state in C++: set() never waits for Python, and a wait on
// the main thread runs signal handlers only from its own checks between
// slices, where an exception leaves nothing half-done.
#pragma once

#include "vantorel_protocol/py/kit.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace vantorel::py {

class Flag {
public:
    Flag() = default;
    Flag(const Flag &) = delete;
    Flag &operator=(const Flag &) = delete;

    // Needs no GIL.
    void set();
    bool is_set() const;

    // With the GIL held: waits up to `seconds` (no limit when empty) with the
    // GIL released, and returns whether the flag is set. On the main thread
    // signal handlers run between slices and once more after the wait; an
    // error they raise comes out of here.
    bool wait(std::optional<double> seconds);

    // Defines the Python type `name` in `m`, offering what the package uses
    // of an Event: set(), is_set() and wait(timeout=None).
    static void define(module_ &m, const char *name);

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool set_ = false;  // guarded by mu_
};

}  // namespace vantorel::py
