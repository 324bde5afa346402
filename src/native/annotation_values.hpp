// Values that an auto-annotation task writes into its annotations: frame
// times in whole milliseconds, and bounding boxes kept inside the frame.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace vantorel::native {

// A time span given as a timedelta keeps it (`seconds` in [0, 86400),
// `microseconds` in [0, 1000000)), in whole milliseconds rounded down.
std::int64_t frame_time_milliseconds(std::int64_t days, std::int32_t seconds,
                                     std::int32_t microseconds);

// The largest non-negative frame time of a batch; none until one is seen.
class MaxFrameTime {
public:
    void add(std::int64_t milliseconds) {
        if (milliseconds >= 0 && (!max_ || milliseconds > *max_)) max_ = milliseconds;
    }
    std::optional<std::int64_t> value() const { return max_; }

private:
    std::optional<std::int64_t> max_;
};

// max(0.0, min(1.0, value)) with the interpreter's min and max, which keep
// their first argument unless the second is strictly smaller (larger): not a
// number becomes 1.0, and infinities go to the bound of their sign.
double clamp_unit(double value);

// The interpreter's repr of a float: the shortest text that reads back as the
// same double, "1.0" for integral values, exponent form below 1e-4 and from
// 1e16 on ("1e-05", "1.5e+16"); "nan", "inf", "-inf".
std::string float_repr(double value);

// The four coordinates of a bounding box in the order top row, left column,
// bottom row, right column.
using BoxCoordinates = std::array<double, 4>;

struct ClampedBox {
    BoxCoordinates coordinates;
    // "top row value -0.05 to 0.0, right column value 1.3 to 1.0" for the
    // coordinates that moved, in box order; empty when none moved.
    std::string moved;
};

ClampedBox clamp_box(const BoxCoordinates &box);

}  // namespace vantorel::native
