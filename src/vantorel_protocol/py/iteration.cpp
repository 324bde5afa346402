#include "vantorel_protocol/py/iteration.hpp"
#include "vantorel_protocol/py/errors.hpp"

namespace vantorel::py {

void raise_not_an_iterator(handle object) {
    // The interpreter's own wording, the type name cut where it cuts it.
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not an iterator",
                 Py_TYPE(object.ptr())->tp_name);
    throw error_already_set();
}

std::optional<object> try_next(handle iterator) {
    require_iterator(iterator);
    PyObject *value = PyIter_Next(iterator.ptr());
    if (value == nullptr) {
        if (PyErr_Occurred()) throw_pending_error();
        return std::nullopt;
    }
    return reinterpret_steal<object>(value);
}

}  // namespace vantorel::py
