"""Auto-annotation tasks served by a real runner: the task table, the start
message's task report, cancellation on the control call and SIGTERM."""
import collections
import json
import logging
import signal
import threading
import time

import psutil
import pytest

from childproc import child_env, ending, signal_and_wait, start_child
from concept_messages import task_concept, window
from media import LiveStream
from runners import outputs_of, posts_of, serving
from task_fixtures import (
    TaskRunner, long_video, notices, predictions, request_item, short_video,
)
from vantorel_grpc.grpc.api.status import status_code_pb2
from vantorel_platform import Routed
from vantorel_platform.builders import runner_item
from vantorel_platform.server import METHOD_WORK
from vantorel_protocol import base_runner
from waiting import wait_until

__all__ = ["short_video", "long_video"]  # fixtures used here

STARTED = "Auto-annotation task started."


@pytest.fixture(autouse=True)
def quick_runner(monkeypatch, cancellation_state):
    monkeypatch.setattr(base_runner, "TIME_BEFORE_RETRY", 0.05)
    monkeypatch.setattr(base_runner, "VANTOREL_CONTROL_CHANNEL_ENABLE", False)


@pytest.fixture
def no_child_left():
    yield
    assert [p for p in psutil.Process().children() if p.name() in ("ffmpeg", "ffprobe")] == []


class GatedRunner(TaskRunner):
    """Answers video frames only once `gate` is open: its task keeps running
    until then."""

    def __init__(self, *args, **kwargs):
        self.gate = threading.Event()
        super().__init__(*args, **kwargs)

    def runner_item_predict(self, request):
        if request.post_model_outputs_request.inputs[0].data.image.base64:
            assert self.gate.wait(30)
        return super().runner_item_predict(request)


def start_statuses(platform):
    return [r.request.status for r in platform.requests(METHOD_WORK, "runner-1")
            if r.request.status.code == status_code_pb2.RUNNER_STREAM_START]


def test_a_task_is_started_refreshed_and_replaced(platform_server, platform_client_kwargs,
                                                  platform_token, short_video, no_child_left,
                                                  caplog):
    caplog.set_level(logging.INFO)
    first = request_item(short_video, platform_token)
    again = request_item(short_video, platform_token, item_suffix="-2")
    later = request_item(short_video, platform_token, item_suffix="-3")
    platform_server.enqueue("runner-1", first, again, runner_item("sync-1"))
    with serving(platform_client_kwargs, GatedRunner) as runner:
        try:
            (started,) = posts_of(platform_server, "task-t1")
            posts_of(platform_server, "sync-1")
            task = runner.auto_annotation_tasks["t1"]
            # The running task was refreshed, not replaced, and nothing was
            # posted for the second request.
            assert platform_server.posts("runner-1", "task-t1-2") == []
            assert list(runner.auto_annotation_tasks) == ["t1"] and task.item_id == "task-t1"
            assert [m for m in caplog.messages if m.startswith("Handling auto-annotation")] == [
                "Handling auto-annotation task with ID: t1"] * 2
            # Calls opened while the task runs report its item id.
            assert [s.internal_details for s in start_statuses(platform_server)][:3] == [
                "", "task runner item ids: task-t1", "task runner item ids: task-t1"]
        finally:
            runner.gate.set()
        wait_until(task.is_done, 30)
        platform_server.enqueue("runner-1", later)
        (restarted,) = posts_of(platform_server, "task-t1-3")
        replacement = runner.auto_annotation_tasks["t1"]
        assert replacement is not task and replacement.item_id == "task-t1-3"
        wait_until(replacement.is_done, 30)
    for post in (started, restarted):
        assert post.status.code == status_code_pb2.SUCCESS
        (output,) = post.runner_item_outputs
        assert (output.multi_output_response.status.code,
                output.multi_output_response.status.description) == (
            status_code_pb2.SUCCESS, STARTED)
    # Both tasks ran their video to the end.
    assert notices(platform_server).count("task-completed") == 2


class AdmittingRunner(TaskRunner):
    # A probe server started by another test stays up without readiness,
    # which would keep the other poll threads from asking for work.
    def check_admission(self):
        return True


