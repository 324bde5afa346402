// Daily windows of UTC time of day: whether a window is open at a time of
// day, how long until it opens, and the conversions between a time of day
// and seconds since midnight.
//
// Times of day are seconds since midnight as doubles, which keeps nanosecond
// precision across a whole day (the spacing of doubles near 86400 is about
// 1.5e-11 s).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace vantorel::native::time_of_day {

inline constexpr double kSecondsPerDay = 86400.0;

// A time of day as its four whole-number fields. Nothing is normalised: a
// value made from 90000 seconds has `hours` 25.
struct TimeOfDay {
    std::int64_t hours = 0;
    std::int64_t minutes = 0;
    std::int64_t seconds = 0;
    std::int64_t nanos = 0;
};

double to_seconds(const TimeOfDay &tod);

// The inverse of to_seconds, each field the floor of its share (floor
// remainders, never negative).
TimeOfDay from_seconds(double seconds);

// A daily window. Start and end both at midnight means "always open",
// whatever the flags; a start after the end wraps past midnight.
struct Range {
    double start = 0.0;  // seconds since midnight
    double end = 0.0;
    bool is_start_inclusive = false;
    bool is_end_inclusive = false;
};

// Whether a time of day in seconds lies within the day, 0:00 to 24:00 both
// included. A window with a bound outside it has no sound time until it
// opens: the wait could come out negative.
bool is_within_day(double seconds);

bool is_active_at(const Range &range, double at);

// Seconds from `now` until `range` is open: 0 when it is open, else the time
// until its start (today's, or tomorrow's when today's has passed), never
// below 0. Exactly at an exclusive start the result is 0 although the window
// is still closed.
double seconds_until_active(const Range &range, double now);

// `seconds` in whole microseconds, as a time span of that many seconds holds
// it: the whole seconds exactly, their fraction rounded to the nearest
// microsecond, a half to even. A double, exact up to about 285 years.
double whole_micros(double seconds);

// The soonest of several windows: the index of the range that opens first
// and the seconds until it does; nothing for an empty list. Waits are
// compared in whole microseconds, and on a tie the earliest in the list wins.
struct NextActivation {
    std::size_t index = 0;
    double seconds = 0.0;
};
std::optional<NextActivation> next_activation(const std::vector<Range> &ranges, double now);

// The current UTC time of day from the system clock, read once, with
// microsecond resolution (`nanos` a multiple of 1000).
TimeOfDay utc_now();

}  // namespace vantorel::native::time_of_day
