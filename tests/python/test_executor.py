"""ThreadPoolExecutorLimitedDeque: bounded queue, drop and block policies, shutdown."""
import concurrent.futures
import threading
import time

import pytest

from childproc import exit_scenario_output, run_child
from thread_errors import thread_errors
from waiting import wait_until
from vantorel_protocol.utils import thread_pool_executor_limited_deque as tpe
from vantorel_protocol.utils.thread_pool_executor_limited_deque import (
    QueueFullBehavior,
    ThreadPoolExecutorLimitedDeque,
)

WAIT = 10.0  # upper bound of every wait on an event in these tests


@pytest.fixture(autouse=True)
def short_waits(monkeypatch):
    # A missed wake-up then costs 50 ms instead of 3 s; tests that must show
    # a wake-up by notification set the full value again.
    monkeypatch.setattr(tpe, "_condition_wait_timeout_seconds", 0.05)


class Gate:
    """A job that holds its worker until released."""

    def __init__(self):
        self.started = threading.Event()
        self.opened = threading.Event()

    def __call__(self):
        self.started.set()
        assert self.opened.wait(WAIT)


class Recorder:
    """Jobs that record their name, and callbacks that record what they get."""

    def __init__(self):
        self.ran = []
        self.dropped = []
        self.blocked = []
        self.executor = None

    def job(self, name, **kwargs):
        self.ran.append(name)

    def drop(self, fn, args, kwargs):
        self.dropped.append((fn, args, kwargs, self.executor._lock._is_owned()))

    def block(self, fn, args, kwargs):
        self.blocked.append((fn, args, kwargs, self.executor._lock._is_owned()))

    def dropped_names(self):
        return [args[0] for _, args, _, _ in self.dropped]


@pytest.fixture
def make():
    """Builds executors wired to a Recorder; shuts them down afterwards."""
    made = []

    def build(max_workers=1, max_queue_size=3, **kwargs):
        rec = Recorder()
        kwargs.setdefault("drop_callback", rec.drop)
        kwargs.setdefault("block_callback", rec.block)
        ex = ThreadPoolExecutorLimitedDeque(
            max_workers=max_workers, max_queue_size=max_queue_size, **kwargs
        )
        rec.executor = ex
        made.append(ex)
        return ex, rec

    yield build
    for ex in made:
        ex.shutdown(wait=False, cancel_futures=True)


def busy(ex):
    """Occupies the executor's one worker; returns the gate that frees it."""
    gate = Gate()
    ex.submit(gate)
    assert gate.started.wait(WAIT)
    return gate


def in_thread(target, *args):
    """Runs target(*args) on a thread; returns (thread, outcome dict)."""
    outcome = {}

    def body():
        try:
            outcome["result"] = target(*args)
        except BaseException as exc:  # noqa: BLE001 - handed to the test
            outcome["error"] = exc

    thread = threading.Thread(target=body, daemon=True)
    thread.start()
    return thread, outcome


def test_queue_full_behavior_enum():
    assert issubclass(QueueFullBehavior, __import__("enum").Enum)
    assert [(m.name, m.value) for m in QueueFullBehavior] == [("DROP", "drop"), ("BLOCK", "block")]
    assert QueueFullBehavior.__doc__ == "Behavior when the pending task queue is full."
    assert QueueFullBehavior("block") is QueueFullBehavior.BLOCK


@pytest.mark.parametrize("size", [0, -1])
def test_constructor_refuses_queue_below_one_before_starting_anything(size):
    before = threading.active_count()
    with pytest.raises(ValueError, match="^max_queue_size must be greater than 0$"):
        ThreadPoolExecutorLimitedDeque(max_workers=1, max_queue_size=size)
    assert threading.active_count() == before


