#include "native/log_cut.hpp"

#include <gtest/gtest.h>

#include <string>

using vantorel::native::cut_for_log;
using vantorel::native::utf8_length;

namespace {

std::string repeat(const std::string &piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(LogCut, TextUpToTheLimitStaysWhole) {
    EXPECT_EQ(cut_for_log("", 5120), "");
    const std::string exact = repeat("x", 5120);
    EXPECT_EQ(cut_for_log(exact, 5120), exact);
}

TEST(LogCut, LongerTextIsCutAndNamesItsFullLength) {
    const std::string text = repeat("x", 5121);
    EXPECT_EQ(cut_for_log(text, 5120), repeat("x", 5120) + "... (truncated, total 5121 bytes)");
}

TEST(LogCut, CountsCharactersNotBytes) {
    const std::string two_byte = "\xc3\xa9";  // é
    const std::string text = repeat(two_byte, 3000);
    EXPECT_EQ(utf8_length(text), 3000u);
    EXPECT_EQ(cut_for_log(text, 5120), text);
    // The cut never splits a character.
    EXPECT_EQ(cut_for_log(repeat(two_byte, 4) + "\xe2\x82\xac", 3),
              repeat(two_byte, 3) + "... (truncated, total 5 bytes)");
}

TEST(LogCut, ZeroLimitKeepsOnlyTheNotice) {
    EXPECT_EQ(cut_for_log("abc", 0), "... (truncated, total 3 bytes)");
}

}  // namespace
