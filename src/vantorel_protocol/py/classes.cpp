#include "vantorel_protocol/py/classes.hpp"
#include "vantorel_protocol/py/errors.hpp"
#include "vantorel_protocol/py/names.hpp"

#include <structmember.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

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

newfunc instance_base_new = nullptr;  // pybind11's own, which the guard calls

PyObject *guarded_instance_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    try {
        return instance_base_new(type, args, kwargs);
    } catch (error_already_set &e) {
        e.restore();
    } catch (const std::exception &e) {
        // "instance allocation failed: new instance has no pybind11-registered base types"
        PyErr_Format(PyExc_TypeError, "cannot create '%s' instances: %s", type->tp_name, e.what());
    }
    return nullptr;
}

}  // namespace

void guard_instance_base() {
    auto *base = reinterpret_cast<PyTypeObject *>(detail::get_internals().instance_base);
    if (base->tp_new == guarded_instance_new) return;
    instance_base_new = base->tp_new;
    base->tp_new = guarded_instance_new;
    PyType_Modified(base);
    // The extension's own pybind11 state (see CMakeLists.txt): help() and a
    // class's __mro__ show the base type and metaclass as the package's.
    auto present = [](handle type, const char *name) {
        setattr(type, "__name__", str(name));
        setattr(type, "__qualname__", str(name));
        setattr(type, "__module__", str("vantorel_protocol"));
    };
    present(reinterpret_cast<PyObject *>(base), "_NativeObject");
    present(reinterpret_cast<PyObject *>(Py_TYPE(base)), "_NativeType");
}

namespace {

// What `type` resolves `name` to, held; null when it has no such attribute.
object resolved(PyTypeObject *type, handle name) {
    return reinterpret_borrow<object>(_PyType_Lookup(type, name.ptr()));
}

}  // namespace

namespace {

// What every function that this extension binds with pybind11 runs: a
// function of another extension's pybind11 has another dispatcher.
PyCFunction pybind11_dispatcher() {
    static const PyCFunction made = [] {
        cpp_function probe([] {});
        return PyCFunction_GET_FUNCTION(probe.ptr());
    }();
    return made;
}

// The record of a pybind11 function of this extension; null for any other object.
const detail::function_record *record_of(PyObject *function) {
    if (!PyCFunction_Check(function) || PyCFunction_GET_FUNCTION(function) != pybind11_dispatcher())
        return nullptr;
    PyObject *self = PyCFunction_GET_SELF(function);
    if (self == nullptr || !PyCapsule_CheckExact(self)) return nullptr;
    return static_cast<const detail::function_record *>(
        PyCapsule_GetPointer(self, PyCapsule_GetName(self)));
}

// The signature of a pybind11 function of a single overload, as
// inspect.signature() gives a Python function's: its parameters' names,
// kinds and default values, without pybind11's C++ annotations. The
// instance a method takes first is positional-only, as a built-in method's
// is. None for an overloaded function, which has no one signature.
object derived_signature(const detail::function_record *rec) {
    if (rec == nullptr || rec->next != nullptr) return none();
    // Kept for the process: released at exit, it would outlive the interpreter.
    static handle inspect = object(module_::import("inspect")).release();
    object parameter = inspect.attr("Parameter");
    object empty = parameter.attr("empty");
    list parameters;
    auto add = [&](const std::string &name, const char *kind, handle value) {
        parameters.append(parameter(name, parameter.attr(kind), arg("default") = value));
    };
    const std::size_t named = rec->nargs - rec->has_args - rec->has_kwargs;
    for (std::size_t i = 0; i < named; ++i) {
        if (i == rec->nargs_pos && rec->has_args) add("args", "VAR_POSITIONAL", empty);
        const bool has_record = i < rec->args.size();
        std::string name;
        if (has_record && rec->args[i].name != nullptr) {
            name = rec->args[i].name;
        } else if (i == 0 && rec->is_method) {
            name = "self";
        } else {
            name = "arg" + std::to_string(i - (rec->is_method ? 1 : 0));
        }
        const char *kind = (i < rec->nargs_pos_only || (i == 0 && rec->is_method))
                               ? "POSITIONAL_ONLY"
                           : i < rec->nargs_pos ? "POSITIONAL_OR_KEYWORD"
                                                : "KEYWORD_ONLY";
        add(name, kind, has_record && rec->args[i].value ? rec->args[i].value : handle(empty));
    }
    if (rec->has_args && rec->nargs_pos >= named) add("args", "VAR_POSITIONAL", empty);
    if (rec->has_kwargs) add("kwargs", "VAR_KEYWORD", empty);
    return inspect.attr("Signature")(parameters);
}

// What instance_method() makes: a callable that forwards to the built-in
// function, and a non-data descriptor that binds as a Python function does.
struct InstanceMethod {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *function;
    PyObject *owner;  // the class whose instances it takes first; null for a static method
    PyObject *name;
    PyObject *qualname;
    PyObject *dict;  // attributes set on it, as on a function; __module__ among them
    PyObject *annotations;  // made when first read, as a function's are
    PyObject *weakrefs;
};

InstanceMethod *as_method(PyObject *self) { return reinterpret_cast<InstanceMethod *>(self); }

// A method refuses an instance of another class, as the interpreter's own
// method descriptors do: its body would take any object for the instance.
bool refuses_instance(InstanceMethod *method, PyObject *const *args, Py_ssize_t nargs) {
    if (method->owner == nullptr) return false;
    auto *owner = reinterpret_cast<PyTypeObject *>(method->owner);
    if (nargs == 0) {
        PyErr_Format(PyExc_TypeError, "descriptor '%U' of '%s' object needs an argument",
                     method->name, owner->tp_name);
        return true;
    }
    if (PyObject_TypeCheck(args[0], owner)) return false;
    PyErr_Format(PyExc_TypeError, "descriptor '%U' requires a '%s' object but received a '%s'",
                 method->name, owner->tp_name, Py_TYPE(args[0])->tp_name);
    return true;
}

PyObject *method_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                            PyObject *kwnames) {
    InstanceMethod *method = as_method(self);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (refuses_instance(method, args, nargs)) return nullptr;
    PyObject *result = PyObject_Vectorcall(method->function, args, nargsf, kwnames);
    if (result == nullptr) {
        reword_argument_mismatch(method->function, record_of(method->function), method->qualname,
                                 nargs, kwnames);
    }
    return result;
}

