// Pure pieces of the task's aggregated frame log: the closeness test that
// decides whether the drop chance changed, and the texts of its warnings.
#pragma once

#include <cstdint>
#include <string>

namespace vantorel::native::frame_log {

// The drop chance counts as unchanged within this absolute distance.
inline constexpr double kChanceTolerance = 0.01;

// The interpreter's math.isclose: equal values (infinities included) are
// close, an infinity is close to nothing else, NaN to nothing.
bool is_close(double a, double b, double rel_tol, double abs_tol);

// "dropped 3 out of 15 packets due to frame drop chance of 12.50%"
std::string dropped_warning(std::int64_t dropped, std::int64_t total, double chance);

// "skipped 2 out of 15 packets due to excessive delay of 31.250s"
std::string skipped_warning(std::int64_t skipped, std::int64_t total, double delay_seconds);

// `value` in fixed-point notation with `decimals` digits after the point,
// written as the interpreter writes it ("nan", "inf" and "-inf" included).
std::string fixed(double value, int decimals);

}  // namespace vantorel::native::frame_log
