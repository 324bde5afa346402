#include "native/url_redact.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

using vantorel::native::UrlRedactor;

namespace {

struct RedactCase {
    const char *url;
    const char *redacted;
};

void PrintTo(const RedactCase &c, std::ostream *os) { *os << '"' << c.url << '"'; }

class Redacted : public ::testing::TestWithParam<RedactCase> {};

TEST_P(Redacted, MasksUserInformationAndQueryOnly) {
    const auto &c = GetParam();
    UrlRedactor redactor(c.url);
    EXPECT_EQ(redactor.redacted(), c.redacted);
    EXPECT_EQ(redactor.has_secrets(), std::string(c.url) != c.redacted);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, Redacted,
    ::testing::Values(
        RedactCase{"rtsp://user:pa:ss@cam.local:554/live?token=abc&x=1#frag",
                   "rtsp://***@cam.local:554/live?***#frag"},
        RedactCase{"http://user@host/v.mp4", "http://***@host/v.mp4"},
        RedactCase{"https://host/v.m3u8?sig=s3cr3t", "https://host/v.m3u8?***"},
        // The authority ends at the first '/', '?' or '#': an '@' after it is path.
        RedactCase{"http://host/@channel/x.ts", "http://host/@channel/x.ts"},
        RedactCase{"tcp://u:p@127.0.0.1:9000?listen", "tcp://***@127.0.0.1:9000?***"},
        // The last '@' of the authority ends the user information.
        RedactCase{"rtmp://a@b:c@host/app", "rtmp://***@host/app"},
        // A '?' inside the fragment is no query.
        RedactCase{"http://host/p#a?b", "http://host/p#a?b"},
        RedactCase{"http://@host/p?", "http://@host/p?"},
        RedactCase{"file:/videos/clip.mp4?v=2", "file:/videos/clip.mp4?***"},
        // Plain paths have no scheme and nothing to hide.
        RedactCase{"/data/a?b@c.mp4", "/data/a?b@c.mp4"},
        RedactCase{"clip.mp4", "clip.mp4"},
        RedactCase{"", ""}));

TEST(UrlRedactor, ScrubsEchoedUrlAndItsPartsFromProgramOutput) {
    UrlRedactor redactor("http://user:secret@10.0.0.1:8080/v?token=abc");
    const std::string output =
        "http://user:secret@10.0.0.1:8080/v?token=abc: Connection refused\n"
        "[http @ 0x1] Opening user:secret@10.0.0.1 with query ?token=abc\n";
    EXPECT_EQ(redactor.scrub(output),
              "http://***@10.0.0.1:8080/v?***: Connection refused\n"
              "[http @ 0x1] Opening ***@10.0.0.1 with query ?***\n");
}

TEST(UrlRedactor, ScrubLeavesTextAloneWhenTheUrlHasNoSecrets) {
    UrlRedactor redactor("http://host/v.mp4");
    EXPECT_EQ(redactor.scrub("user:secret@host ?token=1"), "user:secret@host ?token=1");
}

TEST(UrlRedactor, ScrubTerminatesWhenTheMaskContainsTheSecret) {
    UrlRedactor redactor("http://*@host/v?*");
    EXPECT_EQ(redactor.redacted(), "http://***@host/v?***");
    EXPECT_EQ(redactor.scrub("?* *@ ?*"), "?*** ***@ ?***");
}

}  // namespace
