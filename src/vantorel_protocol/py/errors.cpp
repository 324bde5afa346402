#include "vantorel_protocol/py/errors.hpp"

namespace vantorel::py {

namespace {

[[noreturn]] void raise_with_cause(handle cause) {
    if (cause) {
        // PyErr_Fetch hands over the pending exception unnormalised; the
        // cause can only be set on an exception instance.
        PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
        PyErr_Fetch(&type, &value, &trace);
        PyErr_NormalizeException(&type, &value, &trace);
        if (value != nullptr) PyException_SetCause(value, cause.inc_ref().ptr());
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
    } catch (builtin_exception &e) {
        e.set_error();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
}

handle caught(const error_already_set &e) {
    if (e.trace()) PyException_SetTraceback(e.value().ptr(), e.trace().ptr());
    return e.value();
}

}  // namespace vantorel::py
