// Iterator types for C++ classes, made against the C API.
//
// The work loop makes several iterator objects per work item and advances
// each a few times; as pybind11 classes, each one cost a type lookup by name
// hash and an instance registration to make, and a dispatch through the
// argument casters for every step, more than the step itself does. Here the
// type's tp_iternext calls the C++ object directly.
//
// `T` has `py::object next()`, which throws py::stop_iteration at its end,
// and may have `void close()`, bound as the method close(). The object lives
// inside the Python object and is destroyed with it, with the GIL held.
//
// The sequence ends as a generator's does: only by its own end. A
// StopIteration that the code it runs raises (a host's hook) is an error of
// that code (generator_step, errors.hpp), and after an error the sequence is
// over. A `T` that stands for a class's `__next__` instead, which hands its
// stream's StopIteration on as its own end, declares
// `static constexpr bool kPassesStopIteration = true;`.
#pragma once

#include "vantorel_protocol/py/classes.hpp"
#include "vantorel_protocol/py/errors.hpp"
#include "vantorel_protocol/py/kit.hpp"

#include <new>
#include <type_traits>
#include <utility>

namespace vantorel::py {

template <class T>
class NativeIterator {
public:
    // Makes the type once per process, and binds it as `name` in `m`.
    // `qualified_name` ("package.module.Name") is a literal: the type keeps it.
    static void define(module_ &m, const char *name, const char *qualified_name) {
        m.attr(name) = handle(reinterpret_cast<PyObject *>(type(qualified_name)));
    }

    // A new iterator holding a T made from `args`. The type must be defined.
    template <class... Args>
    static object make(Args &&...args) {
        auto *self = PyObject_New(Object, type(nullptr));
        if (self == nullptr) throw error_already_set();
        self->constructed = false;
        self->finished = false;
        object owner = reinterpret_steal<object>(reinterpret_cast<PyObject *>(self));
        new (&self->storage) T(std::forward<Args>(args)...);
        self->constructed = true;
        return owner;
    }

private:
    struct Object {
        PyObject_HEAD
        alignas(T) unsigned char storage[sizeof(T)];
        bool constructed;
        bool finished;  // ended by an error: asked again, it is at its end
    };

    template <class U, class = void>
    struct PassesStopIteration : std::false_type {};
    template <class U>
    struct PassesStopIteration<U, std::void_t<decltype(U::kPassesStopIteration)>>
        : std::bool_constant<U::kPassesStopIteration> {};
    static constexpr bool kGenerator = !PassesStopIteration<T>::value;

    // Runs `f`, a step of T, as the sequence's kind has it.
    template <class F>
    static auto run(F &&f) -> decltype(std::forward<F>(f)()) {
        if constexpr (kGenerator) {
            return generator_step(std::forward<F>(f));
        } else {
            return std::forward<F>(f)();
        }
    }

    static T &get(PyObject *raw) {
        return *std::launder(reinterpret_cast<T *>(&reinterpret_cast<Object *>(raw)->storage));
    }

    static PyObject *iternext(PyObject *raw) {
        auto *self = reinterpret_cast<Object *>(raw);
        if (self->finished) return nullptr;
        try {
            return run([raw] { return get(raw).next(); }).release().ptr();
        } catch (stop_iteration &) {
            return nullptr;  // the end, without making an exception object
        } catch (LeftInForkedChild &left) {
            left.restore();
            return nullptr;
        } catch (...) {
            rethrow_forced_unwind();
            self->finished = kGenerator;
            restore_current_exception();
            return nullptr;
        }
    }

    static PyObject *close(PyObject *raw, PyObject *) {
        try {
            if constexpr (HasClose<T>::value) run([raw] { get(raw).close(); });
            Py_RETURN_NONE;
        } catch (LeftInForkedChild &left) {
            left.restore();
            return nullptr;
        } catch (...) {
            rethrow_forced_unwind();
            restore_current_exception();
            return nullptr;
        }
    }

    static void dealloc(PyObject *raw) {
        PyTypeObject *type = Py_TYPE(raw);
        auto *self = reinterpret_cast<Object *>(raw);
        if (self->constructed) get(raw).~T();
        PyObject_Free(raw);
        Py_DECREF(type);
    }

    template <class U, class = void>
    struct HasClose : std::false_type {};
    template <class U>
    struct HasClose<U, std::void_t<decltype(std::declval<U &>().close())>> : std::true_type {};

    // Made on the first call, which names it; kept for the process: an
    // iterator may outlive a module body that failed to load.
    static PyTypeObject *type(const char *qualified_name) {
        static PyTypeObject *made = [qualified_name] {
            static PyMethodDef methods[] = {
                {"__reduce__", &reduce_refused, METH_NOARGS, nullptr},
                HasClose<T>::value
                    ? PyMethodDef{"close", reinterpret_cast<PyCFunction>(&NativeIterator::close),
                                  METH_NOARGS, "Ends the sequence."}
                    : PyMethodDef{nullptr, nullptr, 0, nullptr},
                {nullptr, nullptr, 0, nullptr},
            };
            static PyType_Slot slots[] = {
                {Py_tp_iter, reinterpret_cast<void *>(PyObject_SelfIter)},
                {Py_tp_iternext, reinterpret_cast<void *>(&NativeIterator::iternext)},
                {Py_tp_dealloc, reinterpret_cast<void *>(&NativeIterator::dealloc)},
                {Py_tp_methods, methods},
                {0, nullptr},
            };
            // Only make() builds one: from Python the storage would hold no T.
            static PyType_Spec spec = {qualified_name, static_cast<int>(sizeof(Object)), 0,
                                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                       slots};
            if (qualified_name == nullptr) {
                PyErr_SetString(PyExc_SystemError, "an iterator type was used before its definition");
                throw error_already_set();
            }
            auto *made_type = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&spec));
            if (made_type == nullptr) throw error_already_set();
            return made_type;
        }();
        return made;
    }
};

}  // namespace vantorel::py
