"""Time-of-day windows of the concept filter against a patched clock, the
refresher thread and the activation wait."""
import threading
import time
from datetime import datetime, timedelta, timezone

import pytest

from childproc import exit_scenario_output
from concept_messages import task_concept, tod, window
from vantorel_grpc.grpc.api.utils import time_pb2
from vantorel_protocol.utils.auto_annotation_task import concept_filter as module
from vantorel_protocol.utils.auto_annotation_task.concept_filter import (
    ConceptFilter, ConceptFilterRefresher)

WAIT = 10.0  # upper bound of every wait on an event in these tests


class Clock:
    """The module's `_now_tod`, moved by the test (seconds since midnight)."""

    def __init__(self, seconds=0.0):
        self.seconds = seconds

    def __call__(self):
        return module._time_of_day_from_seconds(self.seconds)


@pytest.fixture
def clock(monkeypatch):
    fake = Clock()
    monkeypatch.setattr(module, "_now_tod", fake)
    return fake


H = 3600


# (window, clock in seconds, active, seconds until active)
WINDOWS = {
    "unset at noon": (None, 12 * H, True, 0),
    "0-0 with flags at 5": (window((0, 0, 0), (0, 0, 0), True, True), 5 * H, True, 0),
    "8-17 inclusive at 8": (window((8, 0, 0), (17, 0, 0)), 8 * H, True, 0),
    "8-17 inclusive at 17": (window((8, 0, 0), (17, 0, 0)), 17 * H, True, 0),
    "8-17 exclusive at 8": (window((8, 0, 0), (17, 0, 0), False, False), 8 * H, False, 0),
    "8-17 exclusive at 17": (window((8, 0, 0), (17, 0, 0), False, False), 17 * H, False, 15 * H),
    "8-17 at 7": (window((8, 0, 0), (17, 0, 0)), 7 * H, False, H),
    "8-17 at 18": (window((8, 0, 0), (17, 0, 0)), 18 * H, False, 14 * H),
    "22-6 at 23": (window((22, 0, 0), (6, 0, 0), False, False), 23 * H, True, 0),
    "22-6 at 3": (window((22, 0, 0), (6, 0, 0), False, False), 3 * H, True, 0),
    "22-6 at 12": (window((22, 0, 0), (6, 0, 0)), 12 * H, False, 10 * H),
    "22-6 exclusive end at 6": (window((22, 0, 0), (6, 0, 0), True, False), 6 * H, False, 16 * H),
    "18-0 at 23:59:59": (window((18, 0, 0), (0, 0, 0), False, False), 24 * H - 1, True, 0),
    "18-0 inclusive end at 0": (window((18, 0, 0), (0, 0, 0), False, True), 0, True, 0),
    "18-0 exclusive end at 0": (window((18, 0, 0), (0, 0, 0), True, False), 0, False, 18 * H),
    "0-6 exclusive start at 0": (window((0, 0, 0), (6, 0, 0), False, True), 0, False, 0),
    "9-9 both flags at 9": (window((9, 0, 0), (9, 0, 0)), 9 * H, True, 0),
    "9-9 one flag at 9": (window((9, 0, 0), (9, 0, 0), True, False), 9 * H, False, 0),
    "one second at its start": (window((8, 0, 0), (8, 0, 1), True, False), 8 * H, True, 0),
    "one second at its end": (window((8, 0, 0), (8, 0, 1), True, False), 8 * H + 1, False, 24 * H - 1),
}


@pytest.mark.parametrize("name", WINDOWS)
def test_windows(clock, name):
    time_range, now, active, wait = WINDOWS[name]
    clock.seconds = now
    assert module._is_time_of_day_range_active_at(time_range, clock()) is active
    if time_range is not None:
        assert module._time_until_time_of_day_range_active(time_range, clock()) == timedelta(seconds=wait)
    f = ConceptFilter([task_concept("a", time_range=time_range)])
    assert f.is_active() is active
    assert f.time_until_active() == timedelta(seconds=wait)
    expected_start = time_range.start if time_range is not None else time_pb2.TimeOfDay()
    assert f.next_active_time_of_day() == expected_start


def test_nanosecond_bounds(clock):
    time_range = time_pb2.TimeOfDayRange(start=tod(8, nanos=500), end=tod(9), is_start_inclusive=True)
    assert not module._is_time_of_day_range_active_at(time_range, tod(8))
    assert module._is_time_of_day_range_active_at(time_range, tod(8, nanos=1000))
    # Spans round to the nearest microsecond.
    time_range.start.nanos = 400
    assert module._time_until_time_of_day_range_active(time_range, tod(8)) == timedelta(0)
    time_range.start.nanos = 1600
    assert module._time_until_time_of_day_range_active(time_range, tod(8)) == timedelta(microseconds=2)


