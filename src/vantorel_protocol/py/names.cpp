#include "vantorel_protocol/py/names.hpp"

#include <unordered_map>

namespace vantorel::py {

str interned(const char *name) {
    auto text = reinterpret_steal<str>(PyUnicode_InternFromString(name));
    if (!text) throw error_already_set();
    return text;
}

handle literal_name(const char *literal) {
    static auto *cache = new std::unordered_map<const char *, PyObject *>();
    auto found = cache->find(literal);
    if (found != cache->end()) return found->second;
    return cache->emplace(literal, interned(literal).release().ptr()).first->second;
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
