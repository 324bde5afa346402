#include "vantorel_protocol/py/errors.hpp"
#include "vantorel_protocol/py/imports.hpp"

#include <string>

namespace vantorel::py {

namespace {

[[noreturn]] void raise_with_cause(handle cause, bool as_context_too = false) {
    if (cause) {
        // PyErr_Fetch hands over the pending exception unnormalised; the
        // cause can only be set on an exception instance.
        PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
        PyErr_Fetch(&type, &value, &trace);
        PyErr_NormalizeException(&type, &value, &trace);
        if (value != nullptr) {
            PyException_SetCause(value, cause.inc_ref().ptr());
            if (as_context_too) PyException_SetContext(value, cause.inc_ref().ptr());
        }
        PyErr_Restore(type, value, trace);
    }
    throw error_already_set();
}

}  // namespace

void raise(handle type) {
    PyErr_SetNone(type.ptr());
    throw error_already_set();
}

void raise(handle type, const std::string &message, handle cause) {
    PyErr_SetString(type.ptr(), message.c_str());
    raise_with_cause(cause);
}

void raise(handle type, handle argument, handle cause) {
    PyErr_SetObject(type.ptr(), argument.ptr());
    raise_with_cause(cause);
}

void raise_generator_stop(const error_already_set &stop) {
    handle original = caught(stop);
    PyErr_SetString(PyExc_RuntimeError, "generator raised StopIteration");
    raise_with_cause(original, true);
}

void raise_from_errno(handle type) {
    PyErr_SetFromErrno(type.ptr());
    throw error_already_set();
}

PyObject *raise_in_slot(object exception) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception.ptr())), exception.ptr());
    return nullptr;
}

void restore_current_exception() {
    try {
        throw;
    } catch (error_already_set &e) {
        e.restore();
    } catch (const cast_error &e) {
        set_cast_error(e);
    } catch (builtin_exception &e) {
        e.set_error();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
}

namespace {

// The text between `before` and the next quote in `text`, or "".
std::string quoted_after(const std::string &text, const char *before) {
    const auto start = text.find(before);
    if (start == std::string::npos) return {};
    const auto from = start + std::char_traits<char>::length(before);
    const auto end = text.find('\'', from);
    return end == std::string::npos ? std::string() : text.substr(from, end - from);
}

// The Python type that a C++ type of a conversion stands for, or "".
std::string python_name_of(const std::string &cpp) {
    if (cpp == "bool") return "bool";
    if (cpp == "double" || cpp == "float" || cpp == "long double") return "float";
    if (cpp.find("string") != std::string::npos) return "str";
    // By how the name begins, within its namespace: int64_t, unsigned long, std::size_t.
    const std::string bare = cpp.substr(cpp.rfind(':') == std::string::npos ? 0 : cpp.rfind(':') + 1);
    for (const char *integer : {"int", "uint", "long", "short", "unsigned", "size_t", "ssize_t"}) {
        if (bare.rfind(integer, 0) == 0) return "int";
    }
    return {};
}

}  // namespace

void set_cast_error(const cast_error &error) {
    const std::string what = error.what();
    const std::string given = quoted_after(what, "<class '");
    const std::string wanted = python_name_of(quoted_after(what, "C++ type '"));
    if (given.empty()) {
        PyErr_SetString(PyExc_TypeError, what.c_str());
    } else if (given == "int" && wanted == "int") {
        PyErr_SetString(PyExc_OverflowError, "int out of range");
    } else if (given == "int" && wanted == "float") {
        // The one int that a double cannot take: as float(10**400) words it.
        PyErr_SetString(PyExc_OverflowError, "int too large to convert to float");
    } else if (!wanted.empty()) {
        PyErr_Format(PyExc_TypeError, "expected %s, got %s", wanted.c_str(), given.c_str());
    } else {
        PyErr_Format(PyExc_TypeError, "a value of type %s cannot be used here", given.c_str());
    }
}

void define_exception_translation() {
    static bool defined = false;  // GIL-guarded
    if (defined) return;
    // One translator for both: each exception that leaves a function of the
    // package (a native iterator's end among them) is rethrown once here.
    register_local_exception_translator([](std::exception_ptr error) {
        try {
            if (error) std::rethrow_exception(error);
        } catch (const LeftInForkedChild &left) {
            left.restore();
        } catch (const cast_error &e) {
            set_cast_error(e);
        }
    });
    defined = true;
}

namespace {

// The exception that LeftInForkedChild::restore() last made pending, until it
// comes back, and the carrier it stands for (GIL-guarded; both leaked at
// exit, as the interpreter is gone by then). Only ever set in a child forked
// inside a hook.
struct InTheInterpreter {
    PyObject *value = nullptr;
    LeftInForkedChild *carried = nullptr;
};
InTheInterpreter in_the_interpreter;

}  // namespace

void LeftInForkedChild::restore() const {
    object type = type_, value = value_, trace = trace_;
    // A return never reaches the host: the top of the runner's frames takes
    // it back. Nor may a hook's StopIteration cross as itself: each iteration
    // on the way (PyIter_Next, a for loop) would take it for an end and drop it.
    if (returned() || PyErr_GivenExceptionMatches(type.ptr(), PyExc_StopIteration)) {
        type = reinterpret_borrow<object>(PyExc_BaseException);
        value = type("a runner's frames left in a process forked inside a hook");
        trace = object();
    }
    Py_XDECREF(in_the_interpreter.value);
    delete in_the_interpreter.carried;
    in_the_interpreter = {value.inc_ref().ptr(), new LeftInForkedChild(*this)};
    PyErr_Restore(type.release().ptr(), value.release().ptr(), trace.release().ptr());
}

void LeftInForkedChild::restore_hooks_error() const {
    PyErr_Restore(object(type_).release().ptr(), object(value_).release().ptr(),
                  object(trace_).release().ptr());
}

void LeftInForkedChild::finish() const {
    if (returned()) return;
    restore_hooks_error();
    throw error_already_set();
}

void LeftInForkedChild::end_process() const {
    // The standard pools' exit hook joins every worker that they started:
    // this thread too, when it is one, which it cannot.
    module_::import("concurrent.futures.thread")
        .attr("_threads_queues")
        .attr("pop")(python_imports().threading_current_thread(), none());
    if (!returned()) {
        restore_hooks_error();
        PyErr_Print();  // a SystemExit exits from here
        Py_Exit(1);
    }
    Py_Exit(0);
}

void throw_pending_error() {
    error_already_set error;
    if (in_the_interpreter.value == nullptr || error.value().ptr() != in_the_interpreter.value) throw error;
    LeftInForkedChild carried = *in_the_interpreter.carried;
    delete in_the_interpreter.carried;
    Py_CLEAR(in_the_interpreter.value);
    in_the_interpreter.carried = nullptr;
    throw carried;
}

handle caught(const error_already_set &e) {
    if (e.trace()) PyException_SetTraceback(e.value().ptr(), e.trace().ptr());
    return e.value();
}

}  // namespace vantorel::py
