// Settings read from the process's environment.
#pragma once

#include "vantorel_protocol/py/kit.hpp"

#include <utility>

namespace vantorel::py {

// A boolean environment flag: true exactly when the value (or `fallback`
// when unset), lower-cased and untrimmed, is "true", "1" or "yes".
bool env_flag(const char *name, const char *fallback);

// The text of the environment variable `name`, or None when it is unset.
object env_text(const str &name);

// The text of `name`, or `fallback` when it is unset or empty: an empty
// value stands for the default, not for an empty text.
str env_text_or(const char *name, const char *fallback);

// Puts the setting's name and value in front of the message of `e`, an
// ordinary error that converting the setting raised. The exception keeps
// its type, its traceback and its identity.
void name_the_setting(const error_already_set &e, const str &name, handle text);

// `convert(text)` for the setting `name`, whose value is `text`. A failure
// keeps the conversion's exception type, and its message says which setting
// and which value ("NAME='abc': invalid literal for int() ...").
template <class F>
object convert_setting(const str &name, handle text, F &&convert) {
    try {
        return std::forward<F>(convert)(text);
    } catch (error_already_set &e) {
        name_the_setting(e, name, text);
        throw;
    }
}

// The setting `name` converted by `convert`, or `fallback` when unset.
template <class F>
object env_setting(const str &name, object fallback, F &&convert) {
    object text = env_text(name);
    if (text.is_none()) return fallback;
    return convert_setting(name, text, std::forward<F>(convert));
}

}  // namespace vantorel::py