PyObject *method_get(PyObject *self, PyObject *instance, PyObject *) {
    if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

// Whether the signature that help() shows comes from the function's
// pybind11 record: its doc does not begin with a text signature of its own.
const detail::function_record *described_by_record(PyObject *function) {
    const detail::function_record *rec = record_of(function);
    if (rec == nullptr || rec->next != nullptr) return nullptr;
    return getattr(function, "__text_signature__", none()).is_none() ? rec : nullptr;
}

// What inspect.signature() and help() read: the signature that the
// built-in function's doc begins with, as __text_signature__, or else the
// one its record gives, as __signature__, in place of pybind11's C++
// signature line.
PyObject *method_text_signature(PyObject *self, void *) {
    return PyObject_GetAttrString(as_method(self)->function, "__text_signature__");
}

PyObject *method_signature(PyObject *self, void *) {
    try {
        return derived_signature(described_by_record(as_method(self)->function))
            .release()
            .ptr();
    } catch (...) {
        rethrow_forced_unwind();
        restore_current_exception();
        return nullptr;
    }
}

// The built-in function's doc; where its signature comes from its record,
// the doc it was given, without pybind11's C++ signature line.
PyObject *method_doc(PyObject *self, void *) {
    try {
        PyObject *function = as_method(self)->function;
        if (const detail::function_record *rec = described_by_record(function)) {
            if (rec->doc == nullptr || *rec->doc == '\0') Py_RETURN_NONE;
            return str(rec->doc).release().ptr();
        }
        return PyObject_GetAttrString(function, "__doc__");
    } catch (...) {
        rethrow_forced_unwind();
        restore_current_exception();
        return nullptr;
    }
}

// A dict, as a function's __annotations__ is: empty until something is set,
// so that typing.get_type_hints() gives {} for it.
PyObject *method_annotations(PyObject *self, void *) {
    InstanceMethod *m = as_method(self);
    if (m->annotations == nullptr) m->annotations = PyDict_New();
    return Py_XNewRef(m->annotations);
}

int method_set_annotations(PyObject *self, PyObject *value, void *) {
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(as_method(self)->annotations, Py_XNewRef(value));
    return 0;
}

// Pickled and copied as a function is: by reference, its module and qualified name.
PyObject *method_reduce(PyObject *self, PyObject *) { return Py_NewRef(as_method(self)->qualname); }

PyObject *method_repr(PyObject *self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_method(self)->qualname, self);
}

