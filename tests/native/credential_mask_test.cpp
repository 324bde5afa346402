#include "native/credential_mask.hpp"

#include <gtest/gtest.h>

#include "text_case.hpp"

#include <string>

using vantorel::native::mask_credentials;

namespace {

using vantorel::testing::TextCase;

class Masked : public ::testing::TestWithParam<TextCase> {};

TEST_P(Masked, HidesCredentialsAndKeepsTheRest) {
    EXPECT_EQ(mask_credentials(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Masked,
    ::testing::Values(
        // A message quoted in its text format, as an error may show it.
        TextCase{"runner_item {\n  id: \"i-1\"\n  authorization_value: \"pat-123\"\n}",
                 "runner_item {\n  id: \"i-1\"\n  authorization_value: \"***\"\n}"},
        TextCase{R"({"authorizationValue": "pat \"x\" 1", "n": 2})",
                 R"({"authorizationValue": "***", "n": 2})"},
        // Call metadata as pairs, tuples or keyword arguments.
        TextCase{"[('authorization', 'Key abc'), ('x-request-id', 'r1')]",
                 "[('authorization', '***'), ('x-request-id', 'r1')]"},
        TextCase{"_Metadatum(key='authorization', value='Bearer t0k')",
                 "_Metadatum(key='authorization', value='***')"},
        TextCase{"{'x-api-key': b'k3y'}", "{'x-api-key': b'***'}"},
        // Header lines and assignments: a bare value goes whole up to its end.
        TextCase{"authorization: Key abc def\nnext line", "authorization: ***\nnext line"},
        TextCase{"access_token=abc&user=me password = hunter2; ok",
                 "access_token=***&user=me password = ***; ok"},
        TextCase{"sent Bearer abc.def to the server", "sent Bearer *** to the server"},
        // URLs lose their user information and their query.
        TextCase{"cannot open rtsp://user:pw@cam:554/live?sig=1 now",
                 "cannot open rtsp://***@cam:554/live?*** now"},
        TextCase{"url: \"https://host/v.mp4?token=t\"", "url: \"https://host/v.mp4?***\""},
        // Nothing to hide.
        TextCase{"StatusCode.UNAVAILABLE: failed to connect to all addresses",
                 "StatusCode.UNAVAILABLE: failed to connect to all addresses"},
        TextCase{"the token is missing", "the token is missing"},
        TextCase{"patience, tokenizer: ok, pattern=1", "patience, tokenizer: ok, pattern=1"},
        TextCase{"token=", "token="},
        // An unclosed quote masks to the end.
        TextCase{"secret: 'abc", "secret: '***"},
        TextCase{"", ""}));

}  // namespace
