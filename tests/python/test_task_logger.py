"""Task loggers: the Logger prefix over a real logging.Logger, and the
FrameLogger's counting and flush rules against a fake monotonic clock."""
import logging
from datetime import timedelta

import pytest

from fake_time import fake_time
from log_records import private_logger
from vantorel_protocol.utils.auto_annotation_task import logger as task_logger
from vantorel_protocol.utils.auto_annotation_task.logger import FrameLogger, Logger


@pytest.fixture
def records():
    """A fresh standard logger (level DEBUG) and what it received."""
    with private_logger("test_task_logger") as handler:
        yield handler


@pytest.fixture
def clock(monkeypatch):
    return fake_time(monkeypatch, task_logger, 500.0)


# ---------------------------------------------------------------- Logger

FRAME = timedelta(seconds=65.04)


@pytest.mark.parametrize(
    "task_id, call, expected",
    [
        ("a1b2c3d4e5", lambda log: log.info("hello"), "[a1b2c3] hello"),
        ("a1b2c3d4e5", lambda log: log.info("hello", frame_time=FRAME),
         "[a1b2c3 0:01:05.040000] hello"),
        ("a1b2c3d4e5", lambda log: log.info("hello", frame_time=None), "[a1b2c3] hello"),
        ("abc", lambda log: log.warning("hello", frame_time=timedelta(seconds=3)),
         "[abc 0:00:03] hello"),
        ("", lambda log: log.error("hello"), "[] hello"),
        ("a1b2c3d4", lambda log: log.debug("got %d of %s", 3, "x", frame_time=FRAME),
         "[a1b2c3 0:01:05.040000] got 3 of x"),
        ("a1b2c3d4", lambda log: log.info(42), "[a1b2c3] 42"),
        ("a1b2c3d4", lambda log: log.info("hello", frame_time=1.5), "[a1b2c3 1.5] hello"),
    ],
)
def test_prefix(records, task_id, call, expected):
    call(Logger(records.base, task_id))
    (record,) = records.records
    assert record.getMessage() == expected
    assert not hasattr(record, "frame_time") and not hasattr(record, "task_id")


@pytest.mark.parametrize(
    "span",
    [
        timedelta(hours=26),
        timedelta(seconds=-0.5),
        timedelta(seconds=-5),
        timedelta(days=2, hours=3, seconds=4.25),
        timedelta(days=-3, microseconds=1),
        timedelta(0),
        timedelta.max,
        timedelta.min,
    ],
)
def test_frame_time_text_is_the_standard_form(records, span):
    Logger(records.base, "task").info("m", frame_time=span)
    assert records.messages == [f"[task {span}] m"]


def test_is_a_logger_adapter_and_process_pops_frame_time(records):
    log = Logger(records.base, "a1b2c3d4")
    assert isinstance(log, logging.LoggerAdapter)
    assert log.logger is records.base and log.extra == {"task_id": "a1b2c3d4"}
    kwargs = {"frame_time": FRAME, "stacklevel": 2}
    msg, out = log.process("hi", kwargs)
    assert msg == "[a1b2c3 0:01:05.040000] hi"
    assert out is kwargs and kwargs == {"stacklevel": 2}


def test_disabled_level_skips_process(records):
    records.base.setLevel(logging.WARNING)
    log = Logger(records.base, "a1b2c3d4")
    calls = []
    log.process = lambda msg, kwargs: calls.append(msg) or (msg, kwargs)
    log.info("quiet", frame_time=FRAME)
    assert not log.isEnabledFor(logging.INFO) and log.isEnabledFor(logging.WARNING)
    assert calls == [] and records.records == []


def test_exception_carries_the_traceback(records):
    log = Logger(records.base, "a1b2c3d4")
    try:
        raise KeyError("boom")
    except KeyError:
        log.exception("failed", frame_time=timedelta(seconds=1))
    (record,) = records.records
    assert record.levelno == logging.ERROR and record.getMessage() == "[a1b2c3 0:00:01] failed"
    assert record.exc_info[0] is KeyError


# ----------------------------------------------------------- FrameLogger


class Collector:
    """Records what FrameLogger hands to the metrics collector."""

    def __init__(self):
        self.events = []

    def record_frame_dropped(self, frame_time):
        self.events.append(("dropped", frame_time))

    def record_frame_skipped(self, frame_time, delay):
        self.events.append(("skipped", frame_time, delay))

    def record_frame_processed(self, frame_time, delay):
        self.events.append(("processed", frame_time, delay))


def t(seconds):
    return timedelta(seconds=seconds)


@pytest.fixture
def frames(records, clock):
    """A FrameLogger over a task Logger with id a1b2c3d4, interval 1 s."""
    return FrameLogger(Logger(records.base, "a1b2c3d4"), metrics_collector=Collector())


def test_fresh_state(records, clock):
    log = Logger(records.base, "x")
    fl = FrameLogger(log)
    assert (fl.logger, fl.log_interval_seconds, fl._metrics_collector) == (log, 1.0, None)
    assert (fl._dropped_count, fl._skipped_count, fl._processed_count) == (0, 0, 0)
    assert (fl._last_frame_time, fl._last_drop_frame_chance, fl._last_flush_time) == (
        t(0), 0.0, 500.0)
    assert fl._last_drop_data.frame_drop_chance == 0.0 and fl._last_skip_data.delay == t(0)

    clock.now += 7
    fl.flush()
    assert records.records == [] and fl._last_flush_time == 507.0