def test_new_executor(make):
    ex, _ = make(max_workers=2, max_queue_size=1, block_callback=None, drop_callback=None)
    assert ex._consumer_thread.is_alive() and ex._consumer_thread.daemon
    assert (ex.get_pending_queue_size(), ex.is_shutdown(), ex._running_futures) == (0, False, 0)
    assert (ex._max_workers, ex._max_queue_size) == (2, 1)
    assert ex._queue_full_behavior is QueueFullBehavior.BLOCK
    assert ex._block_callback is None and ex._drop_callback is None
    with pytest.raises(TypeError):
        ThreadPoolExecutorLimitedDeque(1, 1)  # keyword-only


def test_submit_passes_on_keywords_named_like_its_own_parameters(make):
    ex, _ = make()
    calls, done = [], threading.Event()

    def job(*args, **kwargs):
        calls.append((args, kwargs))
        done.set()

    ex.submit(job, 1, fn="f", self="s")
    assert done.wait(WAIT)
    assert calls == [((1,), {"fn": "f", "self": "s"})]
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'fn'"):
        ex.submit(fn=job)


@pytest.mark.parametrize("policy", [QueueFullBehavior.DROP, "block", None])
def test_full_queue_drops_oldest_unless_policy_is_block(make, policy):
    ex, rec = make(max_queue_size=3, queue_full_behavior=policy)
    gate = busy(ex)
    for name in "ABC":
        ex.submit(rec.job, name)
    ex.submit(rec.job, "D", extra=1)

    assert rec.dropped == [(rec.job, ("A",), {}, False)]  # lock let go around the callback
    assert ex._pending_queue[-1] == (rec.job, ("D",), {"extra": 1})
    assert ex.get_pending_queue_size() == 3 and rec.blocked == []
    gate.opened.set()
    assert ex.wait_until_idle(timeout=WAIT)
    assert rec.ran == ["B", "C", "D"]


def test_drop_callback_may_use_the_executor(make):
    seen = []
    ex, rec = make(max_queue_size=1, queue_full_behavior=QueueFullBehavior.DROP)
    ex._drop_callback = lambda fn, args, kwargs: seen.append(
        (args, ex.is_shutdown(), ex.get_pending_queue_size())
    )
    gate = busy(ex)
    ex.submit(rec.job, "A")
    ex.submit(rec.job, "B")
    assert seen == [(("A",), False, 0)]
    gate.opened.set()


def test_block_waits_for_room_calling_back_before_every_wait(make):
    ex, rec = make(max_queue_size=1)
    gate = busy(ex)
    ex.submit(rec.job, "A")
    thread, outcome = in_thread(lambda: ex.submit(rec.job, "B", k="v"))
    wait_until(lambda: len(rec.blocked) >= 3)  # again after each wake-up that finds it full
    assert thread.is_alive()
    assert all(b == (rec.job, ("B",), {"k": "v"}, True) for b in rec.blocked)  # lock held

    gate.opened.set()
    thread.join(WAIT)
    assert outcome == {"result": None}
    assert ex.wait_until_idle(timeout=WAIT)
    assert rec.ran == ["A", "B"] and rec.dropped == []


def test_policy_change_reaches_a_waiting_submit(make):
    ex, rec = make(max_queue_size=1)
    gate = busy(ex)
    ex.submit(rec.job, "A")
    thread, outcome = in_thread(lambda: ex.submit(rec.job, "B"))
    wait_until(lambda: rec.blocked)
    ex._queue_full_behavior = QueueFullBehavior.DROP
    thread.join(WAIT)
    assert outcome == {"result": None} and rec.dropped_names() == ["A"]
    gate.opened.set()
    assert ex.wait_until_idle(timeout=WAIT)
    assert rec.ran == ["B"]