def test_conversions():
    assert module._time_of_day_to_seconds(tod(1, 2, 3, 500_000_000)) == 3723.5
    assert module._time_of_day_from_seconds(3723.5) == tod(1, 2, 3, 500_000_000)
    assert module._time_of_day_from_seconds(90000) == tod(25)


def test_clock_reads_utc_at_microseconds():
    before = datetime.now(timezone.utc)
    now = module._now_tod()
    after = datetime.now(timezone.utc)
    assert now.nanos % 1000 == 0
    seconds = module._time_of_day_to_seconds(now)
    low = before.hour * H + before.minute * 60 + before.second + before.microsecond / 1e6
    high = after.hour * H + after.minute * 60 + after.second + after.microsecond / 1e6
    assert low <= seconds <= high or high < low  # (midnight in between)


def test_filter_without_concepts(clock):
    f = ConceptFilter([])
    assert not f.is_active()
    assert f.time_until_active() is None and f.next_active_time_of_day() is None


def test_soonest_window_and_ties(clock):
    clock.seconds = 7 * H
    f = ConceptFilter([
        task_concept("late", time_range=window((10, 0, 0), (11, 0, 0))),
        task_concept("first", time_range=window((8, 0, 0), (9, 0, 0))),
        task_concept("second", time_range=window((8, 0, 0), (12, 0, 0))),
    ])
    assert f._next_activation() == (timedelta(hours=1), tod(8))
    clock.seconds = 10.5 * H  # open now: zero and its start, which lies in the past
    assert f._next_activation() == (timedelta(0), tod(10))
    # The answer is a copy: editing it leaves the settings alone.
    f.next_active_time_of_day().hours = 3
    assert f.next_active_time_of_day() == tod(10)


def test_ties_are_decided_on_waits_in_whole_microseconds(clock):
    # 1.4 us and 0.6 us past 8:00 both give a wait of 1:00:00.000001.
    clock.seconds = 7 * H
    f = ConceptFilter([
        task_concept("first", time_range=window((8, 0, 0, 1400), (9, 0, 0))),
        task_concept("second", time_range=window((8, 0, 0, 600), (9, 0, 0))),
    ])
    assert f._next_activation() == (timedelta(hours=1, microseconds=1), tod(8, nanos=1400))


def test_is_active_follows_refreshes_only(clock):
    clock.seconds = 7 * H
    f = ConceptFilter([task_concept("a", time_range=window((8, 0, 0), (9, 0, 0)))])
    assert not f.is_active() and f._active_configs == {}
    clock.seconds = 8.5 * H
    assert not f.is_active() and f.time_until_active() == timedelta(0)
    f.refresh_active_configs()
    assert f.is_active() and list(f._active_configs) == ["a"]


# ------------------------------------------------------------- refresher

class Log:
    """The task logger: records (level, message)."""

    def __init__(self):
        self.lines = []

    def warning(self, message):
        self.lines.append(("warning", message))

    def info(self, message):
        self.lines.append(("info", message))


class ScriptedFilter:
    """A filter whose state after each refresh comes from a script; the
    last state stays once the script is used up, and `done` is then set."""

    def __init__(self, initial, states):
        self.active = initial
        self.states = list(states)
        self.refreshes = 0
        self.done = threading.Event()

    def refresh_active_configs(self):
        self.refreshes += 1
        if self.states:
            self.active = self.states.pop(0)
        else:
            self.done.set()

    def is_active(self):
        return self.active


class Calls:
    def __init__(self):
        self.count = 0

    def __call__(self):
        self.count += 1


@pytest.fixture
def refreshers():
    made = []

    def build(concept_filter, interval=timedelta(milliseconds=1), **kwargs):
        log = Log()
        r = ConceptFilterRefresher(concept_filter, log, interval, **kwargs)
        made.append(r)
        return r, log

    yield build
    for r in made:
        r.stop(True)


def test_new_refresher(refreshers):
    r, log = refreshers(ScriptedFilter(True, []), timedelta(seconds=5))
    assert r.interval == timedelta(seconds=5) and r.inactive_callback is None and r.logger is log
    thread = r._refresh_thread
    assert thread.name == "concept-filter-time-of-day-refresh" and thread.daemon
    assert not thread.is_alive() and not r._stop_event.is_set()


@pytest.mark.parametrize("initial, states, calls", [
    (True, [True, False, False, True, False, True], 2),
    (False, [False, False, True, True], 0),  # never active before: nothing to report
    (False, [True, False], 1),
])
def test_inactive_callback_once_per_transition(refreshers, initial, states, calls):
    scripted = ScriptedFilter(initial, states)
    callback = Calls()
    r, log = refreshers(scripted, inactive_callback=callback)
    r.start()
    assert scripted.done.wait(WAIT)
    r.stop(True)
    assert not r._refresh_thread.is_alive()
    assert callback.count == calls
    assert log.lines == [("warning", "Task became inactive due to time_of_day_range.")] * calls


