#include "native/truncation.hpp"

#include <gtest/gtest.h>

#include <string>

using vantorel::native::kTruncationSuffix;
using vantorel::native::truncation_target;
using vantorel::native::TruncationBudget;

namespace {

const std::string kSuffix(kTruncationSuffix);

std::string repeat(const std::string &piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(Truncation, TargetIsTheIntegerPartOfNinetyFivePercent) {
    EXPECT_EQ(truncation_target(134217728), 127506841);
    EXPECT_EQ(truncation_target(1000), 950);
    EXPECT_EQ(truncation_target(1), 0);
    EXPECT_EQ(kSuffix.size(), 42u);
}

TEST(Truncation, TextsUpToTheThresholdStay) {
    TruncationBudget budget(2 * 950, 1000);
    EXPECT_FALSE(budget.cut_text(repeat("a", 1000)));
    // 500 two-byte characters are 1000 bytes: still under the threshold.
    EXPECT_FALSE(budget.cut_text(repeat("\xc3\xa9", 500)));
    EXPECT_EQ(budget.current(), 1900);
}

TEST(Truncation, CutFollowsTheRatioOfTargetToEstimate) {
    // The estimate at twice the target: ratio 0.5, 10000 * 0.5 * 0.9 = 4500.
    const std::int64_t target = truncation_target(134217728);
    TruncationBudget budget(2 * target, 134217728);
    auto cut = budget.cut_text(repeat("a", 10000));
    ASSERT_TRUE(cut);
    EXPECT_EQ(*cut, repeat("a", 4500) + kSuffix);
    EXPECT_EQ(cut->size(), 4542u);
    EXPECT_EQ(budget.current(), 2 * target - 5458);
}

TEST(Truncation, LaterCutsSeeTheLoweredEstimate) {
    TruncationBudget budget(19000, 10000);  // target 9500, ratio 0.5
    ASSERT_TRUE(budget.cut_text(repeat("a", 10000)));
    EXPECT_EQ(budget.current(), 13542);
    // 10000 * (9500 / 13542) * 0.9 = 6313.69...: a milder cut.
    auto next = budget.cut_text(repeat("b", 10000));
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, repeat("b", 6313) + kSuffix);
    EXPECT_EQ(budget.current(), 13542 - (10000 - 6355));
}

TEST(Truncation, CutKeepsAtLeastTheMinimum) {
    // Ratio 0.1: 1001 * 0.1 * 0.9 = 90 characters, raised to 100.
    TruncationBudget budget(9500, 1000);
    auto cut = budget.cut_text(repeat("x", 1001));
    ASSERT_TRUE(cut);
    EXPECT_EQ(*cut, repeat("x", 100) + kSuffix);
    EXPECT_EQ(budget.current(), 9500 - (1001 - 142));
}

TEST(Truncation, NonAsciiKeepsCharactersNotBytes) {
    const std::string euro = "\xe2\x82\xac";  // three bytes, one character
    {
        // 1000 characters, 3000 bytes; ratio 0.5 keeps 1350 characters, more
        // than the text has: all of it stays, and the suffix makes it larger.
        TruncationBudget budget(1900, 1000);
        const std::string text = repeat(euro, 1000);
        auto cut = budget.cut_text(text);
        ASSERT_TRUE(cut);
        EXPECT_EQ(*cut, text + kSuffix);
        EXPECT_EQ(budget.current(), 1900 + 42);
    }
    {
        // Ratio 0.1: 3000 * 0.1 * 0.9 = 270 characters (810 bytes); the cut
        // never splits a character.
        TruncationBudget budget(9500, 1000);
        auto cut = budget.cut_text(repeat(euro, 1000));
        ASSERT_TRUE(cut);
        EXPECT_EQ(*cut, repeat(euro, 270) + kSuffix);
        EXPECT_EQ(budget.current(), 9500 - (3000 - 810 - 42));
    }
}

TEST(Truncation, RemovalLowersTheEstimateToTheTarget) {
    TruncationBudget budget(1000, 1000);
    EXPECT_TRUE(budget.over_target());
    budget.remove(49);
    EXPECT_TRUE(budget.over_target());
    budget.remove(1);
    EXPECT_EQ(budget.current(), 950);
    EXPECT_FALSE(budget.over_target());
}

}  // namespace
