/*
 * Tests the frame-drop control. A queue bound is checked and turned into a threshold and a
 * remaining capacity, and PID gains are derived from those. Loop then feeds a PidController one
 * pending count per update and turns its output into a clamped drop chance, so a full or empty
 * queue can be traced update by update.
 */
#include "native/frame_drop.hpp"

#include "native/pid.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

namespace vantorel::native::frame_drop {
namespace {

// Rounds to three decimals so the traced chances can be compared exactly.
double round3(double x) { return std::round(x * 1000) / 1000; }

// The controller as the task drives it: one unit step per update, the chance
// being minus the output, clamped.
struct Loop {
    // Members are built in declaration order, so target must stay declared above pid, which is
    // built from it.
    explicit Loop(double bound) : target(queue_target(bound)), pid(make_pid(target)) {}

    static PidController make_pid(const QueueTarget &t) {
        // Bound 2 gives threshold 0.2 and remaining 1.8, so the threshold is a tenth of the bound
        // and the rest is the remaining capacity. Bound 500 therefore tunes with (-450, 50).
        const PidTuning g = pid_tuning(-t.remaining_capacity, t.threshold);
        return PidController(g.kp, g.ki, g.kd, g.integral_decay_rate, g.integral_min,
                             g.integral_max);
    }

    double update(double pending) {
        // A queue above the threshold drives the output negative, so negating it raises the
        // chance, which is then clamped to the range 0 to 0.9.
        return clamp_chance(-pid.compute(target.threshold, pending), kMinChance, kMaxChance);
    }

    QueueTarget target;
    PidController pid;
};

// Bound 1 leaves a remaining capacity of 0.9, which is below 1, so it is refused.
TEST(FrameDrop, QueueBoundValidation) {
    struct Case {
        double bound;
        const char *message;
    } refused[] = {
        {0, "max_queue_size must be positive."},
        {-3, "max_queue_size must be positive."},
        {1, "queue_remaining_capacity must be greater than or equal with 1"},
    };
    for (const auto &c : refused) {
        try {
            queue_target(c.bound);
            ADD_FAILURE() << "accepted bound " << c.bound;
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    const QueueTarget two = queue_target(2);
    EXPECT_DOUBLE_EQ(two.threshold, 0.2);
    EXPECT_DOUBLE_EQ(two.remaining_capacity, 1.8);
}

TEST(FrameDrop, TuningForTheDefaultBound) {
    const PidTuning g = pid_tuning(-450.0, 50.0);
    EXPECT_DOUBLE_EQ(g.kp, 0.4 / 450);
    EXPECT_DOUBLE_EQ(g.kd, 0.0004);
    EXPECT_DOUBLE_EQ(g.ki, 0.095 / 450);
    EXPECT_EQ(g.integral_decay_rate, 0.1);
    EXPECT_NEAR(g.integral_min, -3789.47, 0.01);
    EXPECT_NEAR(g.integral_max, 473.684, 0.001);
}

TEST(FrameDrop, FullQueueRaisesTheChanceToItsCeiling) {
    Loop loop(500);
    const std::vector<double> expected = {0.675, 0.581, 0.659, 0.729, 0.793, 0.850};
    for (double want : expected) EXPECT_EQ(round3(loop.update(500)), want);
    for (int update = 7; update <= 16; ++update) {
        EXPECT_EQ(loop.update(500), kMaxChance);
        EXPECT_GT(loop.pid.integral, loop.pid.integral_min) << "update " << update;
    }
    EXPECT_EQ(loop.update(500), kMaxChance);
    EXPECT_EQ(loop.pid.integral, loop.pid.integral_min);  // the 17th update
    EXPECT_NEAR(loop.pid.compute(50.0, 500), -1.2, 1e-12);
}

// Starting from the pinned integral, an empty queue winds the chance down over seventeen updates
// to 0.011, and the eighteenth reaches 0.
TEST(FrameDrop, EmptyQueueAfterSaturationWindsTheChanceDown) {
    Loop loop(500);
    for (int i = 0; i < 17; ++i) loop.update(500);
    const std::vector<double> expected = {0.469, 0.590, 0.519, 0.455, 0.397};
    for (double want : expected) EXPECT_EQ(round3(loop.update(0)), want);
    double chance = 0.0;
    for (int update = 6; update <= 17; ++update) chance = loop.update(0);
    EXPECT_EQ(round3(chance), 0.011);
    EXPECT_EQ(loop.update(0), 0.0);
}

// At the threshold the error is zero. An empty queue gives a positive output of 0.075, which
// negates below zero and clamps to 0.
TEST(FrameDrop, QueueAtOrBelowThresholdKeepsChanceAtZero) {
    Loop at(500);
    EXPECT_EQ(at.update(50), 0.0);
    Loop empty(500);
    EXPECT_NEAR(empty.pid.compute(50.0, 0.0), 0.075, 1e-12);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(empty.update(0), 0.0);
}

TEST(FrameDrop, ClampKeepsTheRange) {
    EXPECT_EQ(clamp_chance(-0.5, kMinChance, kMaxChance), 0.0);
    EXPECT_EQ(clamp_chance(0.3, kMinChance, kMaxChance), 0.3);
    EXPECT_EQ(clamp_chance(0.9, kMinChance, kMaxChance), 0.9);
    EXPECT_EQ(clamp_chance(5.0, kMinChance, kMaxChance), 0.9);
}

}  // namespace
}  // namespace vantorel::native::frame_drop
