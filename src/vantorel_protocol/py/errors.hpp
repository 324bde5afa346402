// Raising Python exceptions from C++.
//
// The one way the package raises: set the interpreter's error indicator and
// throw error_already_set, which pybind11 turns back into the exception at
// the boundary. A cause, when given, is attached as `raise ... from cause`
// would attach it. pybind11's own exception classes (`py::value_error`, ...)
// are not thrown, with one exception: an iterator's `__next__` ends with
// `throw py::stop_iteration()`, pybind11's idiom for it. Its dispatcher sets
// a bare StopIteration; error_already_set would first fetch and normalise
// the error into an exception object, a cost paid at the end of every
// stream on the work loop's hot path. A C slot (tp_iternext, ...) cannot
// throw: it raises through raise_in_slot and returns what that returns.
#pragma once

#include "vantorel_protocol/py/kit.hpp"

#include <cxxabi.h>

#include <optional>
#include <string>
#include <utility>

namespace vantorel::py {

// Carries a host hook's return or exception out of the runner's frames in a
// process forked inside that hook (forked_child.hpp). Not a std::exception,
// so that no typed handler of the runner's takes it for an error of its own.
class LeftInForkedChild {
public:
    // `error` is the hook's exception, or empty for a return.
    explicit LeftInForkedChild(std::optional<error_already_set> error) {
        if (error) {
            type_ = error->type();
            value_ = error->value();
            trace_ = error->trace();
        }
    }

    bool returned() const { return !value_; }

    // Where it crosses into the interpreter (a C slot, a pybind11 function):
    // makes the hook's exception, or for a return or a StopIteration a
    // stand-in, the pending error, which throw_pending_error() turns back
    // into this on the way in.
    void restore() const;

    // At the top of the runner's frames: a return ends there; the hook's
    // exception goes on to the host's code, unchanged.
    void finish() const;

    // Where nothing of the host's is above the runner's frames (a poll
    // thread of the pool, a task's worker: the fork made it the child's only
    // Python thread):
    // ends the process as the interpreter ends a program whose main code
    // ended so: the status of a SystemExit, 1 with the traceback printed for
    // another exception, 0 for a return, the host's exit hooks run.
    [[noreturn]] void end_process() const;

private:
    // Makes the hook's exception the pending error (not for a return).
    void restore_hooks_error() const;

    object type_, value_, trace_;
};

// The first statement of every catch-all handler: lets a forced unwind (a
// thread that the interpreter ends at exit) go on, since a handler that
// swallows it aborts the process, and one that calls into Python has no GIL.
// A forked child's way out of a hook (LeftInForkedChild) goes on as well:
// nothing of the runner may act there.
inline void rethrow_forced_unwind() {
    try {
        throw;
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (LeftInForkedChild &) {
        throw;
    } catch (...) {
    }
}

// For C++ that got a failure back from the interpreter (a NULL return):
// throws the pending error as error_already_set, or as LeftInForkedChild
// when it is one that LeftInForkedChild::restore() set.
[[noreturn]] void throw_pending_error();

// Raises `type()`, an exception without arguments.
[[noreturn]] void raise(handle type);

// Raises `type(message)`, chained to `cause` when one is given.
[[noreturn]] void raise(handle type, const std::string &message, handle cause = handle());

// Raises `type(argument)`: the argument may be any object (an exception's
// own args, a message that is already a str).
[[noreturn]] void raise(handle type, handle argument, handle cause = handle());

// Raises RuntimeError "generator raised StopIteration", chained to `stop`
// (a StopIteration) as its cause and context, as a generator's frame does.
[[noreturn]] void raise_generator_stop(const error_already_set &stop);

// Raises `type` (an OSError or a subclass) from the calling thread's errno,
// as the failed system call left it: its args are (errno, strerror), and
// OSError picks the subclass that errno stands for (FileNotFoundError, ...).
[[noreturn]] void raise_from_errno(handle type);

// For a C slot that fails with an exception object in hand: makes it the
// pending error, as `raise exception` would (the error being handled, if
// any, becomes its context), and returns the NULL that the slot returns.
PyObject *raise_in_slot(object exception);

// The exception that `e` carries, with its traceback attached as an except
// clause would attach it: until then the traceback of a failure that came
// up through interpreter frames is held beside the exception, not in it.
// The one way to hand a caught error on: as `exc_info=`, to a formatter, as
// a cause, to a callback. `e.value()` serves only to read the exception's
// text or attributes; logged or formatted, it shows no frame.
handle caught(const error_already_set &e);

// pybind11 reports a Python value that it cannot convert as a RuntimeError
// naming C++ types ("... to C++ type 'long'"). Python code expects what the
// interpreter raises there: TypeError ("expected int, got float"), or
// OverflowError for an int out of range ("int too large to convert to
// float" for a float). Makes that the pending error.
void set_cast_error(const cast_error &error);

// After a call of `function` (a pybind11 function of a single binding,
// described by `record`) failed with pybind11's TypeError for arguments that
// match no binding: words the error as the interpreter words it for a
// Python function, under `qualname` ("BaseRunner.stop() takes 1 positional
// argument but 4 were given", "missing 1 required positional argument: 'x'",
// "got an unexpected keyword argument 'x'", "got multiple values for
// argument 'x'"), or, where the arguments' shape is right and a value's type
// is not, keeps pybind11's list of bindings under `qualname`, with "object"
// for what the binding shows as "handle". Any other pending error is left as
// it is. `nargs` and `kwnames` are the call's, as vectorcall gives them.
void reword_argument_mismatch(handle function, const detail::function_record *record,
                              handle qualname, Py_ssize_t nargs, PyObject *kwnames);

// Installs, once, what every pybind11 function of the package does with a
// C++ exception at its boundary, beyond pybind11's own: LeftInForkedChild
// (forked_child.hpp) goes on to the interpreter, and a cast_error becomes
// the error set_cast_error() makes.
void define_exception_translation();

// For functions written against the C API, which report failure by a NULL
// return: turns the C++ exception being handled into the interpreter's
// pending error, as pybind11 does at its own boundary. Call it only inside a
// catch block.
void restore_current_exception();

// Runs `step`, one step of one of the runner's own sequences (the places
// where a generator would stand). A StopIteration that leaves the code it
// runs (a host's hook, a method that the host overrides) is that code's
// error, never the end of the sequence: it leaves as a generator's frame
// makes it leave, RuntimeError "generator raised StopIteration" with the
// original as its cause. The sequence's own end, py::stop_iteration, goes on.
template <class F>
auto generator_step(F &&step) -> decltype(std::forward<F>(step)()) {
    try {
        return std::forward<F>(step)();
    } catch (error_already_set &e) {
        if (!e.matches(PyExc_StopIteration)) throw;
        raise_generator_stop(e);
    }
}

}  // namespace vantorel::py
