// The arithmetic of the livestream frame-drop chance: the pending-queue
// length aimed at, the PID tuning derived from the queue bound, and the
// range the chance is kept in.
#pragma once

namespace vantorel::native::frame_drop {

inline constexpr double kMinChance = 0.0;
inline constexpr double kMaxChance = 0.9;

// The setpoint is a tenth of the bound; the rest of the queue is the room
// the error can swing into on the overfull side.
struct QueueTarget {
    double threshold;
    double remaining_capacity;
};

// Throws std::invalid_argument for a bound of 0 or less, and for a bound
// that leaves less than one slot above the threshold (a bound of 1).
QueueTarget queue_target(double max_queue_size);

struct PidTuning {
    double kp;
    double ki;
    double kd;
    double integral_decay_rate;
    double integral_min;
    double integral_max;
};

// Gains for an error that runs from `min_error` (full queue) to `max_error`
// (empty queue): a full queue contributes 0.4 through the proportional term,
// a jump from empty to full 0.2 through the derivative term, and the integral
// term stays within [-0.8, 0.1] of chance (the output is minus the chance)
// while losing about a tenth of its value per unit step.
PidTuning pid_tuning(double min_error, double max_error);

// `value` raised to `lo`, then lowered to `hi`; NaN passes through.
inline double clamp_chance(double value, double lo, double hi) {
    const double raised = value < lo ? lo : value;
    return hi < raised ? hi : raised;
}

}  // namespace vantorel::native::frame_drop
