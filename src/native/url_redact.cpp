#include "native/url_redact.hpp"

#include <algorithm>

namespace vantorel::native {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_scheme_char(char c) {
    return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
}

// Position of the ':' that ends the URL's scheme, or npos for a plain path.
std::size_t scheme_end(std::string_view url) {
    if (url.empty() || !is_alpha(url[0])) return std::string_view::npos;
    std::size_t i = 1;
    while (i < url.size() && is_scheme_char(url[i])) ++i;
    return i < url.size() && url[i] == ':' ? i : std::string_view::npos;
}

void replace_all(std::string &text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    std::size_t at = text.find(from);
    while (at != std::string::npos) {
        text.replace(at, from.size(), to);
        at = text.find(from, at + to.size());  // never rescans the replacement
    }
}

}  // namespace

UrlRedactor::UrlRedactor(std::string_view url) : url_(url), redacted_(url) {
    const std::size_t colon = scheme_end(url);
    if (colon == std::string_view::npos) return;

    std::size_t rest = colon + 1;  // where the path (or the authority) starts
    std::size_t userinfo_begin = 0, userinfo_end = 0;
    if (url.substr(rest, 2) == "//") {
        const std::size_t authority = rest + 2;
        rest = std::min(url.find_first_of("/?#", authority), url.size());
        const std::size_t at = url.substr(authority, rest - authority).rfind('@');
        if (at != std::string_view::npos && at > 0) {
            userinfo_begin = authority;
            userinfo_end = authority + at + 1;  // past the '@'
        }
    }
    const std::size_t fragment = std::min(url.find('#', rest), url.size());
    const std::size_t question = url.substr(rest, fragment - rest).find('?');
    std::size_t query_begin = fragment, query_end = fragment;
    if (question != std::string_view::npos && rest + question + 1 < fragment) {
        query_begin = rest + question;
        query_end = fragment;
    }

    userinfo_ = url.substr(userinfo_begin, userinfo_end - userinfo_begin);
    query_ = url.substr(query_begin, query_end - query_begin);
    if (!has_secrets()) return;

    std::string masked(url.substr(0, userinfo_begin));
    if (!userinfo_.empty()) masked.append(kRedactionMask).push_back('@');
    masked.append(url.substr(userinfo_end, query_begin - userinfo_end));
    if (!query_.empty()) masked.append("?").append(kRedactionMask);
    masked.append(url.substr(query_end));
    redacted_ = std::move(masked);
}

std::string UrlRedactor::scrub(std::string_view text) const {
    std::string out(text);
    if (!has_secrets()) return out;
    replace_all(out, url_, redacted_);
    replace_all(out, userinfo_, std::string(kRedactionMask) + "@");
    replace_all(out, query_, "?" + std::string(kRedactionMask));
    return out;
}

}  // namespace vantorel::native