def test_callback_assigned_after_construction_is_used(refreshers):
    scripted = ScriptedFilter(True, [False])
    r, _ = refreshers(scripted)
    r.inactive_callback = callback = Calls()
    r.start()
    assert scripted.done.wait(WAIT)
    r.stop(True)
    assert callback.count == 1


def test_stop_wakes_the_thread_between_refreshes(refreshers):
    scripted = ScriptedFilter(True, [])
    r, _ = refreshers(scripted, timedelta(seconds=600))
    r.start()
    started = time.monotonic()
    r.stop(True)
    assert time.monotonic() - started < 5 and not r._refresh_thread.is_alive()
    assert scripted.refreshes == 0


def test_stop_before_start(refreshers):
    scripted = ScriptedFilter(True, [])
    r, _ = refreshers(scripted, timedelta(seconds=600))
    r.stop(True)  # not alive: returns at once
    r.start()
    r._refresh_thread.join(WAIT)
    assert not r._refresh_thread.is_alive() and scripted.refreshes == 0
    with pytest.raises(RuntimeError):
        r.start()


def test_failure_ends_the_thread(refreshers, monkeypatch):
    errors = []
    monkeypatch.setattr(threading, "excepthook", errors.append)
    scripted = ScriptedFilter(True, [])
    scripted.refresh_active_configs = lambda: 1 / 0
    r, _ = refreshers(scripted)
    r.start()
    r._refresh_thread.join(WAIT)
    assert not r._refresh_thread.is_alive()
    assert [e.exc_type for e in errors] == [ZeroDivisionError]
    r.stop(True)


# ------------------------------------------------------- activation wait

class SteppingEvent:
    """A stop event whose timed waits move the clock instead of sleeping
    (at least a microsecond, as a real wait would take)."""

    def __init__(self, clock, stop_after=None):
        self.clock = clock
        self.timeouts = []
        self.stopped = False
        self.stop_after = stop_after

    def wait(self, timeout):
        self.timeouts.append(timeout)
        self.clock.seconds += max(timeout, 1e-6)
        if self.stop_after is not None and len(self.timeouts) >= self.stop_after:
            self.stopped = True
        return self.stopped

    def is_set(self):
        return self.stopped

    def set(self):
        self.stopped = True


def eight_to_nine(start_inclusive=True):
    return ConceptFilter([task_concept("a", time_range=window((8, 0, 0), (9, 0, 0), start_inclusive))])


SCHEDULED = "Task is scheduled to start in {}."
NOT_ACTIVE = "Task is not active based on time_of_day_range."
NOW_ACTIVE = ("info", "Task is now active based on time_of_day_range.")


@pytest.mark.parametrize("start_inclusive, wait_interval, timeouts, untils", [
    (True, timedelta(seconds=5), [5, 5, 2], ["0:00:12", "0:00:07", "0:00:02"]),
    # At an exclusive start the window is still closed: one more short cycle.
    (False, timedelta(seconds=5), [5, 5, 2, 0], ["0:00:12", "0:00:07", "0:00:02", "0:00:00"]),
    (True, None, [12], ["0:00:12"]),
])
def test_activation_wait_cycles(clock, refreshers, start_inclusive, wait_interval, timeouts, untils):
    clock.seconds = 8 * H - 12
    r, log = refreshers(eight_to_nine(start_inclusive))
    r._stop_event = SteppingEvent(clock)
    callback = Calls()
    assert r.wait_for_task_activation(timedelta(minutes=10), wait_interval, callback)
    assert r._stop_event.timeouts == timeouts
    assert callback.count == len(timeouts)
    assert log.lines == ([("warning", NOT_ACTIVE)]
                         + [("warning", SCHEDULED.format(u)) for u in untils] + [NOW_ACTIVE])


def test_activation_wait_active_at_once(clock, refreshers):
    clock.seconds = 8.5 * H
    r, log = refreshers(eight_to_nine())
    callback = Calls()
    assert r.wait_for_task_activation(timedelta(0), wait_callback=callback)
    assert log.lines == [] and callback.count == 0


def test_activation_wait_gives_up_beyond_its_limit(clock, refreshers):
    clock.seconds = 6 * H
    r, log = refreshers(eight_to_nine())
    callback = Calls()
    assert not r.wait_for_task_activation(timedelta(minutes=10), timedelta(seconds=5), callback)
    assert callback.count == 0
    assert log.lines == [
        ("warning", NOT_ACTIVE),
        ("warning", "Task is not active based on time_of_day_range. Next active time is in "
                    "2:00:00, which is longer than the max wait time of 0:10:00."),
    ]


