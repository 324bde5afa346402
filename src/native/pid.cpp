/*
 * The constructor rejects negative gains, a negative decay rate and an empty integral range. Each
 * compute call updates the decaying, clamped integral and stores the error that the next call's
 * derivative uses.
 */
#include "native/pid.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vantorel::native {

namespace {

// Returns the value unchanged, so the check can run inside the member initializer list.
double non_negative(double value, const char *message) {
    if (value < 0) throw std::invalid_argument(message);
    return value;
}

}  // namespace

PidController::PidController(double kp, double ki, double kd, double integral_decay_rate,
                             double integral_min, double integral_max)
    : kp(non_negative(kp, "Proportional gain (kp) must be non-negative.")),
      ki(non_negative(ki, "Integral gain (ki) must be non-negative.")),
      kd(non_negative(kd, "Derivative gain (kd) must be non-negative.")),
      integral_decay_rate(
          non_negative(integral_decay_rate, "Integral decay rate must be non-negative.")),
      integral_min(integral_min),
      integral_max(integral_max) {
    if (integral_min >= integral_max) {
        throw std::invalid_argument("integral_min must be less than integral_max.");
    }
}

double PidController::compute(double setpoint, double measured_value, double dt) {
    if (dt <= 0) throw std::invalid_argument("Time step (dt) must be greater than 0.");
    const double error = setpoint - measured_value;
    // The old integral decays before the new error joins it; with a zero rate
    // the factor is exactly 1 and the integral is the plain sum.
    integral *= std::exp(-integral_decay_rate * dt);
    integral += error * dt;
    // Clamped after both the decay and the addition, so after every call the stored integral lies
    // within [integral_min, integral_max].
    integral = std::max(integral_min, std::min(integral, integral_max));
    // On the first call prev_error is 0, so the derivative is error/dt: for example, error 2 with
    // dt 0.5 gives 4.
    const double derivative = (error - prev_error) / dt;
    const double output = kp * error + ki * integral + kd * derivative;
    prev_error = error;
    return output;
}

}  // namespace vantorel::native
