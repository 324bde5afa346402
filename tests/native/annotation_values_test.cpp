/*
 * Tests the annotation value helpers: turning a day, second and microsecond span into whole
 * milliseconds, keeping the largest frame time that is not negative, writing a double as text, and
 * clamping box coordinates into the unit frame. Each test runs a table of cases and streams the
 * inputs of any failing row.
 */
#include "native/annotation_values.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vantorel::native {
namespace {

// Each expected value is the floor of days × 86,400,000 + seconds × 1,000 + microseconds / 1,000.
// For example, {1, 3, 500} gives 86,400,000 + 3,000 + 0.5, which floors to 86,403,000. The row
// {-1, 86399, 999500} gives -86,400,000 + 86,399,000 + 999.5 = -0.5, which floors to -1.
TEST(FrameTimeMilliseconds, RoundsDown) {
    struct Case {
        std::int64_t days;
        std::int32_t seconds, microseconds;
        std::int64_t expected;
    };
    const Case cases[] = {
        {0, 0, 0, 0},
        {0, 1, 999'600, 1999},     // 1.9996 s
        {0, 0, 999, 0},            // below one millisecond
        {0, 0, 1000, 1},
        {1, 3, 500, 86'403'000},
        {-1, 86'399, 999'500, -1},  // -0.0005 s rounds down, not toward zero
        {-1, 86'399, 0, -1000},
        {999'999'999, 86'399, 999'999, 86'399'999'999'999'999},  // the largest span
    };
    for (const auto &c : cases) {
        EXPECT_EQ(frame_time_milliseconds(c.days, c.seconds, c.microseconds), c.expected)
            << c.days << " " << c.seconds << " " << c.microseconds;
    }
}

// value() is empty after only negative times. A single zero gives 0, so zero counts as a frame
// time and differs from the empty state.
TEST(MaxFrameTime, IgnoresNegativeTimes) {
    MaxFrameTime none;
    none.add(-5);
    EXPECT_FALSE(none.value());

    MaxFrameTime some;
    for (std::int64_t t : {40, -1, 1999, 0, 7}) some.add(t);
    EXPECT_EQ(some.value(), 1999);

    MaxFrameTime zero;
    zero.add(0);
    EXPECT_EQ(zero.value(), 0);
}

// The expected texts use fixed notation for 0.0001 but scientific for 0.00001, and fixed for 1e15
// but scientific for 1e16. Exponents keep at least two digits, whole values end in ".0", and nan
// and inf are lowercase. The widened float keeps its float rounding error in the shortest text.
TEST(FloatRepr, MatchesTheInterpretersRepr) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        const char *text;
    };
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {-0.05, "-0.05"},
        {1.3, "1.3"},
        {0.1 + 0.2, "0.30000000000000004"},
        {static_cast<double>(-0.05f), "-0.05000000074505806"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {-1.5e-7, "-1.5e-07"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.5e300, "1.5e+300"},
        {123456.789, "123456.789"},
        {std::nan(""), "nan"},
        {inf, "inf"},
        {-inf, "-inf"},
    };
    for (const auto &c : cases) EXPECT_EQ(float_repr(c.value), c.text) << c.text;
}

// Each of the four coordinates is clamped to [0, 1], and NaN becomes 1.0. The coordinates are
// ordered top row, left column, bottom row, right column, and moved reports each change in that
// order. A -0.0 turns into 0.0 without being reported.
TEST(ClampBox, KeepsCoordinatesInsideTheFrame) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        BoxCoordinates box;
        BoxCoordinates expected;
        const char *moved;
    };
    const Case cases[] = {
        {{-0.05, 0.2, 0.7, 1.3}, {0.0, 0.2, 0.7, 1.0},
         "top row value -0.05 to 0.0, right column value 1.3 to 1.0"},
        {{0.0, 0.25, 1.0, 0.5}, {0.0, 0.25, 1.0, 0.5}, ""},
        {{-0.0, 0.5, 0.5, 0.5}, {0.0, 0.5, 0.5, 0.5}, ""},
        {{std::nan(""), -inf, inf, 2.0}, {1.0, 0.0, 1.0, 1.0},
         "top row value nan to 1.0, left column value -inf to 0.0, bottom row value inf to 1.0, "
         "right column value 2.0 to 1.0"},
        {{0.5, -1e-20, 0.5, 0.5}, {0.5, 0.0, 0.5, 0.5}, "left column value -1e-20 to 0.0"},
    };
    for (const auto &c : cases) {
        const auto out = clamp_box(c.box);
        EXPECT_EQ(out.coordinates, c.expected) << c.moved;
        EXPECT_EQ(out.moved, c.moved);
        // EXPECT_EQ treats -0.0 and 0.0 as equal, so only signbit can show whether a negative zero
        // was left in place.
        EXPECT_FALSE(std::signbit(out.coordinates[0])) << c.moved;
    }
}

}  // namespace
}  // namespace vantorel::native