def test_only_the_primary_poll_thread_serves_tasks(platform_server, platform_client_kwargs,
                                                   platform_token, short_video, no_child_left):
    wrong = request_item(short_video, platform_token, task_id="t2")
    right = request_item(short_video, platform_token, task_id="t3")
    platform_server.enqueue("runner-1", Routed(wrong, primary=False), Routed(right))
    with serving(platform_client_kwargs, AdmittingRunner, num_parallel_polls=2) as runner:
        (failed,) = posts_of(platform_server, "task-t2")
        (started,) = posts_of(platform_server, "task-t3")
        wait_until(runner.auto_annotation_tasks["t3"].is_done, 30)
    assert failed.status.code == status_code_pb2.RUNNER_PROCESSING_FAILED
    assert failed.status.details == (
        "Auto-annotation tasks can only be handled by the primary runner thread.")
    assert list(runner.auto_annotation_tasks) == ["t3"]
    assert started.runner_item_outputs[0].multi_output_response.status.description == STARTED


@pytest.mark.parametrize("concepts, details", [
    (None, "ffprobe failed"),
    # Refused by the constructor, before anything is probed.
    ([task_concept("c1", time_range=window((-1, 0, 0), (2, 0, 0)))],
     "Invalid time_of_day_range for concept 'c1': start -1:00 lies outside the day "
     "(0:00 to 24:00)."),
], ids=["start", "construction"])
def test_a_task_that_fails_to_start_is_not_entered(platform_server, platform_client_kwargs,
                                                   platform_token, no_child_left, concepts,
                                                   details):
    broken = request_item("http://127.0.0.1:9/missing.mp4", platform_token, concepts=concepts)
    platform_server.enqueue("runner-1", broken, runner_item("after", texts=["next"]))
    with serving(platform_client_kwargs, TaskRunner) as runner:
        (failed,) = posts_of(platform_server, "task-t1")
        (after,) = posts_of(platform_server, "after")
    assert failed.status.code == status_code_pb2.RUNNER_PROCESSING_FAILED
    assert details in failed.status.details
    assert runner.auto_annotation_tasks == {}
    assert outputs_of(after) == ["NEXT"]


def test_a_cancellation_on_the_control_call_stops_the_task(
        platform_server, platform_client_kwargs, platform_token, no_child_left, monkeypatch,
        caplog):
    monkeypatch.setattr(base_runner, "VANTOREL_CONTROL_CHANNEL_ENABLE", True)
    caplog.set_level(logging.INFO)
    with LiveStream(rate=10) as stream:
        platform_server.enqueue("runner-1", request_item(stream.url, platform_token))
        with serving(platform_client_kwargs, TaskRunner) as runner:
            posts_of(platform_server, "task-t1")
            task = runner.auto_annotation_tasks["t1"]
            platform_server.wait_for(lambda: predictions(platform_server), 30)
            platform_server.wait_for(lambda: platform_server.control_calls("runner-1"))
            # Another item id of the same task leaves it alone. Aborts run on
            # a pool of threads: the second cancellation waits for the first
            # to be ignored, or it could stop the task first.
            platform_server.cancel("runner-1", "task-t1-old")
            wait_until(lambda: any(m.startswith("Ignoring request") for m in caplog.messages))
            platform_server.cancel("runner-1", "task-t1")
            wait_until(task.is_done, 30)
            assert runner.auto_annotation_tasks == {}
            assert task.ffmpeg.returncode is not None
    assert "Stopping auto-annotation task 't1'" in caplog.messages
    assert ("Ignoring request to stop auto-annotation task with ID 't1' because cancellation "
            "item_id task-t1-old does not match current task item_id task-t1.") in caplog.messages
    assert "task-completed" not in notices(platform_server)


SERVE_TASKS = """
import threading
from task_fixtures import TaskRunner

class Runner(TaskRunner):
    def runner_item_predict(self, request):
        if request.post_model_outputs_request.inputs[0].data.image.base64:
            threading.Event().wait({model_seconds})  # the model's time per frame
        return super().runner_item_predict(request)

runner = Runner("runner-1", "nodepool-1", "cluster-1", user_id="u", base_url={base_url!r},
                pat={pat!r}, num_parallel_polls={polls})
{before_start}
runner.start()
print("returned", flush=True)
"""

