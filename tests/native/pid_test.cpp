#include "native/pid.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace vantorel::native {
namespace {

struct InvalidCase {
    double kp, ki, kd, decay, lo, hi;
    const char *message;
};

TEST(PidController, RejectsInvalidSettingsFirstFailureWins) {
    const double inf = INFINITY;
    const InvalidCase cases[] = {
        {-1, -1, 0, 0, -inf, inf, "Proportional gain (kp) must be non-negative."},
        {0, -0.5, -1, 0, -inf, inf, "Integral gain (ki) must be non-negative."},
        {0, 0, -1, -1, -inf, inf, "Derivative gain (kd) must be non-negative."},
        {0, 0, 0, -0.1, 1, 1, "Integral decay rate must be non-negative."},
        {0, 0, 0, 0, 1, 1, "integral_min must be less than integral_max."},
        {0, 0, 0, 0, 2, 1, "integral_min must be less than integral_max."},
    };
    for (const auto &c : cases) {
        try {
            PidController(c.kp, c.ki, c.kd, c.decay, c.lo, c.hi);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const std::invalid_argument &e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(PidController, ZeroGainsAlwaysGiveZero) {
    PidController pid(0.0, 0.0, 0.0);
    EXPECT_EQ(pid.compute(3.0, -7.0), 0.0);
    EXPECT_EQ(pid.compute(-1.0, 5.0, 0.25), 0.0);
}

TEST(PidController, NonPositiveStepIsRefusedAndChangesNothing) {
    PidController pid(1.0, 1.0, 1.0);
    pid.compute(2.0, 0.0);
    for (double dt : {0.0, -1.0}) {
        try {
            pid.compute(5.0, 0.0, dt);
            ADD_FAILURE() << "accepted dt " << dt;
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ(e.what(), "Time step (dt) must be greater than 0.");
        }
        EXPECT_EQ(pid.integral, 2.0);
        EXPECT_EQ(pid.prev_error, 2.0);
    }
}

TEST(PidController, DerivativeActsOnTheErrorFromZero) {
    PidController pid(1.0, 0.0, 1.0);
    EXPECT_DOUBLE_EQ(pid.compute(10.0, 4.0), 12.0);  // error 6, derivative 6
    EXPECT_DOUBLE_EQ(pid.compute(10.0, 4.0), 6.0);   // derivative 0
    EXPECT_DOUBLE_EQ(pid.compute(10.0, 8.0, 0.5), 2.0 + (2.0 - 6.0) / 0.5);
}

TEST(PidController, StoredIntegralIsClamped) {
    PidController pid(0.0, 1.0, 0.0, 0.0, -1.0, 1.0);
    EXPECT_DOUBLE_EQ(pid.compute(5.0, 0.0), 1.0);   // 5 clamped to 1
    EXPECT_DOUBLE_EQ(pid.compute(0.0, 5.0), -1.0);  // 1 - 5 clamped to -1
    EXPECT_EQ(pid.integral, -1.0);
}

TEST(PidController, IntegralDecaysBeforeTheNewErrorJoins) {
    PidController pid(0.0, 1.0, 0.0, 0.1);
    EXPECT_DOUBLE_EQ(pid.compute(1.0, 0.0), 1.0);
    EXPECT_DOUBLE_EQ(pid.compute(0.0, 0.0), std::exp(-0.1));
    EXPECT_DOUBLE_EQ(pid.compute(0.0, 0.0, 2.0), std::exp(-0.1) * std::exp(-0.2));
}

TEST(PidController, DefaultsMakeAPlainIntegral) {
    PidController pid(0.0, 1.0, 0.0);
    double sum = 0.0;
    for (double e : {3.0, -1.0, 2.5, 1e6, -4.0}) {
        sum += e * 0.5;
        EXPECT_EQ(pid.compute(e, 0.0, 0.5), sum);
    }
}

}  // namespace
}  // namespace vantorel::native
