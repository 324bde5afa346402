#include "native/time_of_day.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tod = vantorel::native::time_of_day;

namespace {

constexpr double H = 3600.0;

tod::Range range(double start_h, double end_h, bool start_incl, bool end_incl) {
    return tod::Range{start_h * H, end_h * H, start_incl, end_incl};
}

struct WindowCase {
    const char *name;
    tod::Range range;
    double at;  // seconds since midnight
    bool active;
    double wait;  // seconds until active
};

TEST(TimeOfDayWindow, Table) {
    const WindowCase cases[] = {
        // 0:00-0:00 is always open, whatever the flags.
        {"unset at noon", range(0, 0, false, false), 12 * H, true, 0},
        {"0-0 inclusive at midnight", range(0, 0, true, true), 0, true, 0},
        // 8:00-17:00, inclusive and exclusive ends.
        {"8-17 incl at 8", range(8, 17, true, true), 8 * H, true, 0},
        {"8-17 incl at 17", range(8, 17, true, true), 17 * H, true, 0},
        {"8-17 excl at 8", range(8, 17, false, false), 8 * H, false, 0},
        {"8-17 excl at 17", range(8, 17, false, false), 17 * H, false, 15 * H},
        {"8-17 excl at 12", range(8, 17, false, false), 12 * H, true, 0},
        {"8-17 at 7", range(8, 17, true, true), 7 * H, false, 1 * H},
        {"8-17 at 9", range(8, 17, true, true), 9 * H, true, 0},
        {"8-17 at 18", range(8, 17, true, true), 18 * H, false, 14 * H},
        // 22:00-6:00 wraps past midnight.
        {"22-6 at 23", range(22, 6, false, false), 23 * H, true, 0},
        {"22-6 at 3", range(22, 6, false, false), 3 * H, true, 0},
        {"22-6 at 12", range(22, 6, false, false), 12 * H, false, 10 * H},
        {"22-6 incl start at 22", range(22, 6, true, false), 22 * H, true, 0},
        {"22-6 excl start at 22", range(22, 6, false, true), 22 * H, false, 0},
        {"22-6 incl end at 6", range(22, 6, false, true), 6 * H, true, 0},
        {"22-6 excl end at 6", range(22, 6, true, false), 6 * H, false, 16 * H},
        // 18:00-0:00: end zero, start not, wraps.
        {"18-0 at 20", range(18, 0, false, false), 20 * H, true, 0},
        {"18-0 excl start at 18", range(18, 0, false, true), 18 * H, false, 0},
        {"18-0 incl start at 18", range(18, 0, true, false), 18 * H, true, 0},
        {"18-0 incl end at 0", range(18, 0, false, true), 0, true, 0},
        {"18-0 excl end at 0", range(18, 0, true, false), 0, false, 18 * H},
        // 0:00-6:00: start zero, end not: an ordinary window.
        {"0-6 incl start at 0", range(0, 6, true, false), 0, true, 0},
        {"0-6 excl start at 0", range(0, 6, false, false), 0, false, 0},
        {"0-6 at 7", range(0, 6, true, true), 7 * H, false, 17 * H},
        // Start equal to a non-zero end: that one instant, with both flags.
        {"9-9 both flags at 9", range(9, 9, true, true), 9 * H, true, 0},
        {"9-9 start flag at 9", range(9, 9, true, false), 9 * H, false, 0},
        {"9-9 end flag at 9", range(9, 9, false, true), 9 * H, false, 0},
        {"9-9 both flags after", range(9, 9, true, true), 9 * H + 1, false, 24 * H - 1},
        // One-second windows.
        {"1 s window inside", {8 * H, 8 * H + 1, false, false}, 8 * H + 0.5, true, 0},
        {"1 s window at its end", {8 * H, 8 * H + 1, true, false}, 8 * H + 1, false,
         24 * H - 1},
        // Nanosecond bounds against a microsecond clock.
        {"nanos start before", {8 * H + 500e-9, 17 * H, true, true}, 8 * H, false, 500e-9},
        {"nanos start after", {8 * H + 500e-9, 17 * H, true, true}, 8 * H + 1e-6, true, 0},
        // A bound or a clock reading outside the day never gives a negative wait.
        {"start -1:00 at 23:30", range(-1, 2, true, true), 23.5 * H, false, 0},
        {"clock at 25:00", range(0, 6, true, true), 25 * H, false, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(tod::is_active_at(c.range, c.at), c.active) << c.name;
        EXPECT_NEAR(tod::seconds_until_active(c.range, c.at), c.wait, 1e-9) << c.name;
    }
}

TEST(TimeOfDayWindow, NextActivation) {
    EXPECT_FALSE(tod::next_activation({}, 0).has_value());
    // Equal waits: the first in the list wins.
    const std::vector<tod::Range> tie{range(8, 9, true, true), range(10, 11, true, true),
                                      range(8, 12, true, true)};
    auto next = tod::next_activation(tie, 7 * H);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->index, 0u);
    EXPECT_DOUBLE_EQ(next->seconds, H);
    // An open window wins with zero, even when listed later.
    next = tod::next_activation(tie, 10.5 * H);
    EXPECT_EQ(next->index, 1u);
    EXPECT_EQ(next->seconds, 0.0);
    // Past every start: tomorrow's earliest start.
    next = tod::next_activation(tie, 13 * H);
    EXPECT_EQ(next->index, 0u);
    EXPECT_DOUBLE_EQ(next->seconds, 19 * H);
}

TEST(TimeOfDayWindow, TiesAreDecidedOnWholeMicroseconds) {
    const auto past_eight = [](double nanos) {
        return tod::Range{8 * H + nanos * 1e-9, 9 * H, true, true};
    };
    struct TieCase {
        const char *name;
        std::vector<tod::Range> ranges;
        std::size_t index;
    };
    const TieCase cases[] = {
        // 0.4 us and 0.1 us past the hour both round to the hour: the first wins.
        {"equal once rounded", {past_eight(400), past_eight(100)}, 0},
        {"both round up to 1 us", {past_eight(1400), past_eight(600)}, 0},
        // 1.6 us rounds to 2 us, 0.4 us to 0: the second opens sooner.
        {"apart once rounded", {past_eight(1600), past_eight(400)}, 1},
    };
    for (const auto &c : cases) {
        const auto next = tod::next_activation(c.ranges, 7 * H);
        ASSERT_TRUE(next.has_value()) << c.name;
        EXPECT_EQ(next->index, c.index) << c.name;
    }
}

TEST(TimeOfDayWindow, WholeMicrosecondsRoundToNearest) {
    EXPECT_EQ(tod::whole_micros(0.0), 0.0);
    EXPECT_EQ(tod::whole_micros(3600.0000004), 3600000000.0);
    EXPECT_EQ(tod::whole_micros(3600.0000016), 3600000002.0);
    EXPECT_EQ(tod::whole_micros(1.25), 1250000.0);
    EXPECT_EQ(tod::whole_micros(-1.0000006), -1000001.0);
}

TEST(TimeOfDayRange, BoundsWithinTheDay) {
    struct DayCase {
        const char *name;
        tod::TimeOfDay tod;
        bool within;
    };
    const DayCase cases[] = {
        {"midnight", {0, 0, 0, 0}, true},
        {"noon", {12, 0, 0, 0}, true},
        {"a nanosecond before 24:00", {23, 59, 59, 999999999}, true},
        {"24:00", {24, 0, 0, 0}, true},
        {"negative minutes inside the day", {1, -30, 0, 0}, true},
        {"a nanosecond past 24:00", {24, 0, 0, 1}, false},
        {"25:00", {25, 0, 0, 0}, false},
        {"a nanosecond before midnight", {0, 0, 0, -1}, false},
        {"-1:00", {-1, 0, 0, 0}, false},
        {"-30:00", {-30, 0, 0, 0}, false},
        {"-29:00", {-29, 0, 0, 0}, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(tod::is_within_day(tod::to_seconds(c.tod)), c.within) << c.name;
    }
}

TEST(TimeOfDayConversion, RoundTripAndUnnormalised) {
    const tod::TimeOfDay t{8, 30, 15, 250000000};
    EXPECT_DOUBLE_EQ(tod::to_seconds(t), 8 * H + 30 * 60 + 15.25);
    const auto back = tod::from_seconds(8 * H + 30 * 60 + 15.25);
    EXPECT_EQ(back.hours, 8);
    EXPECT_EQ(back.minutes, 30);
    EXPECT_EQ(back.seconds, 15);
    EXPECT_EQ(back.nanos, 250000000);
    const auto big = tod::from_seconds(90000);
    EXPECT_EQ(big.hours, 25);
    EXPECT_EQ(big.minutes, 0);
    // Floor remainders keep the smaller fields non-negative.
    const auto negative = tod::from_seconds(-1.5);
    EXPECT_EQ(negative.hours, -1);
    EXPECT_EQ(negative.minutes, 59);
    EXPECT_EQ(negative.seconds, 58);
    EXPECT_EQ(negative.nanos, 500000000);
}

TEST(TimeOfDayClock, UtcNowIsWithinADayAtMicroseconds) {
    const auto now = tod::utc_now();
    EXPECT_GE(now.hours, 0);
    EXPECT_LT(now.hours, 24);
    EXPECT_LT(now.minutes, 60);
    EXPECT_LT(now.seconds, 60);
    EXPECT_EQ(now.nanos % 1000, 0);
}

}  // namespace