# A host whose own SIGTERM handler does its work before it hands on to the
# runner's stop: with process clean-up, ffmpeg is killed before that work.
SLOW_HOST_HANDLER = """
import signal
runner_stop = signal.getsignal(signal.SIGTERM)
def host_handler(signum, frame):
    threading.Event().wait(1.0)
    runner_stop(signum, frame)
signal.signal(signal.SIGTERM, host_handler)
"""


def serve_tasks(platform_client_kwargs, polls=1, model_seconds=0, process_cleanup=False,
                before_start=""):
    """A runner serving tasks in a child interpreter."""
    return start_child(SERVE_TASKS.format(polls=polls, model_seconds=model_seconds,
                                          before_start=before_start, **platform_client_kwargs),
                       env=child_env(VANTOREL_CONTROL_CHANNEL_ENABLE="false",
                                     VANTOREL_ENABLE_PROCESS_CLEANUP=str(process_cleanup)))


def ffmpeg_children(process):
    return [p for p in psutil.Process(process.pid).children() if p.name() == "ffmpeg"]


def ended(process):
    return not process.is_running() or process.status() == psutil.STATUS_ZOMBIE


# With process clean-up, the SIGTERM handler kills ffmpeg before the runner's
# stop reaches the task: that death is the stop's, not a failure.
@pytest.mark.parametrize("polls, process_cleanup, before_start", [
    (1, False, ""), (2, False, ""), (1, True, ""), (1, True, SLOW_HOST_HANDLER)],
    ids=["1 poll", "2 polls", "process clean-up", "process clean-up, slow host handler"])
def test_sigterm_stops_a_running_task(platform_server, platform_client_kwargs, platform_token,
                                      no_child_left, polls, process_cleanup, before_start):
    with LiveStream(rate=10) as stream:
        platform_server.enqueue("runner-1", Routed(request_item(stream.url, platform_token)))
        child = serve_tasks(platform_client_kwargs, polls=polls, process_cleanup=process_cleanup,
                            before_start=before_start)
        with ending(child):
            posts_of(platform_server, "task-t1", timeout=30)
            platform_server.wait_for(lambda: predictions(platform_server), 30)
            (ffmpeg,) = ffmpeg_children(child)
            out, err = signal_and_wait(child, signal.SIGTERM, 30)
    assert child.returncode == 0, err
    assert "returned" in out and "failed" not in err, err
    assert ended(ffmpeg)
    assert {"task-completed", "task-failed"}.isdisjoint(notices(platform_server))


def test_sigterm_waits_for_no_more_than_the_frame_being_predicted(
        platform_server, platform_client_kwargs, platform_token, long_video, no_child_left):
    platform_server.enqueue("runner-1", request_item(long_video, platform_token))
    child = serve_tasks(platform_client_kwargs, model_seconds=0.5)
    with ending(child):
        platform_server.wait_for(lambda: predictions(platform_server), 30)
        started = time.monotonic()
        out, err = signal_and_wait(child, signal.SIGTERM, 30)
        took = time.monotonic() - started
    assert child.returncode == 0, err
    assert took < 0.5 + 2.0


# Counts, per task, every annotation that the child's tasks build and prints
# the counts once every task has stopped.
COUNT_BUILT = """
import atexit, collections, json
import vantorel.client.input
from vantorel_protocol.auto_annotation_task import AutoAnnotationTask
built, built_lock = collections.Counter(), threading.Lock()
make_annotations = AutoAnnotationTask._make_annotations
def counted(self, *args, **kwargs):
    made = make_annotations(self, *args, **kwargs)
    with built_lock:
        built[self.task_id] += len(made)
    return made
AutoAnnotationTask._make_annotations = counted
atexit.register(lambda: print("built", json.dumps(built), flush=True))
"""


