"""Cancellation: item-id context, abort callback, abort pool, window."""
import logging
import threading

import pytest

from log_records import has_frame, traceback_of
from vantorel_protocol import get_item_id, register_item_abort_callback


class FakeTask:
    def __init__(self, item_id, fail=False):
        self.item_id = item_id
        self.fail = fail
        self.stops = []

    def stop(self, wait):
        if self.fail:
            raise RuntimeError("stop failed")
        self.stops.append(wait)


class FakeRunner:
    def __init__(self, **tasks):
        self.auto_annotation_tasks = dict(tasks)
        self.auto_annotation_tasks_lock = threading.Lock()


class Recorder:
    """An abort callback that records (item id, thread name, item-id context)."""

    def __init__(self, expected=1, gate=None):
        self.calls = []
        self.expected = expected
        self.done = threading.Event()
        self.gate = gate
        self.lock = threading.Lock()

    def __call__(self, item_id):
        if self.gate is not None:
            self.gate.wait(10)
        with self.lock:
            self.calls.append((item_id, threading.current_thread().name, get_item_id()))
            if len(self.calls) >= self.expected:
                self.done.set()


def log_lines(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "vantorel"]


def wait_aborts(br):
    """Waits until every abort submitted so far has run (the next trigger
    makes a new pool)."""
    with br._abort_executor_lock:
        executor, br._abort_executor = br._abort_executor, None
    if executor is not None:
        executor.shutdown(wait=True)


def test_callback_runs_on_an_abort_thread_and_duplicates_are_dropped(cancellation_state, caplog):
    br = cancellation_state
    recorder = Recorder(expected=2)
    register_item_abort_callback(recorder)
    runner = FakeRunner()
    with caplog.at_level(logging.DEBUG, logger="vantorel"):
        br._trigger_abort(runner, "item-1")
        br._trigger_abort(runner, "item-1")
        br._trigger_abort(runner, "item-2")
        assert recorder.done.wait(10)
    assert sorted(c[0] for c in recorder.calls) == ["item-1", "item-2"]
    assert all(name.startswith("abort-") and ctx is None for _, name, ctx in recorder.calls)
    lines = log_lines(caplog)
    assert ("DEBUG", "Skipping duplicate abort for item_id item-1") in lines
    assert lines.count(("INFO", "Abort item id 'item-1'")) == 1


def test_default_callback_and_empty_or_unwanted_ids(cancellation_state, caplog):
    br = cancellation_state
    runner = FakeRunner()
    with caplog.at_level(logging.DEBUG, logger="vantorel"):
        br._trigger_abort(runner, "")
        br._trigger_abort(runner, "item-9")
        wait_aborts(br)
        register_item_abort_callback(None)
        br._trigger_abort(runner, "abc")  # no callback and not a task: ignored
    assert log_lines(caplog) == [
        ("INFO", "Abort item id 'item-9'"),
        ("INFO", "Item item-9 was cancelled, but abort callback not implemented for this model"),
    ]
    assert list(br._recently_aborted_ids) == ["item-9"]


def test_callback_snapshot_is_taken_when_triggered(cancellation_state):
    br = cancellation_state
    gate = threading.Event()
    first, second = Recorder(gate=gate), Recorder()
    register_item_abort_callback(first)
    br._trigger_abort(FakeRunner(), "a")
    register_item_abort_callback(second)
    br._trigger_abort(FakeRunner(), "b")
    gate.set()
    assert first.done.wait(10) and second.done.wait(10)
    assert [c[0] for c in first.calls] == ["a"] and [c[0] for c in second.calls] == ["b"]


@pytest.mark.parametrize(
    "item_id, tasks, stopped, kept, log",
    [
        ("task-7-x", {"7": "task-7-x"}, True, False, ("INFO", "Stopping auto-annotation task '7'")),
        ("task-7-y", {"7": "task-7-x"}, False, True,
         ("WARNING", "Ignoring request to stop auto-annotation task with ID '7' because "
                     "cancellation item_id task-7-y does not match current task item_id task-7-x.")),
        ("task-9", {"7": "task-7-x"}, False, True, None),
        ("task-", {}, False, False,
         ("WARNING", "Stopping auto-annotation task raised exception for item_id task-")),
    ],
)
def test_task_stage_then_callback(cancellation_state, caplog, item_id, tasks, stopped, kept, log):
    br = cancellation_state
    recorder = Recorder()
    register_item_abort_callback(recorder)
    runner = FakeRunner(**{k: FakeTask(v) for k, v in tasks.items()})
    task = runner.auto_annotation_tasks.get("7")
    with caplog.at_level(logging.INFO, logger="vantorel"):
        br._trigger_abort(runner, item_id)
        assert recorder.done.wait(10)
    assert recorder.calls[0][0] == item_id
    if task is not None:
        assert task.stops == ([False] if stopped else [])
        assert ("7" in runner.auto_annotation_tasks) is kept
    if log is not None:
        assert log in log_lines(caplog)