def test_activation_wait_limit_is_inclusive_and_stop_ends_it(clock, refreshers):
    clock.seconds = 8 * H - 600
    r, log = refreshers(eight_to_nine())
    r._stop_event = SteppingEvent(clock, stop_after=2)
    assert not r.wait_for_task_activation(timedelta(minutes=10), timedelta(seconds=5))
    assert r._stop_event.timeouts == [5, 5]
    assert log.lines[-1] == ("warning", SCHEDULED.format("0:09:55"))


def test_stop_from_another_thread_ends_a_real_wait(clock, refreshers):
    clock.seconds = 7 * H
    r, log = refreshers(eight_to_nine())
    waiting = threading.Event()
    stopper = threading.Thread(target=lambda: (waiting.wait(WAIT), r.stop(False)))
    stopper.start()
    started = time.monotonic()
    assert not r.wait_for_task_activation(timedelta(hours=2), wait_callback=waiting.set)
    assert time.monotonic() - started < 5
    stopper.join(WAIT)
    assert log.lines == [("warning", NOT_ACTIVE), ("warning", SCHEDULED.format("1:00:00"))]


class Until(ScriptedFilter):
    """Inactive at the first refresh, active at the second; `until` is
    whatever time until active it is given."""

    def __init__(self, until):
        super().__init__(False, [False, True])
        self.until = until

    def time_until_active(self):
        return self.until


@pytest.mark.parametrize("until, wait_interval", [
    (timedelta(seconds=-5), None),
    (timedelta(seconds=-5), timedelta(seconds=5)),
    (timedelta(seconds=5), timedelta(seconds=-1)),
], ids=["until", "until-below-interval", "interval"])
def test_no_activation_wait_is_negative(refreshers, until, wait_interval):
    r, _ = refreshers(Until(until))
    r._stop_event = SteppingEvent(Clock())
    assert r.wait_for_task_activation(timedelta(minutes=10), wait_interval)
    assert r._stop_event.timeouts == [0]


def test_no_refresh_wait_is_negative(refreshers):
    r, _ = refreshers(ScriptedFilter(True, []), timedelta(seconds=-1))
    r._stop_event = SteppingEvent(Clock(), stop_after=1)
    r._refresh_loop()
    assert r._stop_event.timeouts == [0]


def test_wait_errors_reach_the_caller(clock, refreshers):
    clock.seconds = 7 * H
    r, _ = refreshers(eight_to_nine())
    with pytest.raises(ZeroDivisionError):
        r.wait_for_task_activation(timedelta(hours=2), wait_callback=lambda: 1 / 0)


# ------------------------------------------------------------------ exit

EXIT_PRELUDE = """
import threading, time
from datetime import timedelta
from vantorel_protocol.utils.auto_annotation_task import concept_filter as module
from vantorel_protocol.utils.auto_annotation_task.concept_filter import (
    ConceptFilter, ConceptFilterRefresher)
from concept_messages import task_concept, window, tod

class Log:
    def warning(self, message): print(message, flush=True)
    info = warning

module._now_tod = lambda: tod(7)
f = ConceptFilter([task_concept("a", time_range=window((8, 0, 0), (9, 0, 0)))])
r = ConceptFilterRefresher(f, Log(), timedelta(seconds=600))
"""

EXIT_SCENARIOS = {
    "refreshing": ("r.start()", []),
    "never started": ("", []),
    "waiting for activation on a worker thread": (
        "called = threading.Event()\n"
        "worker = threading.Thread(target=lambda: print(r.wait_for_task_activation("
        "timedelta(hours=2), wait_callback=called.set), flush=True))\n"
        "worker.start()\nassert called.wait(10)",
        [NOT_ACTIVE, SCHEDULED.format("1:00:00"), "False"],
    ),
    "inside an inactive callback that never returns": (
        "module._now_tod = lambda: tod(8, 30)\n"
        "f.refresh_active_configs()\n"
        "called = threading.Event()\n"
        "r.inactive_callback = lambda: (called.set(), threading.Event().wait())\n"
        "r.interval = timedelta(milliseconds=10)\n"
        "r.start()\n"
        "module._now_tod = lambda: tod(7)\n"
        "assert called.wait(10)",
        ["Task became inactive due to time_of_day_range."],
    ),
}


@pytest.mark.parametrize("scenario", EXIT_SCENARIOS)
def test_process_exits_at_once(scenario):
    body, expected = EXIT_SCENARIOS[scenario]
    script = EXIT_PRELUDE + body + '\nprint("exiting", time.monotonic(), flush=True)\n'
    assert exit_scenario_output(script) == expected
