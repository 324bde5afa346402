#include "native/credential_mask.hpp"

#include "native/url_redact.hpp"

#include <array>
#include <string>
#include <vector>

namespace vantorel::native {

namespace {

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_alpha(char c) { return is_lower(c) || is_upper(c); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char to_lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_quote(char c) { return c == '"' || c == '\''; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_name_char(char c) { return is_alpha(c) || is_digit(c) || c == '_' || c == '-'; }
bool is_scheme_char(char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; }

// Where a bare value (or a token after "Bearer ") ends.
bool ends_bare_value(char c) {
    // Blanks are not stops, so a bare value such as "Key abc" is masked up to the line end or the
    // next stop.
    static constexpr std::string_view kStops = "\r\n,;&)]}>\"'";
    return kStops.find(c) != std::string_view::npos;
}

// Where a URL quoted in prose ends.
bool ends_url(char c) {
    // Control characters (below 0x20) also end a URL, so a line break never joins the next line to
    // it.
    return is_blank(c) || is_quote(c) || c == '<' || c == '>' || c == '`' ||
           static_cast<unsigned char>(c) < 0x20;
}

// The lower-cased words of a name: split at '_' and '-' and where a lower-case
// letter or digit is followed by an upper-case one ("authorizationValue").
std::vector<std::string> words_of(std::string_view name) {
    // Starts with one empty word, so a leading '_' or '-' yields an empty first word. Examples:
    // "x-api-key" gives "x", "api", "key", and "APIKey" gives the single word "apikey", since an
    // upper-case letter after another does not split.
    std::vector<std::string> words(1);
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '_' || c == '-') {
            words.emplace_back();
            continue;
        }
        if (is_upper(c) && i > 0 && (is_lower(name[i - 1]) || is_digit(name[i - 1]))) {
            words.emplace_back();
        }
        words.back() += to_lower(c);
    }
    return words;
}

bool is_credential_name(std::string_view name) {
    static constexpr std::array<std::string_view, 9> kWords = {
        "authorization", "token",       "password", "passwd", "secret",
        "credential",    "credentials", "pat",      "apikey"};
    const auto words = words_of(name);
    for (std::size_t i = 0; i < words.size(); ++i) {
        for (auto word : kWords) {
            if (words[i] == word) return true;
        }
        // The two-word spelling, so that "api_key" and "apiKey" match as well as "apikey".
        if (words[i] == "api" && i + 1 < words.size() && words[i + 1] == "key") return true;
    }
    return false;
}

std::size_t skip_blanks(std::string_view text, std::size_t i) {
    while (i < text.size() && is_blank(text[i])) ++i;
    return i;
}

// Appends the value that starts at `i`, masked, and returns where it ends.
std::size_t mask_value(std::string_view text, std::size_t i, std::string &out) {
    // A bytes literal (b'...') is quoted like a text.
    if (i + 1 < text.size() && text[i] == 'b' && is_quote(text[i + 1])) out += text[i++];
    if (i < text.size() && is_quote(text[i])) {
        const char quote = text[i];
        // A backslash skips the character after it, so an escaped quote does not end the value.
        std::size_t end = i + 1;
        while (end < text.size() && text[end] != quote) end += text[end] == '\\' ? 2 : 1;
        out += quote;
        // An empty quoted value stays "" with no mask inside.
        if (end > i + 1) out += kRedactionMask;
        // With no closing quote, the rest of the text is masked and no closing quote is written.
        if (end >= text.size()) return text.size();
        out += quote;
        return end + 1;
    }
    std::size_t end = i;
    while (end < text.size() && !ends_bare_value(text[end])) ++end;
    if (end > i) out += kRedactionMask;
    return end;
}

// The end of the separator between a credential's name (ending at `i`) and
// its value, or npos when none follows. A ("name", "value") pair may spell
// its value as a keyword argument: ("name", value="...").
std::size_t value_start(std::string_view text, std::size_t i, bool quoted_name) {
    // Blanks are allowed around the separator, as in "token = abc".
    std::size_t k = skip_blanks(text, i);
    if (k >= text.size()) return std::string_view::npos;
    const char separator = text[k];
    if (separator != ':' && separator != '=' && !(quoted_name && separator == ',')) {
        return std::string_view::npos;
    }
    k = skip_blanks(text, k + 1);
    // Example: ("password", value="x") stops after the comma at 'v', finds "value" followed by
    // '=', and moves past it so the mask covers "x".
    if (separator == ',') {
        std::size_t j = k;
        while (j < text.size() && is_name_char(text[j])) ++j;
        if (j > k && j < text.size() && text[j] == '=') k = skip_blanks(text, j + 1);
    }
    return k;
}

}  // namespace

std::string mask_credentials(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        const bool word_start = i == 0 || !is_name_char(text[i - 1]);
        // A URL can start only at a letter that does not continue an earlier scheme-like run, so
        // the scheme is read from its first character.
        if (is_alpha(c) && (i == 0 || !is_scheme_char(text[i - 1]))) {
            std::size_t j = i;
            while (j < text.size() && is_scheme_char(text[j])) ++j;
            // Without "://" nothing is consumed here, and the same characters are handled as an
            // ordinary name below.
            if (text.substr(j, 3) == "://") {
                std::size_t end = j + 3;
                while (end < text.size() && !ends_url(text[end])) ++end;
                out += UrlRedactor(text.substr(i, end - i)).redacted();
                i = end;
                continue;
            }
        }
        // Only the first character of a name starts the credential check, so a name is never
        // matched from its middle.
        if (!is_name_char(c) || !word_start) {
            out += c;
            ++i;
            continue;
        }
        const std::size_t begin = i;
        std::size_t j = i;
        while (j < text.size() && is_name_char(text[j])) ++j;
        const std::string_view name = text.substr(begin, j - begin);
        out += name;
        i = j;
        if (is_credential_name(name)) {
            // A name counts as quoted when the same quote stands on both sides of it, as in
            // 'token': ... The search for the separator then starts past the closing quote, which
            // is copied along with the separator.
            const bool quoted = begin > 0 && is_quote(text[begin - 1]) && j < text.size() &&
                                text[j] == text[begin - 1];
            const std::size_t start = value_start(text, quoted ? j + 1 : j, quoted);
            // With no separator after the name, only the name is copied and scanning resumes right
            // after it.
            if (start != std::string_view::npos) {
                out += text.substr(j, start - j);
                i = mask_value(text, start, out);
            }
        } else if (words_of(name) == std::vector<std::string>{"bearer"} && j < text.size() &&
                   text[j] == ' ') {
            std::size_t end = j + 1;
            while (end < text.size() && !is_blank(text[end]) && !ends_bare_value(text[end])) ++end;
            // If a stop follows the space at once, nothing is masked, and the space is copied on
            // the next pass.
            if (end > j + 1) {
                out += ' ';
                out += kRedactionMask;
                i = end;
            }
        }
    }
    return out;
}

}  // namespace vantorel::native