int method_traverse(PyObject *self, visitproc visit, void *arg) {
    InstanceMethod *m = as_method(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(m->function);
    Py_VISIT(m->owner);
    Py_VISIT(m->name);
    Py_VISIT(m->qualname);
    Py_VISIT(m->dict);
    Py_VISIT(m->annotations);
    return 0;
}

int method_clear(PyObject *self) {
    InstanceMethod *m = as_method(self);
    Py_CLEAR(m->function);
    Py_CLEAR(m->owner);
    Py_CLEAR(m->name);
    Py_CLEAR(m->qualname);
    Py_CLEAR(m->dict);
    Py_CLEAR(m->annotations);
    return 0;
}

void method_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (as_method(self)->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    method_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// Made on first use and kept for the process: the classes that hold its
// instances outlive any one run of a module body.
PyTypeObject *instance_method_type() {
    static PyTypeObject *made = [] {
        static PyMemberDef members[] = {
            {"__name__", T_OBJECT, offsetof(InstanceMethod, name), READONLY, nullptr},
            {"__qualname__", T_OBJECT, offsetof(InstanceMethod, qualname), READONLY, nullptr},
            // __module__ lives in the instance's dict: as a member it would
            // stand in the type's dict, where the type's own __module__ is.
            {"__dictoffset__", T_PYSSIZET, offsetof(InstanceMethod, dict), READONLY, nullptr},
            {"__vectorcalloffset__", T_PYSSIZET, offsetof(InstanceMethod, vectorcall), READONLY,
             nullptr},
            {"__weaklistoffset__", T_PYSSIZET, offsetof(InstanceMethod, weakrefs), READONLY,
             nullptr},
            {nullptr, 0, 0, 0, nullptr},
        };
        static PyMethodDef methods[] = {
            {"__reduce__", &method_reduce, METH_NOARGS, nullptr},
            {nullptr, nullptr, 0, nullptr},
        };
        static PyGetSetDef getset[] = {
            {"__doc__", &method_doc, nullptr, nullptr, nullptr},
            {"__dict__", &PyObject_GenericGetDict, &PyObject_GenericSetDict, nullptr, nullptr},
            {"__annotations__", &method_annotations, &method_set_annotations, nullptr, nullptr},
            {"__text_signature__", &method_text_signature, nullptr, nullptr, nullptr},
            {"__signature__", &method_signature, nullptr, nullptr, nullptr},
            {nullptr, nullptr, nullptr, nullptr, nullptr},
        };
        static PyType_Slot slots[] = {
            {Py_tp_call, reinterpret_cast<void *>(&PyVectorcall_Call)},
            {Py_tp_descr_get, reinterpret_cast<void *>(&method_get)},
            {Py_tp_repr, reinterpret_cast<void *>(&method_repr)},
            {Py_tp_traverse, reinterpret_cast<void *>(&method_traverse)},
            {Py_tp_clear, reinterpret_cast<void *>(&method_clear)},
            {Py_tp_dealloc, reinterpret_cast<void *>(&method_dealloc)},
            {Py_tp_members, members},
            {Py_tp_methods, methods},
            {Py_tp_getset, getset},
            {0, nullptr},
        };
        // A method descriptor: the interpreter may call it with the instance
        // first instead of making a bound method, which is the same call.
        static PyType_Spec spec = {
            "vantorel_protocol.function", static_cast<int>(sizeof(InstanceMethod)), 0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
                Py_TPFLAGS_DISALLOW_INSTANTIATION,
            slots};
        auto *type = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&spec));
        if (type == nullptr) throw error_already_set();
        return type;
    }();
    return made;
}

}  // namespace

