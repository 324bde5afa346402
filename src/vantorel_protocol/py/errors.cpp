#include "vantorel_protocol/py/errors.hpp"
#include "vantorel_protocol/py/imports.hpp"

#include <cstring>
#include <string>
#include <vector>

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

namespace {

// A parameter of a pybind11 function, as the interpreter would see it.
struct Parameter {
    std::string name;
    bool positional;       // may be given by position
    bool keyword;          // may be given by keyword
    bool has_default;
    bool bound = false;
};

std::vector<Parameter> parameters_of(const detail::function_record &rec) {
    std::vector<Parameter> parameters;
    const std::size_t named = rec.nargs - rec.has_args - rec.has_kwargs;
    for (std::size_t i = 0; i < named; ++i) {
        const detail::argument_record *arg = i < rec.args.size() ? &rec.args[i] : nullptr;
        std::string name;
        if (arg != nullptr && arg->name != nullptr) {
            name = arg->name;
        } else if (i == 0 && rec.is_method) {
            name = "self";
        } else {
            name = "arg" + std::to_string(i - (rec.is_method ? 1 : 0));
        }
        // The instance a method takes first is positional-only, as it is for
        // a built-in method; pybind11 matches a keyword only by its record's name.
        const bool positional_only =
            i < rec.nargs_pos_only || (i == 0 && rec.is_method) || arg == nullptr ||
            arg->name == nullptr;
        parameters.push_back({std::move(name), i < rec.nargs_pos, !positional_only,
                              arg != nullptr && arg->value});
    }
    return parameters;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as the interpreter lists names.
std::string listed(const std::vector<std::string> &names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += names.size() == 2 ? " and " : i + 1 == names.size() ? ", and " : ", ";
        text += "'" + names[i] + "'";
    }
    return text;
}

// What the interpreter would say of a call of a Python function with these
// parameters, checked in its order; "" where the call's shape is right.
std::string shape_error(const detail::function_record &rec, const std::string &qualname,
                        Py_ssize_t nargs, PyObject *kwnames) {
    std::vector<Parameter> parameters = parameters_of(rec);
    const std::size_t given = static_cast<std::size_t>(nargs);
    std::size_t positional = 0;
    for (const Parameter &p : parameters) positional += p.positional;
    for (std::size_t i = 0; i < parameters.size() && i < given; ++i) {
        if (parameters[i].positional) parameters[i].bound = true;
    }
    const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    std::vector<std::string> positional_only_by_keyword;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        const char *keyword = PyUnicode_AsUTF8(PyTuple_GET_ITEM(kwnames, k));
        if (keyword == nullptr) throw error_already_set();
        Parameter *found = nullptr;
        bool names_positional_only = false;
        for (Parameter &p : parameters) {
            if (p.name != keyword) continue;
            if (p.keyword) {
                found = &p;
            } else {
                names_positional_only = true;
            }
        }
        if (found == nullptr) {
            if (rec.has_kwargs) continue;
            if (names_positional_only) {
                positional_only_by_keyword.emplace_back(keyword);
                continue;
            }
            return qualname + "() got an unexpected keyword argument '" + keyword + "'";
        }
        if (found->bound) return qualname + "() got multiple values for argument '" + keyword + "'";
        found->bound = true;
    }
    if (!positional_only_by_keyword.empty()) {
        std::string names;
        for (const std::string &name : positional_only_by_keyword)
            names += (names.empty() ? "" : ", ") + name;
        return qualname + "() got some positional-only arguments passed as keyword arguments: '" +
               names + "'";
    }
    if (given > positional && !rec.has_args) {
        std::size_t defaults = 0, keyword_only_given = 0;
        for (const Parameter &p : parameters) {
            defaults += p.positional && p.has_default;
            keyword_only_given += !p.positional && p.bound;
        }
        std::string takes = defaults > 0 ? "from " + std::to_string(positional - defaults) +
                                               " to " + std::to_string(positional)
                                         : std::to_string(positional);
        const bool plural = defaults > 0 || positional != 1;
        std::string keyword_only;
        if (keyword_only_given > 0) {
            keyword_only = std::string(" positional argument") + (given != 1 ? "s" : "") +
                           " (and " + std::to_string(keyword_only_given) +
                           " keyword-only argument" + (keyword_only_given != 1 ? "s" : "") + ")";
        }
        return qualname + "() takes " + takes + " positional argument" + (plural ? "s" : "") +
               " but " + std::to_string(given) + keyword_only +
               (given == 1 && keyword_only_given == 0 ? " was" : " were") + " given";
    }
    for (const bool positional_kind : {true, false}) {
        std::vector<std::string> missing;
        for (const Parameter &p : parameters) {
            if (p.positional == positional_kind && !p.bound && !p.has_default)
                missing.push_back(p.name);
        }
        if (missing.empty()) continue;
        return qualname + "() missing " + std::to_string(missing.size()) + " required " +
               (positional_kind ? "positional" : "keyword-only") + " argument" +
               (missing.size() != 1 ? "s" : "") + ": " + listed(missing);
    }
    return {};
}

// pybind11's list of bindings, under the function's qualified name, with
// "object" where it shows an argument taken as it comes as "handle".
std::string in_python_terms(std::string text, std::size_t lead, const std::string &qualname) {
    text.replace(0, lead - std::strlen("incompatible "), qualname + "(): ");
    const std::size_t invoked = text.find("\nInvoked with:");
    for (const std::string cpp : {": handle", "-> handle"}) {
        const std::string python = cpp.substr(0, cpp.size() - 6) + "object";
        for (std::size_t at = text.find(cpp); at < invoked; at = text.find(cpp, at)) {
            text.replace(at, cpp.size(), python);
        }
    }
    return text;
}

}  // namespace

void reword_argument_mismatch(handle function, const detail::function_record *record,
                              handle qualname, Py_ssize_t nargs, PyObject *kwnames) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    error_already_set error;
    try {
        std::string text = str(error.value());
        // Only the mismatch of this very function, not one raised by a call
        // inside it. pybind11 names the function by its binding name ("_init"
        // for an initialiser made under another name).
        const std::string lead =
            str(function.attr("__name__")).cast<std::string>() + "(): incompatible ";
        if (text.compare(0, lead.size(), lead) == 0) {
            const std::string name = str(qualname);
            std::string reworded;
            if (record != nullptr && record->next == nullptr)
                reworded = shape_error(*record, name, nargs, kwnames);
            if (reworded.empty()) reworded = in_python_terms(text, lead.size(), name);
            object raised = reinterpret_borrow<object>(PyExc_TypeError)(reworded);
            if (error.trace()) PyException_SetTraceback(raised.ptr(), error.trace().ptr());
            PyErr_SetObject(PyExc_TypeError, raised.ptr());
            return;
        }
    } catch (const std::exception &) {
        // Not worded anew: the original error goes on.
    }
    error.restore();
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
