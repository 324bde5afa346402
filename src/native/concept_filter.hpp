// The pure tests of a task's concept filter: whether a model score lies in a
// configured range, and whether two axis-aligned boxes can meet at all.
#pragma once

#include <cstdint>
#include <vector>

namespace vantorel::native::concept_filter {

// The admitted scores of one concept: between `lower` and `upper`, each bound
// inclusive or not. An unset range (both bounds 0, both exclusive) admits
// nothing; `lower` above `upper` admits nothing either.
struct ThresholdRange {
    double lower = 0.0;
    double upper = 0.0;
    bool is_lower_inclusive = false;
    bool is_upper_inclusive = false;
};

// Plain comparisons, so a NaN score fails every bound.
bool is_above(double value, const ThresholdRange &range);
bool is_below(double value, const ThresholdRange &range);
bool in_range(double value, const ThresholdRange &range);

// The kinds of annotation that a concept may produce, as a bit mask: what is
// left of `requested` outside `supported` (0 when it is all supported).
constexpr std::uint64_t unsupported_bits(std::uint64_t requested, std::uint64_t supported) {
    return requested & ~supported;
}

// An axis-aligned rectangle in (column, row) space, min <= max on each axis
// for a box that holds any point.
struct Envelope {
    double min_x = 0.0;
    double min_y = 0.0;
    double max_x = 0.0;
    double max_y = 0.0;
};

// The envelope of the box with corners (left, top) and (right, bottom), in
// either order. A NaN corner gives an all-NaN envelope, which meets anything.
Envelope box_envelope(double left, double top, double right, double bottom);

// False only when the two rectangles share no point (touching counts as
// meeting). Shapes whose envelopes do not meet cannot intersect, so a false
// here settles an intersection test without building any geometry. A NaN
// coordinate never settles it.
bool envelopes_may_meet(const Envelope &a, const Envelope &b);

struct Point {
    double x = 0.0;
    double y = 0.0;
};

enum class Meets { kYes, kNo, kUnknown };

// Whether the closed polygon with the given ring (vertices in order, closed
// implicitly, no holes) shares a point with the closed box, decided only
// where exact: `no` when the envelopes are apart, `yes` when a vertex lies in
// the box or a corner of the box lies in the polygon, `unknown` otherwise
// (the caller then asks the geometry library). The corner test is used only
// when `simple_ring` says the ring does not cross itself, and it answers only
// when every orientation it needs is certain despite rounding.
Meets polygon_meets_box(const std::vector<Point> &ring, const Envelope &ring_envelope,
                        bool simple_ring, const Envelope &box);

// Whether `p` lies in the closed polygon of a simple ring, answered only when
// certain: false means "outside, on the boundary or not sure".
bool certainly_in_polygon(const std::vector<Point> &ring, const Point &p);

// The sign of the orientation of the triangle (a, b, c): 1 counter-clockwise,
// -1 clockwise, 0 when collinear or when rounding could have flipped it.
int certain_orientation(const Point &a, const Point &b, const Point &c);

}  // namespace vantorel::native::concept_filter