bool begins_with_text_signature(const char *name, const char *doc) {
    if (doc == nullptr) return false;
    const std::string_view text(doc), own(name);
    if (text.substr(0, own.size()) != own || text.substr(own.size(), 1) != "(") return false;
    // As the interpreter reads it: the signature ends at ")\n--\n\n", before any blank line.
    const std::size_t end = text.find(")\n--\n\n");
    return end != std::string_view::npos &&
           text.substr(0, end).find("\n\n") == std::string_view::npos;
}

object instance_method(handle function, const char *name, handle cls) {
    object method_name = reinterpret_steal<object>(PyUnicode_InternFromString(name));
    if (!method_name) throw error_already_set();
    return package_function(function, method_name,
                            str(cls.attr("__qualname__")) + str(".") + method_name,
                            cls.attr("__module__"), cls);
}

object instance_method(handle function, const char *name, handle owner, handle module) {
    object method_name = reinterpret_steal<object>(PyUnicode_InternFromString(name));
    if (!method_name) throw error_already_set();
    return package_function(function, method_name, str(owner) + str(".") + method_name, module);
}

object package_function(handle function, handle name, handle qualname, handle module,
                        handle owner) {
    dict attributes;
    attributes["__module__"] = module;
    auto *self = PyObject_GC_New(InstanceMethod, instance_method_type());
    if (self == nullptr) throw error_already_set();
    self->vectorcall = &method_vectorcall;
    self->function = function.inc_ref().ptr();
    self->owner = owner.inc_ref().ptr();
    self->name = name.inc_ref().ptr();
    self->qualname = qualname.inc_ref().ptr();
    self->dict = attributes.release().ptr();
    self->annotations = nullptr;
    self->weakrefs = nullptr;
    PyObject_GC_Track(self);
    return reinterpret_steal<object>(reinterpret_cast<PyObject *>(self));
}

