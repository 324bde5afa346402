#include "vantorel_protocol/py/env.hpp"

#include "vantorel_protocol/py/errors.hpp"
#include "vantorel_protocol/py/imports.hpp"
#include "vantorel_protocol/py/names.hpp"

#include <cctype>
#include <cstdlib>
#include <string>

namespace vantorel::py {

bool env_flag(const char *name, const char *fallback) {
    const char *raw = std::getenv(name);
    std::string value = raw != nullptr ? raw : fallback;
    for (auto &c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return value == "true" || value == "1" || value == "yes";
}

// Read through os.environ, as the host sees it: a value that is not valid
// UTF-8 arrives with its bytes escaped rather than failing the read.
object env_text(const str &name) {
    return python_imports().os_module.attr("environ").attr("get")(name);
}

str env_text_or(const char *name, const char *fallback) {
    object text = env_text(name);
    if (text.is_none() || !truthy(text)) return str(fallback);
    return text;
}

void name_the_setting(const error_already_set &e, const str &name, handle text) {
    if (!e.matches(PyExc_Exception)) return;
    handle error = caught(e);
    str message = str("{}={!r}: {}").format(name, text, error);
    error.attr("args") = make_tuple(message);
}

}  // namespace vantorel::py