@pytest.mark.parametrize(
    "callback, raised",
    [("block_callback", KeyError), ("drop_callback", LookupError)],
)
def test_failing_callback_leaves_submit_without_queueing(make, callback, raised):
    def fail(fn, args, kwargs):
        raise raised(args[0])

    policy = QueueFullBehavior.BLOCK if callback == "block_callback" else QueueFullBehavior.DROP
    ex, rec = make(max_queue_size=1, queue_full_behavior=policy, **{callback: fail})
    gate = busy(ex)
    ex.submit(rec.job, "A")
    with pytest.raises(raised):
        ex.submit(rec.job, "B")
    assert not ex._lock._is_owned()
    # Under DROP the oldest job is gone; under BLOCK it is still queued.
    assert ex.get_pending_queue_size() == (1 if policy is QueueFullBehavior.BLOCK else 0)
    gate.opened.set()
    assert ex.wait_until_idle(timeout=WAIT)
    assert "B" not in rec.ran


@pytest.mark.parametrize(
    "policy, queued",
    [(QueueFullBehavior.BLOCK, 0), (QueueFullBehavior.BLOCK, 2), (QueueFullBehavior.DROP, 2)],
)
def test_submit_after_shutdown_is_refused(make, policy, queued):
    ex, rec = make(max_queue_size=2, queue_full_behavior=policy)
    gate = busy(ex)
    for name in "AB"[:queued]:
        ex.submit(rec.job, name)
    ex.shutdown(wait=False)
    with pytest.raises(RuntimeError, match="^Cannot submit new work after shutdown$"):
        ex.submit(rec.job, "C")
    assert ex.is_shutdown() and ex.get_pending_queue_size() == queued
    assert rec.blocked == [] and rec.dropped == []
    gate.opened.set()


def test_shutdown_wakes_a_blocked_submit_which_then_fails(make, monkeypatch):
    monkeypatch.setattr(tpe, "_condition_wait_timeout_seconds", 3.0)
    ex, rec = make(max_queue_size=1)
    gate = busy(ex)
    ex.submit(rec.job, "A")
    thread, outcome = in_thread(lambda: ex.submit(rec.job, "B"))
    wait_until(lambda: rec.blocked)
    start = time.monotonic()
    ex.shutdown(wait=False, cancel_futures=True)
    thread.join(WAIT)
    assert time.monotonic() - start < 1.5  # woken, not timed out
    assert str(outcome["error"]) == "Cannot submit new work after shutdown"
    assert rec.dropped_names() == ["A"]
    gate.opened.set()


def test_shutdown_cancel_drops_pending_oldest_first_whatever_the_policy(make):
    ex, rec = make(max_queue_size=3, queue_full_behavior=QueueFullBehavior.DROP)
    gate = busy(ex)
    for name in "ABC":
        ex.submit(rec.job, name)
    ex.shutdown(wait=False, cancel_futures=True)
    assert rec.dropped_names() == ["A", "B", "C"]  # the running gate is not among them
    assert ex.get_pending_queue_size() == 0
    gate.opened.set()
    ex._consumer_thread.join(WAIT)
    assert not ex._consumer_thread.is_alive() and rec.ran == []


def test_default_shutdown_runs_every_pending_job_first(make, monkeypatch):
    ex, rec = make(max_workers=2, max_queue_size=50)
    names = list(range(40))
    for name in names:
        ex.submit(rec.job, name)
    ex.shutdown()
    assert sorted(rec.ran) == names and rec.dropped == []
    assert not ex._consumer_thread.is_alive()
    monkeypatch.setattr(tpe, "_condition_wait_timeout_seconds", 3.0)
    start = time.monotonic()
    assert ex.wait_until_idle(timeout=WAIT)
    assert time.monotonic() - start < 1.0


def test_refused_hand_over_drops_the_taken_job_and_ends_quietly(make):
    ex, rec = make(max_queue_size=3)
    gate = busy(ex)
    for name in "ABC":
        ex.submit(rec.job, name)
    ex.shutdown(wait=False)  # the inner pool now refuses the next hand-over
    with thread_errors() as errors:
        gate.opened.set()
        ex._consumer_thread.join(WAIT)
    assert not ex._consumer_thread.is_alive()
    assert rec.dropped_names() == ["A", "B", "C"] and rec.ran == []
    assert ex._running_futures == 0 and errors == []


