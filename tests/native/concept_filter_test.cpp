/*
 * Tests the concept-filter helpers: score ranges with their own inclusive flags, masking flag
 * bits, overlap of bounding envelopes, a polygon-against-box test that answers yes, no or unknown,
 * and an orientation sign reported only when doubles can settle it. Each helper is checked against
 * hand-built cases, including NaN and degenerate inputs.
 */
#include "native/concept_filter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <limits>
#include <vector>

namespace cf = vantorel::native::concept_filter;

namespace {

// One score checked against the fixed range 0.25 to 0.75 with the given inclusive flags.
struct RangeCase {
    double value;
    bool lower_inclusive;
    bool upper_inclusive;
    bool expected;
};

// A score equal to 0.25 passes only when the lower bound is inclusive, and 0.75 only when the
// upper bound is. 0.5 passes with any flags, and 0.125 and 0.875 never pass.
TEST(ConceptFilterRange, BoundsAtTheExactScore) {
    const RangeCase cases[] = {
        {0.25, true, false, true},   {0.25, false, true, false}, {0.75, false, true, true},
        {0.75, true, false, false},  {0.5, false, false, true},  {0.5, true, true, true},
        {0.875, true, true, false},  {0.125, true, true, false},
    };
    for (const auto &c : cases) {
        const cf::ThresholdRange range{0.25, 0.75, c.lower_inclusive, c.upper_inclusive};
        EXPECT_EQ(cf::in_range(c.value, range), c.expected)
            << c.value << " " << c.lower_inclusive << c.upper_inclusive;
    }
}

TEST(ConceptFilterRange, DegenerateRanges) {
    // Unset: both bounds 0, both exclusive: nothing passes, not even 0.
    EXPECT_FALSE(cf::in_range(0.0, cf::ThresholdRange{}));
    EXPECT_FALSE(cf::in_range(0.5, cf::ThresholdRange{}));
    // Equal bounds admit exactly that score, only with both flags set.
    EXPECT_TRUE(cf::in_range(0.5, {0.5, 0.5, true, true}));
    EXPECT_FALSE(cf::in_range(0.5, {0.5, 0.5, true, false}));
    EXPECT_FALSE(cf::in_range(0.5, {0.5, 0.5, false, true}));
    // Lower above upper admits nothing.
    EXPECT_FALSE(cf::in_range(0.5, {0.75, 0.25, true, true}));
    // NaN compares false with both bounds, so it counts as neither above nor below the range.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(cf::is_above(nan, {0.0, 1.0, true, true}));
    EXPECT_FALSE(cf::is_below(nan, {0.0, 1.0, true, true}));
}

// The result is the bits of the first mask that the second lacks: 0b1111 with 0b011 supported
// leaves 0b1100.
TEST(ConceptFilterRange, UnsupportedBits) {
    EXPECT_EQ(cf::unsupported_bits(0b011, 0b011), 0u);
    EXPECT_EQ(cf::unsupported_bits(0, 0b011), 0u);
    EXPECT_EQ(cf::unsupported_bits(0b1111, 0b011), 0b1100u);
}

// An envelope is {min_x, min_y, max_x, max_y}. Shared boundaries count as meeting, so touching an
// edge or a corner is true. A NaN envelope answers true, so a box that cannot be compared is never
// ruled out.
TEST(ConceptFilterEnvelope, MeetApartAndTouch) {
    const cf::Envelope square{0, 0, 10, 10};
    EXPECT_TRUE(cf::envelopes_may_meet(square, {2, 2, 3, 3}));      // inside
    EXPECT_TRUE(cf::envelopes_may_meet(square, {8, 8, 12, 12}));    // straddling
    EXPECT_TRUE(cf::envelopes_may_meet(square, {10, 3, 12, 4}));    // touching an edge
    EXPECT_TRUE(cf::envelopes_may_meet(square, {10, 10, 11, 11}));  // touching a corner
    EXPECT_FALSE(cf::envelopes_may_meet(square, {10.5, 3, 12, 4}));
    EXPECT_FALSE(cf::envelopes_may_meet(square, {3, -5, 4, -0.1}));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(cf::envelopes_may_meet(square, {nan, 2, nan, 3}));
}

// The corners may come in either order and each axis is sorted: (12, 8) and (10, 4) give x from 10
// to 12 and y from 4 to 8.
TEST(ConceptFilterEnvelope, OfABoxInEitherCornerOrder) {
    const auto e = cf::box_envelope(12, 8, 10, 4);
    EXPECT_EQ(e.min_x, 10);
    EXPECT_EQ(e.min_y, 4);
    EXPECT_EQ(e.max_x, 12);
    EXPECT_EQ(e.max_y, 8);
    // A NaN corner never lets the envelope settle the test.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(cf::envelopes_may_meet({0, 0, 1, 1}, cf::box_envelope(50, 50, nan, 60)));
}

}  // namespace

