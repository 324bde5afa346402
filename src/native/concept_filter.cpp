/*
 * Implements the concept filter's threshold checks and its geometry shortcuts. polygon_meets_box
 * first rejects on disjoint envelopes, then accepts on a ring vertex inside the box. For a simple
 * ring it then accepts on a box corner inside the polygon, which certainly_in_polygon finds by a
 * winding count. certainly_in_polygon gives up as soon as certain_orientation cannot vouch for the
 * sign of an orientation determinant under rounding.
 */
#include "native/concept_filter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vantorel::native::concept_filter {

bool is_above(double value, const ThresholdRange &range) {
    // Example: lower 0.5 admits a score of 0.5 only when is_lower_inclusive is set; a NaN fails
    // both forms of the comparison.
    return range.is_lower_inclusive ? value >= range.lower : value > range.lower;
}

bool is_below(double value, const ThresholdRange &range) {
    return range.is_upper_inclusive ? value <= range.upper : value < range.upper;
}

bool in_range(double value, const ThresholdRange &range) {
    return is_above(value, range) && is_below(value, range);
}

Envelope box_envelope(double left, double top, double right, double bottom) {
    // Checked first: std::min and std::max with a NaN return one operand or the other depending on
    // argument order, while an all-NaN envelope makes every comparison in envelopes_may_meet
    // false.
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

int certain_orientation(const Point &a, const Point &b, const Point &c) {
    // The determinant of the vectors a - c and b - c. Example: a (1,0), b (0,1), c (0,0) gives
    // left 1 and right 0, so det 1 exceeds the bound and the answer is 1.
    const double left = (a.x - c.x) * (b.y - c.y);
    const double right = (a.y - c.y) * (b.x - c.x);
    const double det = left - right;
    const double sum = std::fabs(left) + std::fabs(right);
    // The forward error bound of this determinant in double arithmetic; it
    // holds only while the products stay clear of underflow.
    constexpr double kEpsilon = std::numeric_limits<double>::epsilon() / 2;
    constexpr double kBound = (3.0 + 16.0 * kEpsilon) * kEpsilon;
    // Below this size the error bound is not valid, so the sign is reported as unknown rather than
    // trusted.
    if (!(sum > 1e-280)) return 0;  // also NaN and products that underflowed
    const double error = kBound * sum;
    if (det > error) return 1;
    if (-det > error) return -1;
    return 0;
}

bool certainly_in_polygon(const std::vector<Point> &ring, const Point &p) {
    // Winding number: edges crossing the horizontal line through p count up
    // or down by the side p lies on; horizontal edges never count.
    int winding = 0;
    const std::size_t n = ring.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Point &a = ring[i];
        const Point &b = ring[(i + 1) % n];
        // Each edge counts only when it crosses p's line in a half-open way, with one end at or
        // below p.y and the other above. A vertex lying exactly on that line is therefore counted
        // once, not twice.
        if (a.y <= p.y) {
            if (b.y > p.y) {
                const int side = certain_orientation(a, b, p);
                // An uncertain side means p may lie on this edge or too near it to tell, so the
                // answer falls back to "not sure" at once.
                if (side == 0) return false;
                if (side > 0) ++winding;
            }
        } else if (b.y <= p.y) {
            const int side = certain_orientation(a, b, p);
            if (side == 0) return false;
            if (side < 0) --winding;
        }
    }
    return winding != 0;
}

Meets polygon_meets_box(const std::vector<Point> &ring, const Envelope &ring_envelope,
                        bool simple_ring, const Envelope &box) {
    if (!envelopes_may_meet(ring_envelope, box)) return Meets::kNo;
    for (const Point &v : ring) {
        // Inclusive comparisons, since the box is closed and a vertex on its edge already meets
        // it.
        if (box.min_x <= v.x && v.x <= box.max_x && box.min_y <= v.y && v.y <= box.max_y) {
            return Meets::kYes;
        }
    }
    // Fewer than three vertices enclose no area, so the corner test is left out.
    if (simple_ring && ring.size() >= 3) {
        const Point corners[] = {{box.min_x, box.min_y},
                                 {box.max_x, box.min_y},
                                 {box.max_x, box.max_y},
                                 {box.min_x, box.max_y}};
        for (const Point &corner : corners) {
            if (certainly_in_polygon(ring, corner)) return Meets::kYes;
        }
    }
    // This covers cases the shortcuts cannot see, such as a thin polygon crossing the box with no
    // vertex inside the box and no corner inside the polygon.
    return Meets::kUnknown;
}

}  // namespace vantorel::native::concept_filter
