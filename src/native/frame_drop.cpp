/*
 * Derives the frame-drop controller's setpoint and PID gains from the queue bound and the error
 * range. The bound is checked before anything is derived from it.
 */
#include "native/frame_drop.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vantorel::native::frame_drop {

QueueTarget queue_target(double max_queue_size) {
    if (max_queue_size <= 0) throw std::invalid_argument("max_queue_size must be positive.");
    // Example: a bound of 50 gives threshold 5 and remaining capacity 45. A bound of 1 gives 0.1
    // and 0.9, which throws.
    const double threshold = max_queue_size * 0.1;
    const double remaining_capacity = max_queue_size - threshold;
    if (remaining_capacity < 1) {
        throw std::invalid_argument(
            "queue_remaining_capacity must be greater than or equal with 1");
    }
    return {threshold, remaining_capacity};
}

PidTuning pid_tuning(double min_error, double max_error) {
    const double max_abs_error = std::max(std::abs(max_error), std::abs(min_error));
    const double kp = 0.4 / max_abs_error;
    const double kd = 0.2 / (max_error - min_error);
    const double ki = 0.095 / max_abs_error;
    // The integral bounds are divided by ki, so that ki times the integral stays within [-0.8,
    // 0.1].
    return {kp, ki, kd, 0.1, -0.8 / ki, 0.1 / ki};
}

}  // namespace vantorel::native::frame_drop
