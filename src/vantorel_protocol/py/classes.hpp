// Building the package's classes from C++.
//
// Classes that Python code sees with Python bases (a runner base, handler and
// exception classes, enums) are made by calling their metaclass, with C++
// functions bound as instance methods. Classes without Python bases are plain
// pybind11 classes, registered once per process: a module body that runs
// again (after a failed import) reuses the registered type.
#pragma once

#include "vantorel_protocol/py/imports.hpp"
#include "vantorel_protocol/py/kit.hpp"
#include "vantorel_protocol/py/uninit.hpp"

#include <initializer_list>
#include <optional>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace vantorel::py {

// Makes `type` refuse construction from Python, `T()` and `T.__new__(T)` alike,
// with a TypeError.
void refuse_construction(PyTypeObject *type);

// The methods a class was made with, recorded once when it is made. A fast
// path that runs a method's body without calling it, or skips the call, is
// taken only while these are still what the lookups give: a method that a
// host or a test suite replaces on the class, a subclass or an instance is
// called as before. Each test is a few lookups in the interpreter's type
// attribute cache, with no object made.
class OwnMethods {
public:
    // Nothing recorded: no class and no instance is judged to have them.
    OwnMethods() = default;

    // Records what `cls` resolves each of `names` (literals) to now, a name
    // that it lacks included, and its attribute read (`__getattribute__`).
    // The methods are held, so that a replacement can never be taken for one
    // of them at its address.
    OwnMethods(handle cls, std::initializer_list<const char *> names);

    // Whether `cls` is the recorded class itself and still resolves every
    // name to the recorded method.
    bool kept_by(handle cls) const;

    // Whether reading every name on `instance` gives the recorded method:
    // its class, the recorded one or a subclass, resolves it so, through the
    // recorded attribute read, and the instance has no attribute of its own
    // by that name. An instance's first test may turn its attributes into a
    // dict, once.
    bool kept_on(handle instance) const;

private:
    bool resolved_by(PyTypeObject *type) const;

    struct Method {
        object name;    // interned
        object method;  // null for a name that the class lacked
        bool resolved_by(PyTypeObject *type) const {
            return _PyType_Lookup(type, name.ptr()) == method.ptr();
        }
    };
    object cls_;
    Method getattribute_;
    std::vector<Method> methods_;
};

// An instance method of a class made by calling its metaclass, around
// `function` (a built-in function that takes the instance first). It behaves
// as a Python function does there: read from an instance it binds, read from
// the class it is itself, so that it still binds once stored back on its
// class or under another name on a subclass. (An instancemethod, read from
// the class, gives the bare built-in function, which binds to nothing.)
// `cls` is the class it is made for: it gives the qualified name and module.
object instance_method(handle function, const char *name, handle cls);

// The same for a class not made yet: `owner` is the qualified name of the
// class that will hold it, `module` that of its module.
object instance_method(handle function, const char *name, handle owner, handle module);

// Makes `function` (a built-in) a function of the package's own kind: a
// non-data descriptor that binds as a Python function does, with the given
// qualified name and module, which pickles and copies by reference. A
// method of `owner` (a class) refuses an instance of another class first,
// as the interpreter's own method descriptors do; without an owner (a
// static or class method) it takes what it is given.
object package_function(handle function, handle name, handle qualname, handle module,
                        handle owner = handle());

// Replaces every pybind11 function that `m` holds with a built-in function
// of the interpreter's own kind, bound to its module as a C extension's
// functions are: stored on a class it does not bind, it pickles by
// reference, shows a Python signature, and a profiler lists its calls. A
// function held under several names, or imported from another module of
// the package, is the same object in all.
void adopt_functions(module_ &m);

// The same for the methods, static methods and class methods of a class
// that pybind11 functions were bound to: read from the class, a method is
// itself, named as the class's own. A method made before its class (an
// abstract hook) learns here the class whose instances it takes.
void adopt_methods(handle cls);

// Whether `doc` begins with the text signature of a function named `name`,
// in the form the interpreter's own built-ins use: "name($self, x=None)\n--\n\n".
bool begins_with_text_signature(const char *name, const char *doc);