class BrokenPool:
    def __init__(self, max_workers):
        self.shutdowns = []

    def submit(self, fn, *args, **kwargs):
        raise ValueError("pool broken")

    def shutdown(self, **flags):
        self.shutdowns.append(flags)


def test_failing_pool_ends_the_consumer_with_its_error(make, monkeypatch):
    monkeypatch.setattr(tpe, "ThreadPoolExecutor", BrokenPool)
    ex, rec = make(max_queue_size=5)
    with thread_errors() as errors:
        with ex._lock:  # all three are queued before the consumer takes one
            for name in "ABC":
                ex.submit(rec.job, name)
        ex._consumer_thread.join(WAIT)
    assert rec.dropped_names() == ["A", "B", "C"]
    assert ex.is_shutdown() and ex._running_futures == 0
    assert ex._executor.shutdowns[0] == {"wait": False, "cancel_futures": True}
    assert [str(e.exc_value) for e in errors] == ["pool broken"]
    assert errors[0].thread is ex._consumer_thread


@pytest.mark.parametrize("pending", [0, 1], ids=["taken job", "and a pending one"])
def test_failing_drop_callback_keeps_the_hand_over_error_chained(make, monkeypatch, pending):
    monkeypatch.setattr(tpe, "ThreadPoolExecutor", BrokenPool)

    def drop(fn, args, kwargs):
        raise KeyError(args[0])

    ex, rec = make(max_queue_size=5, drop_callback=drop)
    with thread_errors() as errors:
        with ex._lock:
            for name in "AB"[: 1 + pending]:
                ex.submit(rec.job, name)
        ex._consumer_thread.join(WAIT)
    (error,) = errors
    assert isinstance(error.exc_value, KeyError)
    assert str(error.exc_value.__context__) == "pool broken"


class HoldingPool:
    """Takes jobs and never runs them; a shutdown that cancels cancels their
    futures, as the interpreter's pool does with the jobs still queued in it."""

    def __init__(self, max_workers):
        self.futures = []

    def submit(self, fn, *args, **kwargs):
        self.futures.append(concurrent.futures.Future())
        return self.futures[-1]

    def shutdown(self, wait=True, cancel_futures=False):
        if cancel_futures:
            for future in self.futures:
                future.cancel()


def test_a_handed_over_job_cancelled_by_the_shutdown_is_dropped(make, monkeypatch):
    monkeypatch.setattr(tpe, "ThreadPoolExecutor", HoldingPool)
    ex, rec = make()
    ex.submit(rec.job, "A")
    wait_until(lambda: ex._executor.futures)
    ex.shutdown(wait=False, cancel_futures=True)
    assert rec.dropped_names() == ["A"] and rec.ran == []
    assert ex._running_futures == 0 and ex.wait_until_idle(timeout=WAIT) is True


class Unreadable:
    def is_set(self):
        raise AssertionError("looked at the event")


def test_wait_until_idle(make, monkeypatch):
    ex, rec = make()
    # Idle: returns without looking at the event.
    assert ex.wait_until_idle(Unreadable(), WAIT) is True

    gate = busy(ex)
    stop = threading.Event()
    stop.set()
    assert ex.wait_until_idle(stop) is False  # busy, event already set
    started = time.monotonic()
    assert ex.wait_until_idle(timeout=0.2) is False  # busy for longer
    assert 0.2 <= time.monotonic() - started < 2.0

    stop.clear()
    thread, _ = in_thread(ex.wait_until_idle, stop)
    stop.set()
    thread.join(WAIT)
    assert not thread.is_alive()

    monkeypatch.setattr(tpe, "_condition_wait_timeout_seconds", 3.0)
    thread, outcome = in_thread(ex.wait_until_idle, None, WAIT)
    start = time.monotonic()
    gate.opened.set()
    thread.join(WAIT)
    assert time.monotonic() - start < 1.5  # woken by the job's completion
    assert outcome == {"result": True}


