#include "native/credential_mask.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

using vantorel::native::mask_credentials;

namespace {

struct MaskCase {
    const char *text;
    const char *masked;
};

void PrintTo(const MaskCase &c, std::ostream *os) { *os << '"' << c.text << '"'; }

class Masked : public ::testing::TestWithParam<MaskCase> {};

TEST_P(Masked, HidesCredentialsAndKeepsTheRest) {
    EXPECT_EQ(mask_credentials(GetParam().text), GetParam().masked);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Masked,
    ::testing::Values(
        // A message quoted in its text format, as an error may show it.
        MaskCase{"runner_item {\n  id: \"i-1\"\n  authorization_value: \"pat-123\"\n}",
                 "runner_item {\n  id: \"i-1\"\n  authorization_value: \"***\"\n}"},
        MaskCase{R"({"authorizationValue": "pat \"x\" 1", "n": 2})",
                 R"({"authorizationValue": "***", "n": 2})"},
        // Call metadata as pairs, tuples or keyword arguments.
        MaskCase{"[('authorization', 'Key abc'), ('x-request-id', 'r1')]",
                 "[('authorization', '***'), ('x-request-id', 'r1')]"},
        MaskCase{"_Metadatum(key='authorization', value='Bearer t0k')",
                 "_Metadatum(key='authorization', value='***')"},
        MaskCase{"{'x-api-key': b'k3y'}", "{'x-api-key': b'***'}"},
        // Header lines and assignments: a bare value goes whole up to its end.
        MaskCase{"authorization: Key abc def\nnext line", "authorization: ***\nnext line"},
        MaskCase{"access_token=abc&user=me password = hunter2; ok",
                 "access_token=***&user=me password = ***; ok"},
        MaskCase{"sent Bearer abc.def to the server", "sent Bearer *** to the server"},
        // URLs lose their user information and their query.
        MaskCase{"cannot open rtsp://user:pw@cam:554/live?sig=1 now",
                 "cannot open rtsp://***@cam:554/live?*** now"},
        MaskCase{"url: \"https://host/v.mp4?token=t\"", "url: \"https://host/v.mp4?***\""},
        // Nothing to hide.
        MaskCase{"StatusCode.UNAVAILABLE: failed to connect to all addresses",
                 "StatusCode.UNAVAILABLE: failed to connect to all addresses"},
        MaskCase{"the token is missing", "the token is missing"},
        MaskCase{"patience, tokenizer: ok, pattern=1", "patience, tokenizer: ok, pattern=1"},
        MaskCase{"token=", "token="},
        // An unclosed quote masks to the end.
        MaskCase{"secret: 'abc", "secret: '***"},
        MaskCase{"", ""}));

}  // namespace