namespace doc_detail {
inline const char *doc_of(const char *doc) { return doc; }
inline const char *doc_of(const py::doc &doc) { return doc.value; }
template <class T>
const char *doc_of(const T &) {
    return nullptr;
}
}  // namespace doc_detail

// A pybind11 function named `name`. A doc among `extra` that begins with
// the function's own text signature takes the place of pybind11's signature
// line ("stop(self: handle, ...) -> None"): the interpreter then gives that
// signature as __text_signature__, which inspect.signature() and help()
// read, and the rest of the doc as __doc__.
template <class F, class... Extra>
py::cpp_function function_documented(F &&f, const char *name, const Extra &...extra) {
    const char *doc = nullptr;
    ((doc = doc_detail::doc_of(extra) != nullptr ? doc_detail::doc_of(extra) : doc), ...);
    std::optional<py::options> own_signature;
    if (begins_with_text_signature(name, doc)) {
        own_signature.emplace();
        own_signature->disable_function_signatures();
    }
    return py::cpp_function(std::forward<F>(f), py::name(name), extra...);
}

// The built-in function of a method: pybind11 hands a method out wrapped in
// an instancemethod.
inline py::handle builtin_of(const py::cpp_function &function) {
    return PyInstanceMethod_Check(function.ptr())
               ? py::handle(PyInstanceMethod_GET_FUNCTION(function.ptr()))
               : py::handle(function);
}

// A module-level function of `m`, as m.def() makes it, with a doc that may
// begin with its text signature (function_documented).
template <class F, class... Extra>
void def_documented(py::module_ &m, const char *name, F &&f, const Extra &...extra) {
    py::cpp_function function = function_documented(
        std::forward<F>(f), name, py::scope(m), py::sibling(py::getattr(m, name, py::none())),
        extra...);
    m.add_object(name, function, true /* overwrite */);
}

// The __reduce__ of a type whose instances hold native state: raises
// TypeError, as pickling or copying the interpreter's own such objects does.
// (Without one, pickle's protocols 0 and 1 save an object that cannot load.)
PyObject *reduce_refused(PyObject *self, PyObject *unused);

// Gives `cls` a __reduce__ that refuses pickling and copying with a
// TypeError, as the interpreter's own types without state to save do,
// unless it defines how it pickles. Without one, pickle's protocols 0 and 1
// would build pybind11's base type, which aborts the process.
void refuse_pickling_unless_defined(handle cls);

// Makes pybind11's own base type, which every class bound below derives from,
// raise TypeError where it would abort the process: called itself (reached
// through a class's __mro__), or for a Python subclass that registers no C++
// type, pybind11's allocation throws through the interpreter. Names it and
// its metaclass as the package's own (vantorel_protocol._NativeObject and
// _NativeType), the names help() shows among a class's bases. Once per process.
void guard_instance_base();

// Binds `T` as `name` in `m`, defining it through `define(py::class_<T>&)` the
// first time only. A class that `define` gives no constructor is made only by
// C++, and refuses construction from Python.
template <class T, class... Options, class Define>
py::object class_once(py::module_ &m, const char *name, Define &&define) {
    if (auto *info = py::detail::get_type_info(typeid(T))) {
        auto type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(info->type));
        m.attr(name) = type;
        return type;
    }
    guard_instance_base();
    py::class_<T, Options...> cls(m, name);
    refuse_use_before_init<T>();
    std::forward<Define>(define)(cls);
    // A constructor is a bound function; without one, __init__ is the slot wrapper.
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    PyObject *init = PyDict_GetItemString(type->tp_dict, "__init__");
    if (init == nullptr || Py_IS_TYPE(init, &PyWrapperDescr_Type)) refuse_construction(type);
    refuse_pickling_unless_defined(cls);
    adopt_methods(cls);
    return std::move(cls);
}

// A class made by calling a metaclass (type, abc.ABCMeta, ...).
class PyClass {
public:
    PyClass(py::module_ &m, const char *name, py::tuple bases, py::dict ns = py::dict(),
            py::object metaclass = py::reinterpret_borrow<py::object>(
                reinterpret_cast<PyObject *>(&PyType_Type)))
        : module_(m) {
        ns["__module__"] = m.attr("__name__");
        ns["__qualname__"] = name;
        type_ = metaclass(name, bases, ns);
        m.attr(name) = type_;
    }

