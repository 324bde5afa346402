#include "native/request_scrub.hpp"

#include "native/url_redact.hpp"

#include <cstdio>

namespace vantorel::native {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string redact_request_targets(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '?') {
            out += '?';
            out += kRedactionMask;
            while (i < text.size() && !is_space(text[i])) ++i;
            continue;
        }
        if (text.compare(i, 3, "://") == 0) {
            std::size_t end = i + 3;
            std::size_t at = std::string_view::npos;
            while (end < text.size() && !is_space(text[end]) && text[end] != '/' &&
                   text[end] != '?' && text[end] != '#') {
                if (text[end] == '@') at = end;
                ++end;
            }
            out += "://";
            if (at != std::string_view::npos) {
                out += kRedactionMask;
                i = at;  // the '@' and the host follow as they are
            } else {
                i += 3;
            }
            continue;
        }
        out += text[i++];
    }
    return out;
}

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char buf[5];
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        unsigned code = 0x100;  // none
        if (byte < 0x20 || byte == 0x7f) {
            code = byte;
        } else if (byte == 0xc2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) {  // U+0080..U+009F
                code = next;
                ++i;
            }
        }
        if (code == 0x100) {
            out += text[i];
        } else {
            std::snprintf(buf, sizeof buf, "\\x%02x", code);
            out += buf;
        }
    }
    return out;
}

std::string scrub_request_text(std::string_view text) {
    return escape_controls(redact_request_targets(text));
}

}  // namespace vantorel::native
