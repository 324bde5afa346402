// A discrete PID controller whose integral leaks away exponentially over
// time and is clamped to a range, so that a long stretch of one-sided error
// cannot wind it up without bound.
#pragma once

#include <limits>

namespace vantorel::native {

struct PidController {
    // Throws std::invalid_argument when a gain or the decay rate is negative
    // or the integral range is empty; the gains are checked in this order
    // and the first failing check is the one reported.
    PidController(double kp, double ki, double kd, double integral_decay_rate = 0.0,
                  double integral_min = -std::numeric_limits<double>::infinity(),
                  double integral_max = std::numeric_limits<double>::infinity());

    // One step: the integral decays over `dt`, gains the new error times
    // `dt` and is clamped; the derivative acts on the error, not on the
    // measurement. The output is not limited. Throws std::invalid_argument
    // (leaving the state untouched) when `dt` is not positive.
    double compute(double setpoint, double measured_value, double dt = 1.0);

    double kp;
    double ki;
    double kd;
    double integral_decay_rate;
    double integral_min;
    double integral_max;
    double prev_error = 0.0;
    double integral = 0.0;
};

}  // namespace vantorel::native
