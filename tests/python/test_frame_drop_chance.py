"""FrameDropChanceController against a fake upload executor and a fake
monotonic clock: validation, update timing, the worked sequence, clamping
and failure of the queue query."""
import threading
from datetime import timedelta

import pytest

from fake_time import fake_time
from vantorel_protocol.utils.auto_annotation_task import frame_drop_chance
from vantorel_protocol.utils.auto_annotation_task.frame_drop_chance import (
    FrameDropChanceController,
)
from vantorel_protocol.utils.pid_controller import PIDController


class FakeExecutor:
    """What the controller reads of the bounded-queue executor."""

    def __init__(self, max_queue_size, pending=0):
        self._max_queue_size = max_queue_size
        self.pending = pending
        self.queries = 0

    def get_pending_queue_size(self):
        self.queries += 1
        if isinstance(self.pending, Exception):
            raise self.pending
        return self.pending


@pytest.fixture
def clock(monkeypatch):
    return fake_time(monkeypatch, frame_drop_chance, 1000.0)


@pytest.mark.parametrize(
    "bound, message",
    [
        (0, "max_queue_size must be positive."),
        (-5, "max_queue_size must be positive."),
        (1, "queue_remaining_capacity must be greater than or equal with 1"),
    ],
)
def test_queue_bound_is_validated(bound, message):
    with pytest.raises(ValueError) as err:
        FrameDropChanceController(FakeExecutor(bound))
    assert str(err.value) == message


def test_construction_for_small_and_default_bounds(clock):
    small = FrameDropChanceController(FakeExecutor(2))
    assert small.queue_size_threshold == pytest.approx(0.2)
    assert small.updated_interval == timedelta(seconds=1)

    executor = FakeExecutor(500)
    c = FrameDropChanceController(update_interval=timedelta(seconds=5), executor=executor)
    assert c.executor is executor and c.updated_interval == timedelta(seconds=5)
    assert (c.queue_size_threshold, c.min_value, c.max_value, c.get()) == (50.0, 0.0, 0.9, 0.0)
    assert c._last_time_updated == timedelta(seconds=1000)
    assert isinstance(c._lock, type(threading.Lock()))
    pid = c._pid_controller
    assert isinstance(pid, PIDController)
    assert pid.kp == pytest.approx(0.4 / 450) and pid.kd == pytest.approx(0.0004)
    assert pid.ki == pytest.approx(0.095 / 450) and pid.integral_decay_rate == 0.1
    assert pid.integral_min == pytest.approx(-3789.47, abs=0.01)
    assert pid.integral_max == pytest.approx(473.684, abs=0.001)


def test_updates_only_when_due(clock):
    executor = FakeExecutor(500, pending=500)
    c = FrameDropChanceController(executor, timedelta(seconds=5))
    clock.now += 4.999
    assert c.adjust() is None and c.get() == 0.0 and executor.queries == 0

    clock.now += 0.001
    first = c.adjust()
    assert first == pytest.approx(0.675, abs=5e-4) and c.get() == first
    assert c._last_time_updated == timedelta(seconds=clock.now)

    clock.now += 4.9
    assert c.adjust() is None and c.get() == first and executor.queries == 1


def test_zero_interval_updates_on_every_call(clock):
    executor = FakeExecutor(500, pending=500)
    c = FrameDropChanceController(executor, timedelta(0))
    assert [round(c.adjust(), 3) for _ in range(3)] == [0.675, 0.581, 0.659]
    assert executor.queries == 3


def test_full_queue_sequence_steps_once_per_update_whatever_the_gap(clock):
    c = FrameDropChanceController(FakeExecutor(500, pending=500), timedelta(seconds=5))
    chances = []
    for gap in (5.0, 1000.0, 5.0, 60.0, 5.0, 5.0, 3600.0, 5.0):
        clock.now += gap
        chances.append(round(c.adjust(), 3))
    assert chances == [0.675, 0.581, 0.659, 0.729, 0.793, 0.850, 0.9, 0.9]


@pytest.mark.parametrize("pending", [50, 0])
def test_queue_at_or_below_threshold_keeps_chance_at_zero(clock, pending):
    c = FrameDropChanceController(FakeExecutor(500, pending=pending), timedelta(0))
    assert [c.adjust() for _ in range(3)] == [0.0, 0.0, 0.0]


class FakePid:
    def __init__(self, output):
        self.output = output
        self.calls = []

    def compute(self, setpoint, measured_value, dt=1.0):
        self.calls.append((setpoint, measured_value, dt))
        return self.output


@pytest.mark.parametrize(
    "output, chance",
    [(0.0, 0.0), (0.25, 0.0), (-0.5, 0.5), (-0.9, 0.9), (-3.0, 0.9)],
)
def test_chance_is_minus_the_output_clamped(clock, output, chance):
    c = FrameDropChanceController(FakeExecutor(500, pending=7), timedelta(0))
    c._pid_controller = pid = FakePid(output)
    assert c.adjust() == chance and c.get() == chance
    assert pid.calls == [(50.0, 7, 1.0)]


def test_failed_queue_query_changes_nothing(clock):
    executor = FakeExecutor(500, pending=500)
    c = FrameDropChanceController(executor, timedelta(seconds=1))
    clock.now += 1
    chance = c.adjust()
    state = (c._last_time_updated, c._pid_controller._integral, c._pid_controller._prev_error)

    executor.pending = error = RuntimeError("queue unavailable")
    clock.now += 1
    with pytest.raises(RuntimeError) as raised:
        c.adjust()
    assert raised.value is error
    assert not c._lock.locked()
    assert c.get() == chance
    assert (c._last_time_updated, c._pid_controller._integral,
            c._pid_controller._prev_error) == state

    executor.pending = 500
    assert round(c.adjust(), 3) == 0.581
