#include "native/request_scrub.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

using vantorel::native::escape_controls;
using vantorel::native::redact_request_targets;
using vantorel::native::scrub_request_text;

namespace {

struct ScrubCase {
    std::string text;
    std::string shown;
};

void PrintTo(const ScrubCase &c, std::ostream *os) { *os << '"' << c.text << '"'; }

class RequestTargets : public ::testing::TestWithParam<ScrubCase> {};

TEST_P(RequestTargets, MaskQueryAndUserInformation) {
    EXPECT_EQ(redact_request_targets(GetParam().text), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, RequestTargets,
    ::testing::Values(
        ScrubCase{"GET /healthz/liveness HTTP/1.1", "GET /healthz/liveness HTTP/1.1"},
        ScrubCase{"GET /x?token=s3cret HTTP/1.1", "GET /x?*** HTTP/1.1"},
        // The query runs to the next blank: a quoted line loses its closing quote.
        ScrubCase{"\"GET /x?a=1&b=2\"", "\"GET /x?***"},
        ScrubCase{"GET /a?x\t/b?y", "GET /a?***\t/b?***"},
        ScrubCase{"GET http://bob:s3cret@host/p HTTP/1.1", "GET http://***@host/p HTTP/1.1"},
        // The last '@' before the host ends closes the user information.
        ScrubCase{"http://a@b:c@host:80/p", "http://***@host:80/p"},
        ScrubCase{"http://host/p@q", "http://host/p@q"},
        ScrubCase{"http://u:p@h?k=v#f", "http://***@h?***"},
        ScrubCase{"rtsp://cam.local", "rtsp://cam.local"},
        ScrubCase{"", ""}));

class Controls : public ::testing::TestWithParam<ScrubCase> {};

TEST_P(Controls, AreEscapedAndNothingElse) {
    EXPECT_EQ(escape_controls(GetParam().text), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, Controls,
    ::testing::Values(ScrubCase{"plain text", "plain text"},
                      ScrubCase{"\x1b[2J", "\\x1b[2J"},
                      ScrubCase{std::string("a\0b", 3), "a\\x00b"},
                      ScrubCase{"line\r\nforged", "line\\x0d\\x0aforged"},
                      ScrubCase{"del\x7f", "del\\x7f"},
                      // U+009B (C1) in UTF-8, and U+00A0 just above the C1 range.
                      ScrubCase{"\xc2\x9b" "x", "\\x9bx"},
                      ScrubCase{"\xc2\xa0", "\xc2\xa0"},
                      // A lone lead byte at the end stays as it is.
                      ScrubCase{"end\xc2", "end\xc2"},
                      ScrubCase{"caf\xc3\xa9", "caf\xc3\xa9"}));

TEST(ScrubRequestText, RedactsBeforeEscaping) {
    EXPECT_EQ(scrub_request_text("GET /\x1b?t=\x1b HTTP/1.1"), "GET /\\x1b?*** HTTP/1.1");
}

}  // namespace
