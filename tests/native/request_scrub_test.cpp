#include "native/request_scrub.hpp"

#include <gtest/gtest.h>

#include "text_case.hpp"

#include <string>

using vantorel::native::escape_controls;
using vantorel::native::redact_request_targets;
using vantorel::native::scrub_request_text;

namespace {

using vantorel::testing::TextCase;

class RequestTargets : public ::testing::TestWithParam<TextCase> {};

TEST_P(RequestTargets, MaskQueryAndUserInformation) {
    EXPECT_EQ(redact_request_targets(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, RequestTargets,
    ::testing::Values(
        TextCase{"GET /healthz/liveness HTTP/1.1", "GET /healthz/liveness HTTP/1.1"},
        TextCase{"GET /x?token=s3cret HTTP/1.1", "GET /x?*** HTTP/1.1"},
        // The query runs to the next blank: a quoted line loses its closing quote.
        TextCase{"\"GET /x?a=1&b=2\"", "\"GET /x?***"},
        TextCase{"GET /a?x\t/b?y", "GET /a?***\t/b?***"},
        TextCase{"GET http://bob:s3cret@host/p HTTP/1.1", "GET http://***@host/p HTTP/1.1"},
        // The last '@' before the host ends closes the user information.
        TextCase{"http://a@b:c@host:80/p", "http://***@host:80/p"},
        TextCase{"http://host/p@q", "http://host/p@q"},
        TextCase{"http://u:p@h?k=v#f", "http://***@h?***"},
        TextCase{"rtsp://cam.local", "rtsp://cam.local"},
        TextCase{"", ""}));

class Controls : public ::testing::TestWithParam<TextCase> {};

TEST_P(Controls, AreEscapedAndNothingElse) {
    EXPECT_EQ(escape_controls(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, Controls,
    ::testing::Values(TextCase{"plain text", "plain text"},
                      TextCase{"\x1b[2J", "\\x1b[2J"},
                      TextCase{std::string("a\0b", 3), "a\\x00b"},
                      TextCase{"line\r\nforged", "line\\x0d\\x0aforged"},
                      TextCase{"del\x7f", "del\\x7f"},
                      // U+009B (C1) in UTF-8, and U+00A0 just above the C1 range.
                      TextCase{"\xc2\x9b" "x", "\\x9bx"},
                      TextCase{"\xc2\xa0", "\xc2\xa0"},
                      // A lone lead byte at the end stays as it is.
                      TextCase{"end\xc2", "end\xc2"},
                      TextCase{"caf\xc3\xa9", "caf\xc3\xa9"}));

TEST(ScrubRequestText, RedactsBeforeEscaping) {
    EXPECT_EQ(scrub_request_text("GET /\x1b?t=\x1b HTTP/1.1"), "GET /\\x1b?*** HTTP/1.1");
}

}  // namespace
