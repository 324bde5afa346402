/*
 * Counts UTF-8 code points by skipping continuation bytes, and cuts only at a byte where a
 * character starts, so a multi-byte character is never split.
 */
#include "native/log_cut.hpp"

namespace vantorel::native {

namespace {

// Every byte but a UTF-8 continuation byte (10xxxxxx) starts a character.
bool starts_character(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }

}  // namespace

std::size_t utf8_length(std::string_view text) {
    std::size_t count = 0;
    for (char byte : text) count += starts_character(byte) ? 1 : 0;
    return count;
}

std::string cut_for_log(std::string_view text, std::size_t limit) {
    std::size_t count = 0;
    std::size_t cut = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!starts_character(text[i])) continue;
        // Set once: the byte offset where the character after the first `limit` starts. For
        // example, "aé" with limit 1 gives cut 1 and count 2, so the result is "a" plus the notice
        // with 2.
        if (count == limit && cut == text.size()) cut = i;
        ++count;
    }
    if (count <= limit) return std::string(text);
    std::string out(text.substr(0, cut));
    out.append("... (truncated, total ").append(std::to_string(count)).append(" bytes)");
    return out;
}

}  // namespace vantorel::native