namespace {

// A module function of the package is the interpreter's own built-in
// function (builtin_function_or_method) bound to its module, as a C
// extension's functions are: stored on a class it does not bind, it pickles
// by name, its doc carries its text signature, and a profiler sees the call.
// The interpreter calls a built-in's C function with the module alone (its
// specialised calls bypass any other way in), so each module function has
// an entry point of its own, one of a fixed table, which finds the pybind11
// function that it stands for.
struct ModuleFunction {
    PyMethodDef def;       // what the built-in function points to; its strings below
    PyObject *function;    // the pybind11 function, the latest of a module body run again
    PyObject *name;        // interned
    std::string qualified;  // module.name, under which a body run again finds it
    std::string name_text, doc, signed_doc;
};

// Entries and the functions behind them are kept for the process (GIL-guarded):
// a module body run again after a failed import reuses its functions' entries.
constexpr std::size_t kModuleFunctionEntries = 128;
std::array<ModuleFunction *, kModuleFunctionEntries> module_functions{};
std::size_t module_functions_used = 0;

template <std::size_t Entry>
PyObject *module_function_entry(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                PyObject *kwnames) {
    const ModuleFunction &f = *module_functions[Entry];
    PyObject *result =
        PyObject_Vectorcall(f.function, args, static_cast<std::size_t>(nargs), kwnames);
    if (result == nullptr) {
        reword_argument_mismatch(f.function, record_of(f.function), f.name, nargs, kwnames);
    }
    return result;
}

template <std::size_t... Entries>
constexpr std::array<_PyCFunctionFastWithKeywords, sizeof...(Entries)> module_function_entries(
    std::index_sequence<Entries...>) {
    return {{&module_function_entry<Entries>...}};
}

constexpr auto kModuleFunctionEntryPoints =
    module_function_entries(std::make_index_sequence<kModuleFunctionEntries>());

// The signature that a built-in function's doc begins with, for `function`:
// "($module, a, b=1)", the form inspect.signature() reads; "" where it has none.
std::string module_function_signature(handle function, const detail::function_record *rec) {
    std::string signature;
    object own = getattr(function, "__text_signature__", none());
    if (!own.is_none()) {
        signature = str(own);
    } else if (rec != nullptr && rec->next == nullptr) {
        signature = str(derived_signature(rec));
    }
    if (signature.empty() || signature.rfind("($", 0) == 0) return signature;
    return signature == "()" ? "($module)" : "($module, " + signature.substr(1);
}

// The entry of the function named `name` in `module` (names), made on its
// first adoption; `function` is the pybind11 function that it calls from now on.
ModuleFunction &module_function(handle function, handle name, handle module) {
    const std::string name_text = str(name);
    const std::string qualified = std::string(str(module)) + "." + name_text;
    for (std::size_t i = 0; i < module_functions_used; ++i) {
        ModuleFunction &known = *module_functions[i];
        if (known.qualified != qualified) continue;
        Py_SETREF(known.function, function.inc_ref().ptr());
        return known;
    }
    if (module_functions_used == kModuleFunctionEntries) {
        raise(PyExc_SystemError, "more module functions than entries for them (" +
                                     std::to_string(kModuleFunctionEntries) +
                                     "): raise kModuleFunctionEntries");
    }
    const detail::function_record *rec = record_of(function.ptr());
    auto *made = new ModuleFunction{};
    made->name = PyUnicode_InternFromString(name_text.c_str());
    if (made->name == nullptr) {
        delete made;
        throw error_already_set();
    }
    made->function = function.inc_ref().ptr();
    made->qualified = qualified;
    made->name_text = name_text;
    if (getattr(function, "__text_signature__", none()).is_none() && rec != nullptr &&
        rec->next == nullptr) {
        made->doc = rec->doc != nullptr ? rec->doc : "";
    } else {
        object doc = getattr(function, "__doc__", none());
        made->doc = doc.is_none() ? "" : str(doc).cast<std::string>();
    }
    const std::string signature = module_function_signature(function, rec);
    made->signed_doc =
        signature.empty() ? made->doc : made->name_text + signature + "\n--\n\n" + made->doc;
    made->def.ml_name = made->name_text.c_str();
    made->def.ml_meth = reinterpret_cast<PyCFunction>(
        reinterpret_cast<void (*)()>(kModuleFunctionEntryPoints[module_functions_used]));
    made->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    made->def.ml_doc = made->signed_doc.c_str();
    module_functions[module_functions_used++] = made;
    return *made;
}

// The built-in function made for each pybind11 function, kept for the
// process: a function imported into several modules is one object in all.
PyObject *adopted_functions() {
    static PyObject *made = [] {
        PyObject *functions = PyDict_New();
        if (functions == nullptr) throw error_already_set();
        return functions;
    }();
    return made;
}

object adopted(handle function, module_ &m) {
    PyObject *known = PyDict_GetItemWithError(adopted_functions(), function.ptr());
    if (known != nullptr) return reinterpret_borrow<object>(known);
    if (PyErr_Occurred()) throw error_already_set();
    object module_name = function.attr("__module__");
    // Bound to the module that defined it, which is importing or imported.
    object module = module_name.equal(m.attr("__name__"))
                        ? reinterpret_borrow<object>(m)
                        : module_::import("sys").attr("modules")[module_name];
    ModuleFunction &entry = module_function(function, function.attr("__name__"), module_name);
    object made = reinterpret_steal<object>(
        PyCFunction_NewEx(&entry.def, module.ptr(), module_name.ptr()));
    if (!made) throw error_already_set();
    // A default that the signature's text cannot give (an object's repr)
    // would leave inspect.signature() with nothing: the doc alone then.
    if (entry.def.ml_doc != entry.doc.c_str()) {
        try {
            module_::import("inspect").attr("signature")(made);
        } catch (error_already_set &e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
            entry.def.ml_doc = entry.doc.c_str();
        }
    }
    if (PyDict_SetItem(adopted_functions(), function.ptr(), made.ptr()) != 0)
        throw error_already_set();
    return made;
}

}  // namespace