def test_failing_job_does_not_stop_the_executor(make):
    ex, rec = make()

    def fail():
        raise RuntimeError("job failed")

    with thread_errors() as errors:
        ex.submit(fail)
        ex.submit(rec.job, "after")
        assert ex.wait_until_idle(timeout=WAIT)
    assert rec.ran == ["after"] and ex._running_futures == 0 and errors == []


def test_one_worker_runs_jobs_in_order_and_pending_excludes_the_running_one(make):
    ex, rec = make(max_queue_size=100)
    seen = []

    def job(name):
        seen.append(ex.get_pending_queue_size())
        rec.job(name)

    with ex._lock:
        for name in range(50):
            ex.submit(job, name)
    assert ex.wait_until_idle(timeout=WAIT)
    assert rec.ran == list(range(50))
    assert seen[0] == 49 and seen[-1] == 0


@pytest.mark.parametrize("policy", [QueueFullBehavior.BLOCK, QueueFullBehavior.DROP])
def test_many_submitters_keep_the_bounds(make, policy):
    submitters, per_thread, bound, workers = 8, 150, 4, 2
    ex, rec = make(max_workers=workers, max_queue_size=bound, queue_full_behavior=policy)
    violations = []
    lock = threading.Lock()

    def job(name):
        if ex.get_pending_queue_size() > bound or not 0 < ex._running_futures <= workers:
            violations.append(name)
        with lock:
            rec.ran.append(name)

    def submit_all(t):
        for i in range(per_thread):
            ex.submit(job, (t, i))

    threads = [threading.Thread(target=submit_all, args=(t,)) for t in range(submitters)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(WAIT * 3)
    ex.shutdown()

    total = submitters * per_thread
    assert violations == []
    assert len(rec.ran) + len(rec.dropped) == total
    everything = [(t, i) for t in range(submitters) for i in range(per_thread)]
    assert sorted(rec.ran + rec.dropped_names()) == everything
    if policy is QueueFullBehavior.BLOCK:
        assert rec.dropped == [] and rec.blocked


EXIT_PRELUDE = """
import sys, threading, time
from vantorel_protocol.utils import thread_pool_executor_limited_deque as tpe

# The consumer wakes all the time while the interpreter goes down.
tpe._condition_wait_timeout_seconds = 0.001
started = threading.Event()

def say(*words):
    # One write per line: jobs and drops may print at the same time.
    sys.stdout.write(" ".join(map(str, words)) + "\\n")
    sys.stdout.flush()

def on_drop(fn, args, kwargs):
    say(*args, "(dropped)")

def held_briefly():
    started.set()
    threading.Event().wait(0.2)

ex = tpe.ThreadPoolExecutorLimitedDeque(max_workers=1, max_queue_size=8, drop_callback=on_drop)
"""

# Pending jobs run for as long as the interpreter waits for non-daemon
# threads and go to the drop callback once it has stopped waiting: which of
# the two a backlog gets with no such thread is a matter of timing, so its
# lines are compared without the drop marker and their order, each job
# exactly once.
EXIT_SCENARIOS = {
    "idle": ("", []),
    "backlog behind a running job": (
        """
ex.submit(held_briefly)
for i in range(3):
    ex.submit(say, "ran", i)
assert started.wait(10)
""",
        ["ran 0", "ran 1", "ran 2"],
    ),
    "shut down without waiting": (
        """
ex.submit(held_briefly)
ex.submit(say, "ran", 0)
assert started.wait(10)
ex.shutdown(wait=False)
""",
        ["ran 0 (dropped)"],
    ),
    "ended by SystemExit": (
        """
ex.submit(say, "ran", 0)
ex.wait_until_idle()
print("exiting", time.monotonic(), flush=True)
sys.exit(0)
""",
        ["ran 0"],
    ),
}


@pytest.mark.parametrize("scenario", EXIT_SCENARIOS)
def test_process_exits_at_once_while_an_executor_runs(scenario):
    """No hang, no traceback, status 0; no job is lost or run twice."""
    body, expected = EXIT_SCENARIOS[scenario]
    script = EXIT_PRELUDE + body + '\nprint("exiting", time.monotonic(), flush=True)\n'
    lines = exit_scenario_output(script)
    if scenario == "backlog behind a running job":
        lines = sorted(line.removesuffix(" (dropped)") for line in lines)
    assert lines == expected


LATE_WORK_SCRIPT = """
import threading, time
pools_closed = threading.Event()
release = threading.Event()
# Registered before the pools' own hook, so it runs after it.
threading._register_atexit(pools_closed.set)
from vantorel_protocol.utils import thread_pool_executor_limited_deque as tpe

ex = tpe.ThreadPoolExecutorLimitedDeque(
    max_workers=1, max_queue_size=2,
    drop_callback=lambda fn, args, kwargs: print(*args, "(dropped)", flush=True))
if {ran_before}:  # the inner pool then has a worker when the exit begins
    ex.submit(print, "ran early", flush=True)
    assert ex.wait_until_idle(timeout=10)

def late_work():
    pools_closed.wait(10)
{body}
    print("exiting", time.monotonic(), flush=True)

threading.Thread(target=late_work).start()
"""

# What the non-daemon thread does once the pools take no work, and what it
# then prints.
LATE_WORK = {
    "submits more than the queue holds": (
        """
    for i in range(5):  # a BLOCK submit waits for room
        ex.submit(print, "ran", i, flush=True)
    ex.shutdown()""",
        [f"ran {i}" for i in range(5)],
    ),
    # The inner pool refuses because of this shutdown, not of the exit: the
    # pending job is dropped as at any other time.
    "shuts down without waiting": (
        """
    held = threading.Event()
    ex.submit(lambda: held.set() or release.wait(10))
    ex.submit(print, "ran", 0, flush=True)
    assert held.wait(10)
    ex.shutdown(wait=False)
    release.set()
    ex._consumer_thread.join(10)""",
        ["ran 0 (dropped)"],
    ),
}


@pytest.mark.parametrize("late_work", LATE_WORK)
@pytest.mark.parametrize("ran_before", [False, True], ids=["fresh pool", "pool with a worker"])
def test_jobs_still_run_for_a_thread_the_exit_waits_for(ran_before, late_work):
    """A non-daemon thread that submits after the interpreter's pools have
    stopped taking work (their exit hook has run) still gets its jobs run,
    whether or not the inner pool had started a worker (which then marks the
    pool itself as shut down) before the exit."""
    body, expected = LATE_WORK[late_work]
    lines = exit_scenario_output(LATE_WORK_SCRIPT.format(ran_before=ran_before, body=body))
    assert lines == ["ran early"] * ran_before + expected


# A handed-over job may end after its executor is gone: its done callback must
# not reach back into the freed executor (it crashed the process).
OUTLIVED_EXECUTOR = """
import gc, threading
from vantorel_protocol.utils.thread_pool_executor_limited_deque import ThreadPoolExecutorLimitedDeque
for _ in range(50):
    gate, started = threading.Event(), threading.Event()
    def job():
        started.set()
        gate.wait(10)
    ex = ThreadPoolExecutorLimitedDeque(max_workers=1, max_queue_size=2)
    ex.submit(job)
    assert started.wait(10)
    inner = ex._executor
    ex.shutdown(wait=False)
    ex._consumer_thread.join(10)
    del ex
    gc.collect()
    reuse = [type("Filler%d" % i, (), {})() for i in range(50)]  # takes the freed memory
    gate.set()
    inner.shutdown(wait=True)
print("done")
"""


def test_a_job_that_outlives_its_executor_completes_safely():
    result = run_child(OUTLIVED_EXECUTOR)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["done"]
