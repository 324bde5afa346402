#include "vantorel_protocol/py/classes.hpp"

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