namespace {

// The rings are open, without repeating the first vertex, and run counter-clockwise.
const std::vector<cf::Point> kSquare{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
const std::vector<cf::Point> kTriangle{{0, 0}, {10, 0}, {0, 10}};
// A U shape: the notch between x 4 and 6 reaches down to y 2.
const std::vector<cf::Point> kU{{0, 0}, {10, 0}, {10, 10}, {6, 10}, {6, 2}, {4, 2}, {4, 10}, {0, 10}};

// Folds min and max from the first vertex over every point. The ring must not be empty, since
// ring[0] is read first.
cf::Envelope envelope_of(const std::vector<cf::Point> &ring) {
    cf::Envelope e{ring[0].x, ring[0].y, ring[0].x, ring[0].y};
    for (const auto &p : ring) {
        e.min_x = std::min(e.min_x, p.x);
        e.min_y = std::min(e.min_y, p.y);
        e.max_x = std::max(e.max_x, p.x);
        e.max_y = std::max(e.max_y, p.y);
    }
    return e;
}

// kNo comes only from envelopes that are apart. kYes needs proof of contact: a ring vertex in the
// box, even on its border, or a box corner strictly inside the ring. Any other overlap stays
// kUnknown, even when the shapes do cross.
TEST(ConceptFilterPolygon, ExactShortcuts) {
    using M = cf::Meets;
    struct Case {
        const char *name;
        const std::vector<cf::Point> &ring;
        cf::Envelope box;
        M expected;
    };
    // In the triangle, the corner (5, 5) lies on the edge x + y = 10 and stays unknown, while (4,
    // 4) is inside and proves contact. The thin box crosses the square with no vertex or corner
    // inside, so it is also unknown.
    const Case cases[] = {
        {"apart", kSquare, {11, 11, 12, 12}, M::kNo},
        {"holds a vertex", kSquare, {8, 8, 12, 12}, M::kYes},
        {"touches a corner", kSquare, {10, 10, 11, 11}, M::kYes},
        {"inside", kSquare, {2, 2, 3, 3}, M::kYes},
        {"encloses", kSquare, {-1, -1, 11, 11}, M::kYes},
        {"outside the triangle, inside its envelope", kTriangle, {6, 6, 9, 9}, M::kUnknown},
        {"corner on the long edge", kTriangle, {5, 5, 9, 9}, M::kUnknown},
        {"corner past the long edge", kTriangle, {4, 4, 9, 9}, M::kYes},
        {"thin box across an edge", kSquare, {-1, 4, 11, 5}, M::kUnknown},
        {"in the notch", kU, {4.5, 5, 5.5, 9}, M::kUnknown},
        {"in an arm of the U", kU, {1, 5, 2, 9}, M::kYes},
    };
    for (const auto &c : cases) {
        // The third argument says whether the ring is known not to cross itself. With false the
        // corner test is skipped and the result falls back to kUnknown.
        EXPECT_EQ(cf::polygon_meets_box(c.ring, envelope_of(c.ring), true, c.box), c.expected)
            << c.name;
    }
    // A ring that may cross itself gets no corner test.
    EXPECT_EQ(cf::polygon_meets_box(kSquare, envelope_of(kSquare), false, {2, 2, 3, 3}),
              M::kUnknown);
}

// Returns 1 for a counter-clockwise turn a→b→c, -1 for clockwise, and 0 when the points are
// collinear, when doubles cannot settle the sign, or when any input is NaN. At 1e-300 the cross
// product, about 1e-600, is below the smallest double.
TEST(ConceptFilterPolygon, OrientationIsCertainOrZero) {
    EXPECT_EQ(cf::certain_orientation({0, 0}, {1, 0}, {0, 1}), 1);
    EXPECT_EQ(cf::certain_orientation({0, 0}, {0, 1}, {1, 0}), -1);
    EXPECT_EQ(cf::certain_orientation({0, 0}, {1, 1}, {2, 2}), 0);
    // Nearly collinear beyond what doubles can tell apart: not certain.
    EXPECT_EQ(cf::certain_orientation({0.1, 0.1}, {0.3, 0.3}, {0.7, 0.7 + 1e-17}), 0);
    EXPECT_EQ(cf::certain_orientation({0, 0}, {1e-300, 0}, {0, 1e-300}), 0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(cf::certain_orientation({0, 0}, {1, 0}, {nan, 1}), 0);
}

}  // namespace
