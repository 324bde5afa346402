// Formatting and logging exceptions with their tracebacks.
//
// Two renderings: the interpreter's own, for searching an error's full text
// (causes and stack included); and a masked one for log lines whose
// exception text may quote a credential (a request with its authorization
// value, call metadata, a URL with a password): each exception's text is
// masked and cut to one log line, the frames are kept as they are.
//
// Each takes the exception object: for an error caught in C++ that is
// `caught(e)` (errors.hpp), never `e.value()`, which has no frames yet.
#pragma once

#include "vantorel_protocol/py/kit.hpp"

#include <string>

namespace vantorel::py {

// Whether an exception's own text may go to a log line as it is.
enum class ExceptionText { kAsIs, kMasked };

// The full text of `exc` (type, message, chained causes and stack), as the
// interpreter would print it.
std::string format_exception(handle exc);

// The same rendering with each exception's text masked for credentials and
// cut to `max_text_chars` characters.
std::string format_exception_masked(handle exc, std::size_t max_text_chars = 1024);

// `str(exc)` masked for credentials and cut as above ("<exception str()
// failed>" when str() itself fails).
std::string exception_message_masked(handle exc, std::size_t max_text_chars = 1024);

// Logs `message` at `level` ("error", "exception", "warning", ...) on
// `logger` with the traceback of `exc`: as_is passes `exc_info=exc` to the
// logger; masked appends the masked rendering to the message instead.
void log_exception(handle logger, const char *level, const std::string &message, handle exc,
                   ExceptionText text = ExceptionText::kAsIs);

}  // namespace vantorel::py
