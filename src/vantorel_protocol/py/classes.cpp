#include "vantorel_protocol/py/classes.hpp"
#include "vantorel_protocol/py/names.hpp"

namespace vantorel::py {

void refuse_construction(PyTypeObject *type) {
    // Without a constructor pybind11 still hands out an instance through the
    // inherited __new__, and its methods then run on uninitialised storage.
    // With no tp_new of its own, every inherited __new__ refuses it as unsafe.
    type->tp_flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    type->tp_new = nullptr;
    if (PyDict_DelItemString(type->tp_dict, "__new__") != 0) PyErr_Clear();
    PyType_Modified(type);
}

namespace {

// What `type` resolves `name` to, held; null when it has no such attribute.
object resolved(PyTypeObject *type, handle name) {
    return reinterpret_borrow<object>(_PyType_Lookup(type, name.ptr()));
}

}  // namespace

OwnMethods::OwnMethods(handle cls, std::initializer_list<const char *> names)
    : cls_(reinterpret_borrow<object>(cls)) {
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    auto record = [type](const char *name) {
        handle key = literal_name(name);
        return Method{reinterpret_borrow<object>(key), resolved(type, key)};
    };
    getattribute_ = record("__getattribute__");
    methods_.reserve(names.size());
    for (const char *name : names) methods_.push_back(record(name));
}

bool OwnMethods::resolved_by(PyTypeObject *type) const {
    if (!getattribute_.resolved_by(type)) return false;
    for (const Method &m : methods_) {
        if (!m.resolved_by(type)) return false;
    }
    return true;
}

bool OwnMethods::kept_by(handle cls) const {
    return cls_ && cls.is(cls_) && resolved_by(reinterpret_cast<PyTypeObject *>(cls.ptr()));
}

bool OwnMethods::kept_on(handle instance) const {
    if (!cls_ || !resolved_by(Py_TYPE(instance.ptr()))) return false;
    // The instance's own attributes come before a method of its class. A
    // dict that could not be made is taken as one that may hold anything.
    PyObject **dict = _PyObject_GetDictPtr(instance.ptr());
    if (dict == nullptr) {
        PyTypeObject *type = Py_TYPE(instance.ptr());
        return type->tp_dictoffset == 0 && !(type->tp_flags & Py_TPFLAGS_MANAGED_DICT);
    }
    if (*dict == nullptr) return true;
    for (const Method &m : methods_) {
        if (PyDict_GetItemWithError(*dict, m.name.ptr()) != nullptr) return false;
        if (PyErr_Occurred()) throw error_already_set();
    }
    return true;
}

py::object define_abstract_method_type(py::module_ &m, const char *name) {
    return class_once<AbstractMethod>(m, name, [](py::class_<AbstractMethod> &cls) {
        cls.def_property_readonly("__isabstractmethod__",
                                  [](const AbstractMethod &) { return true; })
            // Read from the class it stays itself, so that abc.ABCMeta sees
            // the hook as abstract in subclasses that do not define it.
            .def("__get__",
                 [](py::object self, py::object obj, py::object type) -> py::object {
                     if (obj.is_none()) return self;
                     return self.cast<const AbstractMethod &>().function.attr("__get__")(obj, type);
                 },
                 py::arg("obj"), py::arg("type") = py::none())
            .def("__call__", [](const AbstractMethod &self, py::args args, py::kwargs kwargs) {
                return self.function(*args, **kwargs);
            });
    });
}

}  // namespace vantorel::py
