/*
 * Renders Python exceptions as text for logs. format_exception defers wholly to the traceback
 * module. The masked path walks the cause and context chain itself. It prints each link's
 * traceback with a message that has passed credential masking and the length cut, and joins the
 * links with the interpreter's own separator sentences. log_exception chooses between the two
 * paths, and falls back to the single error line when the masked report itself raises.
 */
#include "vantorel_protocol/py/traceback.hpp"

#include "native/credential_mask.hpp"
#include "native/log_cut.hpp"
#include "vantorel_protocol/py/imports.hpp"
#include "vantorel_protocol/py/names.hpp"
#include "vantorel_protocol/py/text.hpp"

#include <cstdint>
#include <vector>

namespace vantorel::py {

namespace {

using namespace pybind11::literals;

// "module.Type: text", the last line of a printed traceback.
std::string error_line(handle exc, std::size_t max_text_chars) {
    // Example: ValueError lives in builtins and prints as "ValueError"; a class Err in module
    // pkg.mod prints as "pkg.mod.Err".
    handle type = type::handle_of(exc);
    std::string name = to_utf8(type.attr("__qualname__"));
    // A missing or non-str __module__ leaves the bare qualified name.
    object module = getattr(type, "__module__", none());
    if (isinstance<str>(module)) {
        std::string module_name = to_utf8(module);
        if (module_name != "builtins" && module_name != "__main__") name = module_name + "." + name;
    }
    std::string text = exception_message_masked(exc, max_text_chars);
    // An empty message gives the name alone, without ": ".
    return text.empty() ? name : name + ": " + text;
}

std::string traceback_block(handle exc, std::size_t max_text_chars) {
    std::string out;
    object tb = exc.attr("__traceback__");
    // An exception that was never raised has no __traceback__, and only its error line is printed.
    if (!tb.is_none()) {
        out += "Traceback (most recent call last):\n";
        // Each string from format_tb already ends in a newline.
        for (handle line : python_imports().traceback_format_tb(tb)) out += to_utf8(line);
    }
    return out + error_line(exc, max_text_chars);
}

}  // namespace

std::string format_exception(handle exc) {
    object lines = python_imports().traceback_format_exception(exc);
    return to_utf8(str("").attr("join")(lines));
}

std::string exception_message_masked(handle exc, std::size_t max_text_chars) {
    object text;
    try {
        // str() may run user code that raises; only Exception subclasses become the placeholder,
        // and others such as KeyboardInterrupt propagate.
        text = str(exc);
    } catch (error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return "<exception str() failed>";
    }
    return native::cut_for_log(native::mask_credentials(to_utf8(text)), max_text_chars);
}

std::string format_exception_masked(handle exc, std::size_t max_text_chars) {
    // The chain, newest first, with what is printed between each exception
    // and the older one it points to.
    struct Link {
        object exc;
        const char *to_older;
    };
    std::vector<Link> chain;
    set seen;
    // Objects are keyed by address as a Python int, so a cycle stops the walk: if a.__context__ is
    // b and b.__context__ is a, each appears once.
    for (object current = reinterpret_borrow<object>(exc); !current.is_none();) {
        int_ id(reinterpret_cast<std::uintptr_t>(current.ptr()));
        if (seen.contains(id)) break;
        seen.add(id);
        object cause = current.attr("__cause__");
        object context = current.attr("__context__");
        // __cause__ wins over __context__; __context__ is followed only when __suppress_context__
        // is false, which `raise ... from` sets to true.
        if (!cause.is_none()) {
            chain.push_back({current, "\n\nThe above exception was the direct cause of the "
                                      "following exception:\n\n"});
            current = cause;
        } else if (!context.is_none() && !truthy(current.attr("__suppress_context__"))) {
            chain.push_back({current, "\n\nDuring handling of the above exception, another "
                                      "exception occurred:\n\n"});
            current = context;
        } else {
            chain.push_back({current, nullptr});
            break;
        }
    }
    std::string out;
    // Printed oldest first, as the interpreter does. After each older block comes the separator
    // stored on the next newer link. Example: chain [C, A], where A is C's cause, prints A, then
    // "direct cause", then C.
    for (auto link = chain.rbegin(); link != chain.rend(); ++link) {
        out += traceback_block(link->exc, max_text_chars);
        if (link + 1 != chain.rend()) out += (link + 1)->to_older;
    }
    return out;
}

void log_exception(handle logger, const char *level, const std::string &message, handle exc,
                   ExceptionText text) {
    if (text == ExceptionText::kAsIs) {
        // kAsIs hands the exception to logging, which formats the traceback itself, with no
        // masking or cut.
        logger.attr(level)(from_utf8(message), "exc_info"_a = exc);
        return;
    }
    std::string report;
    try {
        report = format_exception_masked(exc);
    } catch (error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        // If the chain cannot be formatted, the log still gets one masked line, cut at 1024
        // characters; only non-Exception errors propagate.
        report = error_line(exc, 1024);
    }
    // The report carries the traceback; without exc_info=False an
    // `exception` call would append "NoneType: None", since after a C++
    // catch the interpreter is handling no exception.
    logger.attr(level)(from_utf8(message + "\n" + report), "exc_info"_a = false);
}

}  // namespace vantorel::py
