// Log-safe copies of a media URL.
//
// A video URL may carry credentials in its user information
// ("rtsp://user:password@host/...") and tokens in its query ("...?token=...").
// The media tools get the URL as it is; log lines get a copy in which those
// parts are masked, and program output that may echo the URL is scrubbed the
// same way.
#pragma once

#include <string>
#include <string_view>

namespace vantorel::native {

// What stands in a log line for a masked part.
inline constexpr std::string_view kRedactionMask = "***";

class UrlRedactor {
public:
    // `url` as handed to the media tools: a URL with a scheme, or a plain
    // path, which has nothing to hide. The authority ends at the first '/',
    // '?' or '#' after "//", and its user information at the last '@' before
    // that, as the tools themselves split it.
    explicit UrlRedactor(std::string_view url);

    // The URL with its user information and its query masked: what a log line
    // shows in its place.
    const std::string &redacted() const { return redacted_; }

    // True when the URL holds a part that a log line must not show.
    bool has_secrets() const { return !userinfo_.empty() || !query_.empty(); }

    // `text` with every copy of the URL replaced by `redacted()`, and every
    // remaining copy of its user information (with the '@' after it) and of
    // its query (with the '?' before it) masked.
    std::string scrub(std::string_view text) const;

private:
    std::string url_;
    std::string redacted_;
    std::string userinfo_;  // "user:password@", empty when the URL has none
    std::string query_;     // "?query", empty when the URL has none
};

}  // namespace vantorel::native