def test_interval_summary_and_collector(frames, records):
    for i in range(3):
        frames.drop(t(i), 0.125)
    frames.skip(t(10), t(40), 0.125)
    frames.skip(t(11), t(31.25), 0.125)
    for i in range(10):
        frames.process(t(20 + i) if i < 9 else t(65.04), t(0.5), 0.125)
    assert records.records == []

    frames.flush()
    assert records.messages == [
        "[a1b2c3 0:01:05.040000] dropped 3 out of 15 packets due to frame drop chance of 12.50%",
        "[a1b2c3 0:01:05.040000] skipped 2 out of 15 packets due to excessive delay of 31.250s",
    ]
    assert all(r.levelno == logging.WARNING for r in records.records)
    assert (frames._dropped_count, frames._skipped_count, frames._processed_count) == (0, 0, 0)
    kinds = [e[0] for e in frames._metrics_collector.events]
    assert kinds == ["dropped"] * 3 + ["skipped"] * 2 + ["processed"] * 10
    assert frames._metrics_collector.events[4] == ("skipped", t(11), t(31.25))
    assert frames._metrics_collector.events[-1] == ("processed", t(65.04), t(0.5))


def test_time_flush_includes_the_current_event(frames, records, clock):
    frames.skip(t(1), t(30), 0.0)
    clock.now += 0.999
    frames.process(t(2), t(0), 0.0)
    assert records.records == [] and frames._processed_count == 1

    clock.now += 0.001
    frames.process(t(3), t(0), 0.0)
    assert records.messages == [
        "[a1b2c3 0:00:03] skipped 1 out of 3 packets due to excessive delay of 30.000s"]
    assert frames._last_flush_time == clock.now and frames._processed_count == 0


def test_processed_alone_never_logs(frames, records, clock):
    for _ in range(5):
        frames.process(t(1), t(0), 0.0)
    clock.now += 1
    frames.process(t(2), t(0), 0.0)
    assert records.records == [] and frames._processed_count == 0


@pytest.mark.parametrize(
    "chances, flushes",
    [
        ([0.01], 0),  # within the tolerance of the initial 0.0
        ([0.02], 1),
        ([0.005 * i for i in range(1, 60)], 0),  # creeping: the reference moves along
        ([0.5, 0.5, 0.0], 2),
    ],
)
def test_change_test(frames, chances, flushes):
    results = [frames._flush_if_frame_drop_chance_changed(c) for c in chances]
    assert results.count(True) == flushes
    assert frames._last_drop_frame_chance == chances[-1]


def test_creeping_chance_reports_the_latest_drop(frames, records):
    for i in range(1, 41):
        frames.drop(t(i), 0.005 * i)
    frames.flush()
    assert records.messages == [
        "[a1b2c3 0:00:40] dropped 40 out of 40 packets due to frame drop chance of 20.00%"]


def test_drop_flushes_before_counting_itself(frames, records):
    frames.process(t(1), t(0), 0.1)  # change flush of an empty interval
    frames.drop(t(2), 0.1)
    frames.drop(t(3), 0.1)
    frames.drop(t(4), 0.5)
    assert records.messages == [
        "[a1b2c3 0:00:03] dropped 2 out of 2 packets due to frame drop chance of 10.00%"]
    assert frames._dropped_count == 1 and frames._last_drop_data.frame_drop_chance == 0.5


@pytest.mark.parametrize(
    "event, also_logged",
    [
        ("skip", ["skipped 1 out of 3 packets due to excessive delay of 45.000s"]),
        ("process", []),
    ],
)
def test_skip_and_process_flush_after_counting_themselves(frames, records, event, also_logged):
    frames.drop(t(1), 0.2)
    frames.drop(t(2), 0.2)
    getattr(frames, event)(t(9), t(45), 0.6)
    dropped = "dropped 2 out of 3 packets due to frame drop chance of 20.00%"
    assert records.messages == [f"[a1b2c3 0:00:09] {m}" for m in [dropped] + also_logged]
    assert (frames._dropped_count, frames._skipped_count, frames._processed_count) == (0, 0, 0)


def test_zero_interval_drop_flushes_twice(frames, records):
    frames.drop(t(1), 0.0)
    frames.drop(t(2), 0.0)
    frames.log_interval_seconds = 0
    frames.drop(t(3), 0.5)
    assert records.messages == [
        "[a1b2c3 0:00:02] dropped 2 out of 2 packets due to frame drop chance of 0.00%",
        "[a1b2c3 0:00:03] dropped 1 out of 1 packets due to frame drop chance of 50.00%",
    ]


def test_without_collector_events_are_only_counted(records, clock):
    fl = FrameLogger(Logger(records.base, "a1b2c3d4"), 5.0)
    fl.drop(t(1), 0.0)
    fl.skip(t(2), t(3), 0.0)
    fl.process(t(3), t(0), 0.0)
    assert (fl._dropped_count, fl._skipped_count, fl._processed_count) == (1, 1, 1)


class FailingWarnings:
    def __init__(self, error):
        self.error = error

    def warning(self, msg, **kwargs):
        raise self.error


def test_failed_warning_leaves_the_rest_of_the_flush_undone(clock):
    error = OSError("log sink gone")
    fl = FrameLogger(FailingWarnings(error))
    fl.drop(t(1), 0.0)
    fl.skip(t(2), t(3), 0.0)
    fl.process(t(3), t(0), 0.0)
    clock.now += 2
    with pytest.raises(OSError) as raised:
        fl.flush()
    assert raised.value is error
    assert (fl._dropped_count, fl._skipped_count, fl._processed_count) == (1, 1, 1)
    assert fl._last_flush_time == 500.0
