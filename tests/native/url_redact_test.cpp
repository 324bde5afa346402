#include "native/url_redact.hpp"

#include <gtest/gtest.h>

#include "text_case.hpp"

#include <string>

using vantorel::native::UrlRedactor;

namespace {

using vantorel::testing::TextCase;

class Redacted : public ::testing::TestWithParam<TextCase> {};

TEST_P(Redacted, MasksUserInformationAndQueryOnly) {
    const auto &c = GetParam();
    UrlRedactor redactor(c.text);
    EXPECT_EQ(redactor.redacted(), c.expected);
    EXPECT_EQ(redactor.has_secrets(), c.text != c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, Redacted,
    ::testing::Values(
        TextCase{"rtsp://user:pa:ss@cam.local:554/live?token=abc&x=1#frag",
                 "rtsp://***@cam.local:554/live?***#frag"},
        TextCase{"http://user@host/v.mp4", "http://***@host/v.mp4"},
        TextCase{"https://host/v.m3u8?sig=s3cr3t", "https://host/v.m3u8?***"},
        // The authority ends at the first '/', '?' or '#': an '@' after it is path.
        TextCase{"http://host/@channel/x.ts", "http://host/@channel/x.ts"},
        TextCase{"tcp://u:p@127.0.0.1:9000?listen", "tcp://***@127.0.0.1:9000?***"},
        // The last '@' of the authority ends the user information.
        TextCase{"rtmp://a@b:c@host/app", "rtmp://***@host/app"},
        // A '?' inside the fragment is no query.
        TextCase{"http://host/p#a?b", "http://host/p#a?b"},
        TextCase{"http://@host/p?", "http://@host/p?"},
        TextCase{"file:/videos/clip.mp4?v=2", "file:/videos/clip.mp4?***"},
        // Plain paths have no scheme and nothing to hide.
        TextCase{"/data/a?b@c.mp4", "/data/a?b@c.mp4"},
        TextCase{"clip.mp4", "clip.mp4"},
        TextCase{"", ""}));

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