def built_and_counted(out, platform, task_ids):
    """What the child's tasks built ({task id: annotations}, from COUNT_BUILT)
    and what their metrics counted: ({task id: uploaded}, {task id: failed})."""
    (built,) = [json.loads(line.split(" ", 1)[1]) for line in out.splitlines()
                if line.startswith("built ")]
    uploaded, failed = collections.Counter(), collections.Counter()
    for m in platform.metrics():
        uploaded[m.task_id] += m.annotations_uploaded
        failed[m.task_id] += m.annotations_failed
    return built, {t: uploaded[t] for t in task_ids}, {t: failed[t] for t in task_ids}


# A held upload call ends at its own deadline, here 6 s: longer than a stop's
# 5 s drain, so that the stop gives up a call in flight, but shorter than the
# default, since the exit still waits for a given-up call to end and the test
# measures the drain.
HUNG_UPLOADS = COUNT_BUILT + """
vantorel.client.input.UPLOAD_TIMEOUT_SECONDS = 6.0
"""


# The runner's stop lets the hung uploads of all its tasks drain side by
# side, not one task after another: four such tasks still end well within a
# container's grace.
@pytest.mark.parametrize("tasks", [1, 4])
def test_sigterm_does_not_wait_for_a_hung_upload(platform_server, platform_client_kwargs,
                                                 platform_token, no_child_left, tasks):
    task_ids = [f"t{i}" for i in range(1, tasks + 1)]
    release = threading.Event()
    platform_server.hold_annotations(release)
    try:
        with LiveStream(rate=10) as stream:
            platform_server.enqueue("runner-1", *(request_item(stream.url, platform_token,
                                                               task_id=t) for t in task_ids))
            # A model that takes its time leaves the probes of later tasks
            # the processor time they need.
            child = serve_tasks(platform_client_kwargs, model_seconds=0.1,
                                before_start=HUNG_UPLOADS)
            with ending(child):
                # Every task has an upload that the platform holds.
                platform_server.wait_for(
                    lambda: {a.task_id for a in platform_server.annotations()} >= set(task_ids),
                    60)
                ffmpegs = ffmpeg_children(child)
                assert len(ffmpegs) == tasks
                started = time.monotonic()
                out, err = signal_and_wait(child, signal.SIGTERM, 40)
                took = time.monotonic() - started
    finally:
        release.set()
    assert child.returncode == 0, err
    assert took < 15
    assert all(ended(ffmpeg) for ffmpeg in ffmpegs)
    # Every annotation built is in its task's metrics: uploaded, failed (the
    # held batch given up) or dropped (counted among the failed).
    built, uploaded, failed = built_and_counted(out, platform_server, task_ids)
    assert built == {t: uploaded[t] + failed[t] for t in task_ids} and all(built.values())


# Uploads take 300 ms and a stop drains them for 2 s. Once t2 runs, t1's
# model takes 5 s over one frame, and the test sends SIGTERM as that call
# begins.
LONG_MODEL_CALL_IN_T1 = COUNT_BUILT + """
import datetime, pathlib
from vantorel_protocol import auto_annotation_task
auto_annotation_task._STOP_UPLOAD_DRAIN_TIMEOUT = datetime.timedelta(seconds=2)
upload_annotations = vantorel.client.input.Inputs.upload_annotations
def slow_upload(self, *args, **kwargs):
    threading.Event().wait(0.3)
    return upload_annotations(self, *args, **kwargs)
vantorel.client.input.Inputs.upload_annotations = slow_upload
marker = pathlib.Path({marker!r})
predict_frame = AutoAnnotationTask._predict_frame
frames = collections.Counter()
def long_call_in_t1(self, frame):
    frames[self.task_id] += 1
    if self.task_id == "t1" and frames["t2"] >= 3 and not marker.exists():
        marker.touch()
        threading.Event().wait(5)
    return predict_frame(self, frame)
AutoAnnotationTask._predict_frame = long_call_in_t1
"""


