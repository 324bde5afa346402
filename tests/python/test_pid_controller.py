"""PIDController as Python code sees it: arguments, validation messages,
worked steps and its plain attributes."""
import math

import pytest

from vantorel_protocol.utils.pid_controller import PIDController


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((-1.0, -1.0, 0.0), {}, "Proportional gain (kp) must be non-negative."),
        ((0.0, -0.1, -1.0), {}, "Integral gain (ki) must be non-negative."),
        ((0.0, 0.0, -1.0), {}, "Derivative gain (kd) must be non-negative."),
        ((0.0, 0.0, 0.0, -0.5), {}, "Integral decay rate must be non-negative."),
        ((0.0, 0.0, 0.0), {"integral_min": 1.0, "integral_max": 1.0},
         "integral_min must be less than integral_max."),
        ((0.0, 0.0, 0.0, 0.0, 2.0, -2.0), {}, "integral_min must be less than integral_max."),
    ],
)
def test_invalid_settings_are_refused(args, kwargs, message):
    with pytest.raises(ValueError) as err:
        PIDController(*args, **kwargs)
    assert str(err.value) == message


def test_arguments_by_position_or_keyword_and_defaults():
    by_position = PIDController(1, 2, 3, 0.5, -4, 4)
    by_keyword = PIDController(kp=1.0, ki=2.0, kd=3.0, integral_decay_rate=0.5,
                               integral_min=-4.0, integral_max=4.0)
    fields = ("kp", "ki", "kd", "integral_decay_rate", "integral_min", "integral_max",
              "_prev_error", "_integral")
    assert [getattr(by_position, f) for f in fields] == [getattr(by_keyword, f) for f in fields]
    assert [getattr(by_position, f) for f in fields] == [1.0, 2.0, 3.0, 0.5, -4.0, 4.0, 0.0, 0.0]

    plain = PIDController(0.0, 0.0, 0.0)
    assert (plain.integral_decay_rate, plain.integral_min, plain.integral_max) == (
        0.0, -math.inf, math.inf)
    assert plain.compute(3.0, -7.0) == 0.0


@pytest.mark.parametrize(
    "gains, steps",
    [
        # error 6 with derivative 6, then the derivative drops to 0
        ({"kp": 1, "ki": 0, "kd": 1}, [((10.0, 4.0), 12.0), ((10.0, 4.0), 6.0)]),
        # the stored integral is clamped: 5 -> 1, then 1 - 5 -> -1
        ({"kp": 0, "ki": 1, "kd": 0, "integral_min": -1.0, "integral_max": 1.0},
         [((5.0, 0.0), 1.0), ((0.0, 5.0), -1.0)]),
        # the old integral decays before the new error joins it
        ({"kp": 0, "ki": 1, "kd": 0, "integral_decay_rate": 0.1},
         [((1.0, 0.0), 1.0), ((0.0, 0.0), math.exp(-0.1))]),
        # dt scales the integral and divides the derivative
        ({"kp": 0, "ki": 1, "kd": 1}, [((2.0, 0.0, 0.5), 1.0 + 4.0), ((2.0, 0.0, 2.0), 5.0)]),
    ],
)
def test_worked_steps(gains, steps):
    pid = PIDController(**gains)
    for args, expected in steps:
        assert pid.compute(*args) == pytest.approx(expected, rel=1e-12)


def test_non_positive_time_step_changes_nothing():
    pid = PIDController(1.0, 1.0, 1.0)
    pid.compute(setpoint=3.0, measured_value=1.0)
    for dt in (0, -1.0):
        with pytest.raises(ValueError, match=r"^Time step \(dt\) must be greater than 0\.$"):
            pid.compute(5.0, 0.0, dt=dt)
        assert (pid._integral, pid._prev_error) == (2.0, 2.0)


def test_attributes_are_settable_and_drive_the_next_step():
    pid = PIDController(0.0, 1.0, 0.0)
    pid._integral = 10.0
    pid.integral_max = 12.0
    pid.ki = 2.0
    assert pid.compute(5.0, 0.0) == 24.0
    assert pid._integral == 12.0 and pid._prev_error == 5.0