void adopt_functions(module_ &m) {
    dict names = reinterpret_borrow<dict>(m.attr("__dict__"));
    for (auto item : dict(names)) {
        handle value = item.second;
        if (record_of(value.ptr()) == nullptr) continue;
        // Under another name too (an alias, a default kept for later): the same object.
        names[item.first] = adopted(value, m);
    }
    // The static and class methods of the classes it made by calling their
    // metaclass, and the class that its methods made before it take first.
    object module_name = m.attr("__name__");
    for (auto item : dict(names)) {
        handle value = item.second;
        if (PyType_Check(value.ptr()) && module_name.equal(value.attr("__module__")))
            adopt_methods(value);
    }
}

void adopt_methods(handle cls) {
    object module = cls.attr("__module__");
    object owner = cls.attr("__qualname__");
    dict own = reinterpret_borrow<dict>(reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict);
    const detail::type_info *abstract = detail::get_type_info(typeid(AbstractMethod));
    for (auto item : dict(own)) {
        handle value = item.second;
        object qualname = owner + str(".") + reinterpret_borrow<object>(item.first);
        if (abstract != nullptr && PyObject_TypeCheck(value.ptr(), abstract->type))
            value = value.cast<AbstractMethod &>().function;
        if (Py_IS_TYPE(value.ptr(), instance_method_type())) {
            // A method made before its class, under the class's name: it
            // takes the class's instances first.
            InstanceMethod *method = as_method(value.ptr());
            if (method->owner == nullptr && qualname.equal(handle(method->qualname)))
                method->owner = cls.inc_ref().ptr();
        } else if (PyInstanceMethod_Check(value.ptr())) {
            handle function = PyInstanceMethod_GET_FUNCTION(value.ptr());
            if (record_of(function.ptr()) == nullptr) continue;
            setattr(cls, item.first,
                    package_function(function, item.first, qualname, module, cls));
        } else if (PyObject_TypeCheck(value.ptr(), &PyStaticMethod_Type) ||
                   PyObject_TypeCheck(value.ptr(), &PyClassMethod_Type)) {
            object function = value.attr("__func__");
            if (record_of(function.ptr()) == nullptr) continue;
            setattr(cls, item.first,
                    reinterpret_borrow<object>(reinterpret_cast<PyObject *>(Py_TYPE(value.ptr())))(
                        package_function(function, item.first, qualname, module)));
        }
    }
}

PyObject *reduce_refused(PyObject *self, PyObject *) {
    PyErr_Format(PyExc_TypeError, "cannot pickle '%s' object", Py_TYPE(self)->tp_name);
    return nullptr;
}

void refuse_pickling_unless_defined(handle cls) {
    for (const char *defined : {"__reduce__", "__reduce_ex__", "__getstate__"}) {
        if (PyDict_GetItemString(reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict, defined))
            return;
    }
    setattr(cls, "__reduce__",
            cpp_function(
                [](handle self) -> object {
                    reduce_refused(self.ptr(), nullptr);
                    throw error_already_set();
                },
                name("__reduce__"), is_method(cls),
                "Raise TypeError: the object holds native state, which is not pickled or copied."));
}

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
            // Its function's doc: the class's own __doc__ would hide it.
            .def_property_readonly("__doc__",
                                   [](const AbstractMethod &self) -> py::object {
                                       return self.function.attr("__doc__");
                                   })
            // Pickled and copied as the function it stands for is: by reference.
            .def("__reduce__",
                 [](const AbstractMethod &self) -> py::object {
                     return self.function.attr("__qualname__");
                 })
            // Its function's attributes (__name__, ...), as a decorator's wrapper has them.
            .def("__getattr__", [](const AbstractMethod &self, const py::str &name) {
                return self.function.attr(name);
            })
            // Read from the class it stays itself, so that abc.ABCMeta sees
            // the hook as abstract in subclasses that do not define it.
            .def("__get__",
                 [](py::object self, py::object obj, py::object type) -> py::object {
                     if (obj.is_none()) return self;
                     // Bound as a function is bound: its __func__ is the hook itself.
                     auto bound = reinterpret_steal<object>(PyMethod_New(self.ptr(), obj.ptr()));
                     if (!bound) throw error_already_set();
                     return bound;
                 },
                 py::arg("obj"), py::arg("type") = py::none())
            .def("__call__", [](const AbstractMethod &self, py::args args, py::kwargs kwargs) {
                return self.function(*args, **kwargs);
            });
    });
}

}  // namespace vantorel::py