# A model call that outlasts the upload drain is no reason to give up the
# uploads: neither those of its own frame nor those of the other tasks.
def test_sigterm_during_a_long_model_call_loses_no_annotation(
        platform_server, platform_client_kwargs, platform_token, no_child_left, tmp_path):
    task_ids = ["t1", "t2"]
    marker = tmp_path / "long-call"
    with LiveStream(rate=10) as stream:
        platform_server.enqueue("runner-1", *(request_item(stream.url, platform_token,
                                                           task_id=t) for t in task_ids))
        child = serve_tasks(platform_client_kwargs, model_seconds=0.1,
                            before_start=LONG_MODEL_CALL_IN_T1.format(marker=str(marker)))
        with ending(child):
            wait_until(marker.exists, 60)
            started = time.monotonic()
            out, err = signal_and_wait(child, signal.SIGTERM, 40)
            took = time.monotonic() - started
    assert child.returncode == 0, err
    built, uploaded, failed = built_and_counted(out, platform_server, task_ids)
    assert (built, failed) == (uploaded, {"t1": 0, "t2": 0}) and all(built.values())
    # The rest of the model call, then at most one drain.
    assert took < 5 + 2 + 1.5


def test_a_stopping_runner_starts_no_task(platform_server, platform_client_kwargs, platform_token,
                                          short_video, monkeypatch):
    constructed = []
    monkeypatch.setattr(base_runner, "AutoAnnotationTask",
                        lambda *args, **kwargs: constructed.append(args))

    class StopFirst:
        """The task table's lock, which the poll thread gets only after a stop
        has swept the table (as when the stop wins the race for the lock)."""

        def __init__(self, runner):
            self.runner, self.lock, self.poll_takes = runner, threading.Lock(), 0

        def acquire(self):
            if threading.current_thread().name == "test-runner":
                # The listing of tasks for the call's start message takes no
                # lock while the table is empty: the first take is the one that
                # would start the task.
                self.poll_takes += 1
                if self.poll_takes == 1:
                    self.runner.is_stop = True
            return self.lock.acquire()

        def release(self):
            self.lock.release()

    class StoppingRunner(TaskRunner):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.auto_annotation_tasks_lock = StopFirst(self)

    platform_server.enqueue("runner-1", request_item(short_video, platform_token))
    with serving(platform_client_kwargs, StoppingRunner) as runner:
        wait_until(lambda: runner.is_stop)
    assert runner.auto_annotation_tasks_lock.poll_takes == 1
    assert constructed == [] and runner.auto_annotation_tasks == {}


# A task's model hook forks a child on the task's first frame, which leaves
# by sys.exit or by an exception: the child ends with its status (1, with
# the traceback printed, for the exception) and takes nothing of the task's,
# so the parent reads, predicts and uploads every frame once and completes.
FORK_IN_TASK = """
import os, select, sys
from task_fixtures import TaskRunner

class Runner(TaskRunner):
    forked = False

    def runner_item_predict(self, request):
        if request.post_model_outputs_request.inputs[0].data.image.base64 and not self.forked:
            self.forked = True
            pid = os.fork()
            if pid == 0:
                {leave}
            ready = select.select([os.pidfd_open(pid)], [], [], 10)[0]
            status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) if ready else "hung"
            print("child", status, flush=True)
        return super().runner_item_predict(request)

runner = Runner("runner-1", "nodepool-1", "cluster-1", user_id="u", base_url={base_url!r},
                pat={pat!r}, num_parallel_polls=1)
runner.start()
"""


@pytest.mark.parametrize("leave, status", [
    ("sys.exit(3)", "3"), ("raise LookupError('from the child')", "1")])
def test_a_child_forked_in_a_task_model_hook_takes_nothing_of_the_task(
        platform_server, platform_client_kwargs, platform_token, short_video, no_child_left,
        leave, status):
    platform_server.enqueue("runner-1", request_item(short_video, platform_token))
    child = start_child(FORK_IN_TASK.format(leave=leave, **platform_client_kwargs),
                        env=child_env(VANTOREL_CONTROL_CHANNEL_ENABLE="false"))
    with ending(child):
        platform_server.wait_for(lambda: "task-completed" in notices(platform_server), 30)
        out, err = signal_and_wait(child, signal.SIGTERM, 30)
    assert out.splitlines() == [f"child {status}"], err
    assert ("LookupError: from the child" in err) == (status == "1"), err
    assert notices(platform_server) == ["task-active", "task-completed"]
    assert len(predictions(platform_server)) == 5