    // An instance method; `f` takes the instance as its first argument.
    template <class F, class... Extra>
    PyClass &def(const char *name, F &&f, const Extra &...extra) {
        type_.attr(name) = method(name, std::forward<F>(f), extra...);
        return *this;
    }

    // An instance method around a built-in function made elsewhere, which
    // takes the instance as its first argument.
    PyClass &def_function(const char *name, handle function) {
        type_.attr(name) = instance_method(function, name, type_);
        return *this;
    }

    // pybind11 treats a function named __init__ as its own constructor, so
    // the initialiser is made under another name and then assigned.
    template <class F, class... Extra>
    PyClass &def_init(F &&f, const Extra &...extra) {
        type_.attr("__init__") = method_made_as("__init__", "_init", std::forward<F>(f), extra...);
        return *this;
    }

    template <class F, class... Extra>
    PyClass &def_static(const char *name, F &&f, const Extra &...extra) {
        type_.attr(name) = py::staticmethod(
            py::cpp_function(std::forward<F>(f), py::name(name), extra...));
        return *this;
    }

    // A read-only property; its doc is its getter's.
    template <class Get>
    PyClass &def_property(const char *name, Get &&get, const py::doc &doc) {
        type_.attr(name) =
            py::python_imports().builtins_property(method(name, std::forward<Get>(get), doc));
        return *this;
    }

    template <class Get>
    PyClass &def_property(const char *name, Get &&get) {
        type_.attr(name) =
            py::python_imports().builtins_property(method(name, std::forward<Get>(get)));
        return *this;
    }

    template <class Get, class Set,
              class = std::enable_if_t<!std::is_same_v<std::decay_t<Set>, py::doc>>>
    PyClass &def_property(const char *name, Get &&get, Set &&set) {
        type_.attr(name) = py::python_imports().builtins_property(
            method(name, std::forward<Get>(get)), method(name, std::forward<Set>(set)));
        return *this;
    }

    PyClass &attr(const char *name, py::handle value) {
        type_.attr(name) = value;
        return *this;
    }

    const py::object &type() const { return type_; }

private:
    template <class F, class... Extra>
    py::object method(const char *name, F &&f, const Extra &...extra) {
        return method_made_as(name, name, std::forward<F>(f), extra...);
    }

    // The function is made as `made_as`, the name its errors give.
    template <class F, class... Extra>
    py::object method_made_as(const char *name, const char *made_as, F &&f,
                              const Extra &...extra) {
        py::cpp_function function =
            function_documented(std::forward<F>(f), made_as, py::is_method(type_), extra...);
        return instance_method(builtin_of(function), name, type_);
    }

    py::module_ &module_;
    py::object type_;
};

// A Python exception class derived from `base`, defined in module `m`.
inline py::object make_exception(py::module_ &m, const char *name, py::handle base) {
    std::string qualified = m.attr("__name__").cast<std::string>() + "." + name;
    auto type = py::reinterpret_steal<py::object>(
        PyErr_NewException(qualified.c_str(), base.ptr(), nullptr));
    if (!type) throw py::error_already_set();
    m.attr(name) = type;
    return type;
}

// An abstract hook: a method that abc.ABCMeta lists in __abstractmethods__ and
// whose own body still runs when a subclass calls it through super().
struct AbstractMethod {
    py::object function;
};

// Defines the descriptor type (once per process) in `m` under `name`.
py::object define_abstract_method_type(py::module_ &m, const char *name);

// Wraps `f` (which takes the instance first) as an abstract hook of the
// class named `owner` in `m`, made after it: the hook's function is an
// instance method, with its name, qualified name and doc.
template <class F, class... Extra>
py::object abstract_method(py::module_ &m, const char *owner, const char *name, F &&f,
                           const Extra &...extra) {
    py::cpp_function fn =
        function_documented(std::forward<F>(f), name, py::is_method(py::none()), extra...);
    py::object method = instance_method(builtin_of(fn), name, py::str(owner), m.attr("__name__"));
    return py::cast(AbstractMethod{std::move(method)});
}

}  // namespace vantorel::py
