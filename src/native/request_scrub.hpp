// Log-safe copies of text that an HTTP client sent (a request line, an error
// quoting it).
//
// A request target may carry a credential in its query or, as an absolute
// target, in its user information; a crafted request line may carry control
// characters that forge or hide log lines. Both are masked before the text
// reaches a log line, with the same mask as every other redaction.
#pragma once

#include <string>
#include <string_view>

namespace vantorel::native {

// `text` with the query of every request target masked (kRedactionMask from
// the '?' up to the next white space, so that a quoted copy of the request
// line loses its closing quote rather than keep a piece of the query) and the
// user information of every absolute target ("scheme://user:password@host")
// masked up to its last '@' before the host ends.
std::string redact_request_targets(std::string_view text);

// `text` (UTF-8) with its C0 and C1 control characters (U+0000..U+001F,
// U+007F, U+0080..U+009F) written as \xNN; every other byte as it is.
std::string escape_controls(std::string_view text);

// Both: what a log line shows of a client's text.
std::string scrub_request_text(std::string_view text);

}  // namespace vantorel::native
