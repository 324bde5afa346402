"""Watchdog: fires once after an interval without reset; reset and stop."""
import threading
import time
from datetime import timedelta

import pytest

from childproc import exit_scenario_output
from thread_errors import thread_errors
from vantorel_protocol.utils.watchdog import Watchdog

WAIT = 10.0  # upper bound of every wait on an event in these tests


class Calls:
    """The watchdog's function: records when it is called."""

    def __init__(self):
        self.times = []
        self.called = threading.Event()

    def __call__(self):
        self.times.append(time.monotonic())
        self.called.set()


@pytest.fixture
def watchdogs():
    """Builds watchdogs; stops them afterwards."""
    made = []

    def build(seconds):
        calls = Calls()
        wd = Watchdog(interval=timedelta(seconds=seconds), function=calls)
        made.append(wd)
        return wd, calls

    yield build
    for wd in made:
        wd.stop(False)


@pytest.mark.parametrize(
    "interval, function, message",
    [
        (timedelta(0), print, "interval must be greater than 0"),
        (timedelta(seconds=-1), print, "interval must be greater than 0"),
        (timedelta(0), None, "interval must be greater than 0"),  # interval is tested first
        (timedelta(microseconds=1), None, "function must be a callable"),
        (timedelta(microseconds=1), "print", "function must be a callable"),
    ],
)
def test_constructor_refuses(interval, function, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        Watchdog(interval=interval, function=function)


def test_new_watchdog():
    wd = Watchdog(timedelta(microseconds=1), print)
    assert (wd.interval, wd.function, wd._stopped) == (timedelta(microseconds=1), print, False)
    assert wd._thread.daemon and not wd._thread.is_alive() and not wd._event.is_set()


def test_fires_once_an_interval_after_start(watchdogs):
    wd, calls = watchdogs(0.2)
    start = time.monotonic()
    wd.start()
    assert calls.called.wait(WAIT)
    wd._thread.join(WAIT)
    assert len(calls.times) == 1 and calls.times[0] - start >= 0.2
    wd.reset()  # spent: no effect, no error
    assert not wd._thread.is_alive() and len(calls.times) == 1
    assert wd.interval == timedelta(seconds=0.2)
    with pytest.raises(RuntimeError):
        wd.start()


def test_resets_hold_it_off_until_they_stop(watchdogs):
    wd, calls = watchdogs(0.5)
    wd.start()
    until = time.monotonic() + 1.0
    while time.monotonic() < until:
        wd.reset()
        time.sleep(0.05)  # drives the resets; nothing waits on this
    last_reset = time.monotonic()
    wd.reset()
    assert not calls.called.is_set()
    assert calls.called.wait(WAIT)
    assert calls.times[0] - last_reset >= 0.5


def test_reset_before_start_still_gives_a_full_interval(watchdogs):
    wd, calls = watchdogs(0.2)
    wd.reset()
    start = time.monotonic()
    wd.start()
    assert calls.called.wait(WAIT)
    assert calls.times[0] - start >= 0.2


@pytest.mark.parametrize("wait", [True, False])
def test_stop_ends_the_thread_without_a_call(watchdogs, wait):
    wd, calls = watchdogs(60)
    wd.start()
    start = time.monotonic()
    wd.stop(wait)
    assert time.monotonic() - start < 1.0
    wd._thread.join(WAIT)
    assert not wd._thread.is_alive() and calls.times == []
    assert wd.interval == timedelta(seconds=60)


def test_stop_before_start(watchdogs):
    wd, calls = watchdogs(0.01)
    wd.stop(True)  # never started: nothing to join
    wd.start()
    wd._thread.join(WAIT)
    assert not wd._thread.is_alive() and calls.times == []


def test_function_may_stop_its_own_watchdog(watchdogs):
    wd, _ = watchdogs(0.01)
    seen = []
    wd.function = lambda: (seen.append(wd.interval), wd.stop(False))
    wd.start()
    wd._thread.join(WAIT)
    assert seen == [timedelta(seconds=0.01)] and wd._stopped


def test_error_in_function_ends_only_the_watchdog_thread(watchdogs):
    wd, _ = watchdogs(0.01)

    def fail():
        raise KeyError("boom")

    wd.function = fail
    with thread_errors() as errors:
        wd.start()
        wd._thread.join(WAIT)
    assert [(e.exc_type, e.thread) for e in errors] == [(KeyError, wd._thread)]


EXIT_PRELUDE = """
import threading, time
from datetime import timedelta
from vantorel_protocol.utils.watchdog import Watchdog

firing = threading.Event()

def function():
    firing.set()
    while True:  # never returns, and wakes all the time while the interpreter exits
        time.sleep(0.001)

wd = Watchdog(interval=timedelta(seconds=600), function=function)
"""

# A non-daemon thread that the watchdog supervises outlives the main thread.
SUPERVISED = """
wd.interval = timedelta(milliseconds=100)
threading.Thread(target=lambda: print("fired", firing.wait(10), flush=True)).start()
wd.start()
"""

EXIT_SCENARIOS = {
    "waiting": ("wd.start()", []),
    "reset while waiting": ("wd.start()\nfor _ in range(1000):\n    wd.reset()", []),
    "stopped without waiting": ("wd.start()\nwd.stop(False)", []),
    "never started": ("", []),
    "firing": ("wd.interval = timedelta(milliseconds=1)\nwd.start()\nassert firing.wait(10)", []),
    "supervising a non-daemon thread": (SUPERVISED, ["fired True"]),
}


@pytest.mark.parametrize("scenario", EXIT_SCENARIOS)
def test_process_exits_at_once_while_a_watchdog_runs(scenario):
    body, expected = EXIT_SCENARIOS[scenario]
    script = EXIT_PRELUDE + body + '\nprint("exiting", time.monotonic(), flush=True)\n'
    assert exit_scenario_output(script) == expected
