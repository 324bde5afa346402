#include "vantorel_protocol/py/names.hpp"

namespace vantorel::py {

str interned(const char *name) {
    auto text = reinterpret_steal<str>(PyUnicode_InternFromString(name));
    if (!text) throw error_already_set();
    return text;
}

object builtin(const char *name) {
    // Kept for the process (never freed: the cache must outlive every module
    // body that could run again after a failed import). Builtins are not
    // rebound in practice, and a hot path such as a stream read asks for
    // `next` on every message.
    static dict *cache = new dict();
    if (PyObject *found = PyDict_GetItemString(cache->ptr(), name)) {
        return reinterpret_borrow<object>(found);
    }
    object value = module_::import("builtins").attr(name);
    (*cache)[name] = value;
    return value;
}

bool truthy(handle value) {
    const int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw error_already_set();
    return result != 0;
}

bool compare(handle a, handle b, int op) {
    const int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (result < 0) throw error_already_set();
    return result != 0;
}

}  // namespace vantorel::py
