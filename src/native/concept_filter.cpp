#include "native/concept_filter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vantorel::native::concept_filter {

bool is_above(double value, const ThresholdRange &range) {
    return range.is_lower_inclusive ? value >= range.lower : value > range.lower;
}

bool is_below(double value, const ThresholdRange &range) {
    return range.is_upper_inclusive ? value <= range.upper : value < range.upper;
}

bool in_range(double value, const ThresholdRange &range) {
    return is_above(value, range) && is_below(value, range);
}

Envelope box_envelope(double left, double top, double right, double bottom) {
    if (std::isnan(left) || std::isnan(top) || std::isnan(right) || std::isnan(bottom)) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return Envelope{nan, nan, nan, nan};
    }
    return Envelope{std::min(left, right), std::min(top, bottom), std::max(left, right),
                    std::max(top, bottom)};
}

bool envelopes_may_meet(const Envelope &a, const Envelope &b) {
    // Written as "not provably apart": every comparison with a NaN is false.
    const bool apart = a.max_x < b.min_x || b.max_x < a.min_x || a.max_y < b.min_y ||
                       b.max_y < a.min_y;
    return !apart;
}

}  // namespace vantorel::native::concept_filter