def test_task_stage_without_callback_and_failing_parts(cancellation_state, caplog):
    br = cancellation_state
    register_item_abort_callback(None)
    runner = FakeRunner(**{"7": FakeTask("task-7-x", fail=True)})
    with caplog.at_level(logging.INFO, logger="vantorel"):
        br._trigger_abort(runner, "task-7-x")
        wait_aborts(br)
    record = [r for r in caplog.records
              if r.getMessage() == "Stopping auto-annotation task raised exception for item_id task-7-x"]
    assert record and has_frame(traceback_of(record[0]), "stop", 'raise RuntimeError("stop failed")')

    def failing(item_id):
        raise ValueError("boom")

    register_item_abort_callback(failing)
    with caplog.at_level(logging.INFO, logger="vantorel"):
        br._trigger_abort(runner, "item-1")
        wait_aborts(br)
        ok = Recorder()
        register_item_abort_callback(ok)
        br._trigger_abort(runner, "item-2")  # the pool goes on after a failing callback
        assert ok.done.wait(10)
    (record,) = [r for r in caplog.records
                 if r.getMessage() == "Abort callback raised exception for item_id item-1"]
    assert record.levelname == "WARNING"
    assert has_frame(traceback_of(record), "failing", 'raise ValueError("boom")')


def test_window_slides_after_1000_ids(cancellation_state):
    br = cancellation_state
    register_item_abort_callback(lambda item_id: None)
    runner = FakeRunner()
    for i in range(1000):
        br._trigger_abort(runner, f"id-{i}")
    assert len(br._recently_aborted_ids) == 1000 and "id-0" in br._recently_aborted_ids_set
    br._trigger_abort(runner, "id-1")  # a repeat does not renew its place
    br._trigger_abort(runner, "id-1000")
    assert "id-0" not in br._recently_aborted_ids_set
    br._trigger_abort(runner, "id-0")  # evicted: aborted again
    assert "id-0" in br._recently_aborted_ids_set and "id-1" not in br._recently_aborted_ids_set
    assert len(br._recently_aborted_ids_set) == len(br._recently_aborted_ids) == 1000


def test_at_most_four_aborts_at_once(cancellation_state):
    br = cancellation_state
    gate = threading.Event()
    running = []
    four = threading.Event()
    lock = threading.Lock()

    def blocking(item_id):
        with lock:
            running.append(item_id)
            if len(running) == 4:
                four.set()
        gate.wait(10)

    register_item_abort_callback(blocking)
    for i in range(5):
        br._trigger_abort(FakeRunner(), f"item-{i}")
    assert four.wait(10)
    assert len(running) == 4 and br._abort_executor._work_queue.qsize() == 1
    gate.set()
    wait_aborts(br)
    assert len(running) == 5


def test_shutdown_abort_executor(cancellation_state):
    br = cancellation_state
    br.shutdown_abort_executor()  # no pool: nothing happens
    assert br._abort_executor is None
    recorder = Recorder(expected=2)
    register_item_abort_callback(recorder)
    br._trigger_abort(FakeRunner(), "item-1")
    first = br._abort_executor
    br.shutdown_abort_executor()
    assert br._abort_executor is None
    br._trigger_abort(FakeRunner(), "item-2")  # a new pool
    assert recorder.done.wait(10) and br._abort_executor is not first


def test_failed_hand_over_leaves_the_id_out_of_the_window(cancellation_state, monkeypatch):
    br = cancellation_state
    register_item_abort_callback(lambda item_id: None)
    br._get_abort_executor().shutdown(wait=False)  # a pool shut down by a concurrent stop
    with pytest.raises(RuntimeError, match="cannot schedule new futures"):
        br._trigger_abort(FakeRunner(), "item-1")
    assert "item-1" not in br._recently_aborted_ids_set
    assert list(br._recently_aborted_ids) == []
    br.shutdown_abort_executor()
    recorder = Recorder()
    register_item_abort_callback(recorder)
    br._trigger_abort(FakeRunner(), "item-1")  # a repeat can still abort
    assert recorder.done.wait(10)


def test_item_id_context_is_per_thread(cancellation_state):
    br = cancellation_state
    token = br._item_id_context.set("item-5")
    try:
        seen = []
        t = threading.Thread(target=lambda: seen.append(get_item_id()))
        t.start()
        t.join(10)
        assert get_item_id() == "item-5" and seen == [None]
    finally:
        br._item_id_context.reset(token)
    assert get_item_id() is None
