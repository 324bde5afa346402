/*
 * Tests the frame-log helpers: a closeness test with relative and absolute tolerances, the texts
 * of the dropped and skipped packet warnings, and fixed-point number text.
 */
#include "native/frame_log.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace vantorel::native::frame_log {
namespace {

// Two values are close when |a - b| ≤ max(rel × max(|a|, |b|), abs). With kChanceTolerance, a gap
// of 0.01 passes and 0.02 fails. Infinity is close only to itself, NaN is close to nothing, and
// each case is checked in both argument orders.
TEST(FrameLog, ChanceClosenessFollowsMathIsclose) {
    struct Case {
        double a, b;
        bool close;
    } cases[] = {
        {0.0, 0.01, true},
        {0.0, 0.02, false},
        {0.5, 0.495, true},
        {0.9, 0.0, false},
        {0.3, 0.3, true},
        {INFINITY, INFINITY, true},
        {INFINITY, 1.0, false},
        {NAN, NAN, false},
        {NAN, 0.0, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(is_close(c.a, c.b, 1e-9, kChanceTolerance), c.close) << c.a << " " << c.b;
        EXPECT_EQ(is_close(c.b, c.a, 1e-9, kChanceTolerance), c.close) << c.b << " " << c.a;
    }
    // With no absolute tolerance, a gap of 500 passes because it is under 1e-9 × 1e12 = 1000.
    EXPECT_TRUE(is_close(1e12, 1e12 + 500, 1e-9, 0.0));  // relative tolerance
}

// The chance is given as a fraction and written as a percent with two decimals (0.125 becomes
// 12.50%). The delay is written in seconds with three decimals.
TEST(FrameLog, WarningTexts) {
    EXPECT_EQ(dropped_warning(3, 15, 0.125),
              "dropped 3 out of 15 packets due to frame drop chance of 12.50%");
    EXPECT_EQ(skipped_warning(2, 15, 31.25),
              "skipped 2 out of 15 packets due to excessive delay of 31.250s");
    EXPECT_EQ(dropped_warning(1, 1, 0.9),
              "dropped 1 out of 1 packets due to frame drop chance of 90.00%");
}

// Rounding works on the exact stored binary value, so 2.675 becomes 2.67. Negative zero keeps its
// sign, NaN loses its sign, and infinities keep theirs.
TEST(FrameLog, FixedPointAsTheInterpreterWritesIt) {
    EXPECT_EQ(fixed(2.675, 2), "2.67");  // the double just below 2.675
    EXPECT_EQ(fixed(0.0005, 3), "0.001");
    EXPECT_EQ(fixed(-0.0, 2), "-0.00");
    EXPECT_EQ(fixed(NAN, 2), "nan");
    EXPECT_EQ(fixed(-NAN, 2), "nan");
    EXPECT_EQ(fixed(INFINITY, 3), "inf");
    EXPECT_EQ(fixed(-INFINITY, 3), "-inf");
    EXPECT_EQ(fixed(1e20, 2), "100000000000000000000.00");
}

}  // namespace
}  // namespace vantorel::native::frame_log
