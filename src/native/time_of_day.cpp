#include "native/time_of_day.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace vantorel::native::time_of_day {

namespace {

// The remainder of a floor division by a positive divisor: never negative.
double floor_mod(double value, double divisor) {
    return value - std::floor(value / divisor) * divisor;
}

}  // namespace

double to_seconds(const TimeOfDay &tod) {
    return static_cast<double>(tod.hours) * 3600.0 + static_cast<double>(tod.minutes) * 60.0 +
           static_cast<double>(tod.seconds) + static_cast<double>(tod.nanos) / 1000000000.0;
}

TimeOfDay from_seconds(double seconds) {
    TimeOfDay tod;
    tod.hours = static_cast<std::int64_t>(std::floor(seconds / 3600.0));
    tod.minutes = static_cast<std::int64_t>(std::floor(floor_mod(seconds, 3600.0) / 60.0));
    tod.seconds = static_cast<std::int64_t>(std::floor(floor_mod(seconds, 60.0)));
    tod.nanos = static_cast<std::int64_t>(std::floor(floor_mod(seconds, 1.0) * 1000000000.0));
    return tod;
}

bool is_within_day(double seconds) { return seconds >= 0.0 && seconds <= kSecondsPerDay; }

double whole_micros(double seconds) {
    double whole = 0.0;
    const double fraction = std::modf(seconds, &whole);
    // nearbyint rounds in the default mode: to nearest, a half to even.
    return whole * 1e6 + std::nearbyint(fraction * 1e6);
}

bool is_active_at(const Range &range, double at) {
    if (range.start == 0.0 && range.end == 0.0) return true;
    const bool after_start = range.is_start_inclusive ? at >= range.start : at > range.start;
    const bool before_end = range.is_end_inclusive ? at <= range.end : at < range.end;
    if (range.start <= range.end) return after_start && before_end;
    return after_start || before_end;
}

double seconds_until_active(const Range &range, double now) {
    if (is_active_at(range, now)) return 0.0;
    if (now <= range.start) return range.start - now;
    // Never negative, even for a bound or a clock reading outside the day:
    // a negative wait returns at once, and a waiting loop would spin on it.
    return std::max(0.0, kSecondsPerDay - now + range.start);
}

std::optional<NextActivation> next_activation(const std::vector<Range> &ranges, double now) {
    std::optional<NextActivation> best;
    double best_micros = 0.0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const double wait = seconds_until_active(ranges[i], now);
        // Compared as the time spans the caller gets, so waits that differ
        // below a microsecond tie; strictly less: the earlier range keeps
        // its place on a tie.
        const double micros = whole_micros(wait);
        if (!best || micros < best_micros) {
            best = NextActivation{i, wait};
            best_micros = micros;
        }
    }
    return best;
}

TimeOfDay utc_now() {
    using namespace std::chrono;
    const auto since_epoch = duration_cast<microseconds>(system_clock::now().time_since_epoch());
    const std::int64_t per_day = 86400LL * 1000000LL;
    std::int64_t of_day = since_epoch.count() % per_day;
    if (of_day < 0) of_day += per_day;
    TimeOfDay tod;
    tod.hours = of_day / 3600000000LL;
    tod.minutes = of_day / 60000000LL % 60;
    tod.seconds = of_day / 1000000LL % 60;
    tod.nanos = of_day % 1000000LL * 1000;
    return tod;
}

}  // namespace vantorel::native::time_of_day
