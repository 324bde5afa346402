// Cutting program output down to the size of one log line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantorel::native {

// The number of characters (code points) of UTF-8 text.
std::size_t utf8_length(std::string_view text);

// The log copy of one output stream: `text` (UTF-8) itself when it has at
// most `limit` characters, else its first `limit` characters followed by
// "... (truncated, total N bytes)", N being the length of the whole text in
// characters (the notice keeps the wording that log readers search for).
std::string cut_for_log(std::string_view text, std::size_t limit);

}  // namespace vantorel::native
