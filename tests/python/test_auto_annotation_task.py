"""AutoAnnotationTask: construction and its validation, start with real
ffprobe and ffmpeg children on generated videos, the worker's run to its end,
and stopping, against the local platform server."""
import contextlib
import datetime
import logging
import threading
import time

import pytest

from media import LiveStream
from thread_errors import thread_errors

from task_fixtures import (
    TASK_ID, StubRunner, failed_answer, make_task, long_video, notices, predictions, region_answer,
    request_item, short_video, windowed_concept,
)
from vantorel_grpc.grpc.api import resources_pb2
from vantorel_protocol import auto_annotation_task as aat
from vantorel_protocol.utils.thread_pool_executor_limited_deque import QueueFullBehavior
from waiting import wait_until

__all__ = ["make_task", "short_video", "long_video"]  # fixtures used here


def wait_done(task, timeout=30.0):
    assert task._done.wait(timeout), "task did not end"


# ------------------------------------------------------------ construction

def _no_worker(item):
    del item.auto_annotation_request.task.worker.workers[:]


def _set(path, value):
    def mutate(item):
        *parents, leaf = path.split(".")
        message = item.auto_annotation_request
        for name in parents:
            message = getattr(message, name)
        setattr(message, leaf, value)
    return mutate


def _inputs(count):
    def mutate(item):
        inputs = item.auto_annotation_request.post_model_outputs_request.inputs
        first = inputs[0]
        del inputs[:]
        for _ in range(count):
            inputs.add().CopyFrom(first)
    return mutate


def _no_concepts(item):
    del item.auto_annotation_request.task.concepts[:]


def _both(*mutations):
    def mutate(item):
        for m in mutations:
            m(item)
    return mutate


OTHER_SOURCE = resources_pb2.TaskInputSource.TaskInputSourceType.Value(
    [n for n in resources_pb2.TaskInputSource.TaskInputSourceType.keys() if n != "INPUT"][0])


@pytest.mark.parametrize("item_id, mutate, error, message", [
    ("task-other-9", None, ValueError,
     "Mismatched task ID in auto annotation request. item_id is 'task-other-9', but "
     "request.task.id is 't1'."),
    ("job-t1", None, ValueError, "item_id for auto annotation task must start with 'task-'."),
    (None, _inputs(0), ValueError, "Expected exactly one input for auto-annotation task."),
    (None, _inputs(2), ValueError, "Expected exactly one input for auto-annotation task."),
    (None, lambda item: item.auto_annotation_request.post_model_outputs_request.inputs[0]
     .data.video.ClearField("url"), ValueError, "Input video URL is missing."),
    (None, _no_concepts, ValueError, "At least one task concept must be provided"),
    (None, _both(_set("task.user_id", ""), _set("task.app_id", "")), ValueError,
     "User ID is missing in auto-annotation request."),
    (None, _set("task.app_id", ""), ValueError, "App ID is missing in auto-annotation request."),
    (None, _both(_set("task.input_source.type", OTHER_SOURCE), _set("task.input_source.id", "")),
     NotImplementedError, f"Input source type {OTHER_SOURCE} not supported."),
    (None, _set("task.input_source.id", ""), ValueError,
     "Input ID is missing in auto-annotation request."),
    (None, lambda item: item.auto_annotation_request.task.worker.workers[0].model.model_version
     .ClearField("id"), ValueError, "Model version ID is missing in auto-annotation request."),
    (None, _no_worker, IndexError, None),
])
def test_construction_refuses_a_bad_request(platform_server, item_id, mutate, error, message):
    item = request_item("video.mp4", "token")
    if mutate is not None:
        mutate(item)
    before = set(threading.enumerate())
    with pytest.raises(error) as raised:
        aat.AutoAnnotationTask(item_id or item.id, item.auto_annotation_request,
                               runner=StubRunner(), base_url=platform_server.base_url)
    if message is not None:
        assert str(raised.value) == message
    assert set(threading.enumerate()) == before


def test_a_repeated_client_keyword_fails_construction(platform_server):
    item = request_item("video.mp4", "token")
    with pytest.raises(TypeError):
        aat.AutoAnnotationTask(item.id, item.auto_annotation_request, runner=StubRunner(),
                               base_url=platform_server.base_url, pat="again")


def test_construction_starts_only_the_upload_consumer(make_task):
    before = set(threading.enumerate())
    task = make_task("video.mp4", sample_ms=0)
    (new,) = set(threading.enumerate()) - before
    assert new is task.executor._consumer_thread and new.daemon
    assert (task.item_id, task.task_id, task.video_url, task.input_id, task.model_version_id,
            task.sample_ms) == ("task-t1", "t1", "video.mp4", "input-1", "mv-1", 0)
    assert task.client.logger is task.logger
    assert (task.ffmpeg, task.thread, task.frame_drop_chance_controller) == (None, None, None)
    assert not task.is_done() and not task._is_livestream
    assert task.executor._queue_full_behavior == QueueFullBehavior.BLOCK
    assert task.refresh("task-t1-2", None) is None


def test_a_construction_failing_after_the_executor_leaves_no_thread(platform_server,
                                                                    monkeypatch):
    monkeypatch.setattr(aat, "FRAME_DELAY_STOP", datetime.timedelta(0))
    item = request_item("video.mp4", "token")
    before = set(threading.enumerate())
    with pytest.raises(ValueError, match="interval must be greater than 0"):
        aat.AutoAnnotationTask(item.id, item.auto_annotation_request, runner=StubRunner(),
                               base_url=platform_server.base_url)
    assert set(threading.enumerate()) == before


# ------------------------------------------------------------------- start

def test_start_without_pyav_runs_no_probe(make_task, monkeypatch):
    probes = []
    monkeypatch.setattr(aat.importlib.util, "find_spec", lambda name: None)
    monkeypatch.setattr(aat, "get_video_metadata", lambda *a, **k: probes.append(a))
    task = make_task("video.mp4")
    with pytest.raises(RuntimeError, match="^PyAV library is not installed.$"):
        task.start()
    assert probes == [] and task.ffmpeg is None
    assert not task.executor._consumer_thread.is_alive()


def test_a_failed_probe_leaks_nothing_and_no_log_line_shows_the_secrets(make_task, caplog):
    caplog.set_level(logging.DEBUG)
    task = make_task("http://someone:hunter2@127.0.0.1:9/v.mp4?token=abc123")
    with pytest.raises(RuntimeError, match="ffprobe failed with non-zero exit code"):
        task.start()
    assert task.ffmpeg is None and not task.executor._consumer_thread.is_alive()
    text = caplog.text
    assert "Starting auto-annotation task on video from http://***@127.0.0.1:9/v.mp4?***" in text
    assert "hunter2" not in text and "abc123" not in text and "someone" not in text


def test_the_ffmpeg_command_line(make_task, short_video, monkeypatch, caplog):
    caplog.set_level(logging.DEBUG)
    monkeypatch.setattr(aat, "FFMPEG_INPUT_ARGS", ["-re"])
    monkeypatch.setattr(aat, "FFMPEG_OUTPUT_ARGS", ["-an"])
    task = make_task(short_video, sample_ms=40)
    output = task.start()
    assert output.multi_output_response.status.description == "Auto-annotation task started."
    assert output.multi_output_response.status.code == 10000 and not output.multi_output_response.outputs
    assert task.ffmpeg.args == [
        "ffmpeg", "-loglevel", "warning", "-re", "-i", short_video, "-an", "-map", "0:0",
        "-copyts", "-codec", "mjpeg", "-f", "nut", "-r", "1000/40", "pipe:1"]
    assert "Fixed-size video detected (duration=1.00s)" in caplog.text
    assert task.executor._queue_full_behavior == QueueFullBehavior.BLOCK
    assert not task.thread.daemon
    with pytest.raises(RuntimeError, match="^Auto-annotation task was already started.$"):
        task.start()
    wait_done(task)


def test_a_start_that_failed_can_be_made_again(make_task, short_video, platform_server,
                                               monkeypatch):
    task = make_task(short_video)
    with monkeypatch.context() as patch:
        def failing_probe(*args, **kwargs):
            raise RuntimeError("ffprobe failed with non-zero exit code: 1")

        patch.setattr(aat, "get_video_metadata", failing_probe)
        with pytest.raises(RuntimeError, match="ffprobe failed"):
            task.start()
    output = task.start()
    assert output.multi_output_response.status.description == "Auto-annotation task started."
    wait_done(task)
    assert notices(platform_server) == ["task-active", "task-completed"]
    assert len(predictions(platform_server)) == 5


# ---------------------------------------------------------- a whole video

def test_a_video_is_annotated_frame_by_frame(make_task, short_video, platform_server):
    runner = StubRunner()
    task = make_task(short_video, runner=runner)
    task.start()
    wait_done(task)
    assert task.ffmpeg.returncode == 0
    assert notices(platform_server) == ["task-active", "task-completed"]
    found = predictions(platform_server)
    assert [[f.frame_info.time for f in a.data.frames] for a in found] == [
        [0], [200], [400], [600], [800]]
    for annotation in found:
        assert (annotation.input_id, annotation.task_id,
                annotation.worker.model.model_version.id) == ("input-1", TASK_ID, "mv-1")
        (region,) = annotation.data.frames[0].data.regions
        box = region.region_info.bounding_box
        assert (box.top_row, box.left_col, box.bottom_row, box.right_col) == pytest.approx(
            (0.0, 0.2, 0.7, 1.0))
    # The clean-up posted the final metrics, after every upload.
    metrics = platform_server.metrics()
    assert sum(m.frames_processed for m in metrics) == 5
    assert sum(m.annotations_uploaded for m in metrics) == 7


def test_a_model_failing_every_frame_fails_the_task(make_task, short_video, platform_server):
    task = make_task(short_video, runner=StubRunner(failed_answer))
    task.start()
    wait_done(task)
    assert notices(platform_server)[0] == "task-active"
    assert "predict-failure" in notices(platform_server)
    last = platform_server.annotations()[-1]
    assert dict(last.data.metadata) == {"runner_notice": "task-failed",
                                        "details": "All predictions failed."}
    assert predictions(platform_server) == []


class RaisingOnSecondFrame:
    """Passes on to `inner`, and raises `error` at its second call of `method`."""

    def __init__(self, inner, method, error):
        self.inner, self.method, self.error, self.calls = inner, method, error, 0

    def __getattr__(self, name):
        attribute = getattr(self.inner, name)
        if name != self.method:
            return attribute

        def call(*args, **kwargs):
            self.calls += 1
            if self.calls == 2:
                raise self.error("from the host")
            return attribute(*args, **kwargs)
        return call


# What the host's code raises mid-video fails the task, whatever its type: a
# StopIteration from the frame logger is not the end of the video, and one
# from the model is a failed prediction like any other.
@pytest.mark.parametrize("where", ["runner", "frame_logger"])
@pytest.mark.parametrize("error", [RuntimeError, StopIteration])
def test_the_hosts_error_mid_video_is_no_end_of_it(make_task, short_video, platform_server,
                                                   where, error):
    task = make_task(short_video, runner=StubRunner())
    method = {"runner": "runner_item_predict", "frame_logger": "process"}[where]
    setattr(task, where, RaisingOnSecondFrame(getattr(task, where), method, error))
    task.start()
    wait_done(task)
    found = notices(platform_server)
    assert found[0] == "task-active" and found[-1] == "task-failed", found
    assert "task-completed" not in found


class GivesNoIterator:
    def __iter__(self):
        return None


# A frame source of the host's that gives no iterator fails the task, as
# iter() refuses it.
@pytest.mark.parametrize("frames", [None, GivesNoIterator()], ids=["None", "no iterator"])
def test_frames_that_are_no_iterator_fail_the_task(make_task, short_video, platform_server,
                                                    frames):
    task = make_task(short_video, runner=StubRunner())
    task._read_frames = lambda container: frames
    task.start()
    wait_done(task)
    found = notices(platform_server)
    assert found[0] == "task-active" and found[-1] == "task-failed", found
    assert predictions(platform_server) == []


def test_a_failure_the_shut_upload_queue_cannot_report_ends_the_worker_quietly(
        make_task, short_video, caplog):
    # The interpreter's exit can shut the upload queue under a running task.
    def shut_and_fail(jpeg):
        task.executor.shutdown(wait=False)
        return failed_answer(jpeg)

    task = make_task(short_video, runner=StubRunner(shut_and_fail))
    with thread_errors() as errors:
        task.start()
        wait_done(task)
        task.thread.join(10)
    assert errors == []
    assert f"[{TASK_ID}] Auto-annotation task {TASK_ID} failed." in caplog.messages


def test_a_partly_refused_batch_counts_its_accepted_part(make_task, short_video,
                                                        platform_server):
    platform_server.fail_annotations(
        lambda a: a.data.frames and a.data.frames[0].frame_info.time == 0)
    task = make_task(short_video)
    task.start()
    wait_done(task)
    # The batch of predictions was accepted but for one: that is no failure
    # of every prediction.
    assert notices(platform_server) == ["task-active", "task-completed"]
    metrics = platform_server.metrics()
    assert sum(m.annotations_uploaded for m in metrics) == 6
    assert sum(m.annotations_failed for m in metrics) == 1


def test_a_failed_task_holds_no_ffmpeg_child(make_task, long_video, platform_server):
    def raising(jpeg):
        raise ValueError("model crashed")

    task = make_task(long_video, runner=StubRunner(raising))
    task.start()
    wait_done(task)
    # The child was still writing (the video is longer than a pipe), and the
    # worker's end killed and reaped it.
    assert task.ffmpeg.returncode is not None
    assert dict(platform_server.annotations()[-1].data.metadata) == {
        "runner_notice": "task-failed", "details": "model crashed"}


# ----------------------------------------------------------------- stopping

class UploadGate:
    """Holds every annotation upload of a task until opened."""

    def __init__(self, task):
        self.opened = threading.Event()
        self.entered = threading.Event()
        upload = task.client.upload_annotations

        def gated(annotations, show_log=False):
            self.entered.set()
            self.opened.wait(30)
            return upload(annotations, show_log=show_log)

        task.client.upload_annotations = gated


@pytest.fixture
def small_batches(monkeypatch):
    monkeypatch.setattr(aat, "ANNOTATIONS_UPLOAD_BATCH_SIZE", 1)


def test_stop_with_waiting_uploads_everything_queued(make_task, short_video, platform_server,
                                                     small_batches):
    task = make_task(short_video)
    gate = UploadGate(task)
    task.start()
    assert gate.entered.wait(10)
    # "task-active" is in flight; the worker queues one batch per frame.
    wait_until(lambda: task.executor.get_pending_queue_size() == 5)
    stopper = threading.Thread(target=task.stop, args=(True,))
    stopper.start()
    assert task._stop.wait(10)
    gate.opened.set()
    stopper.join(30)
    assert not stopper.is_alive() and task.is_done()
    assert len(predictions(platform_server)) == 5
    assert "task-completed" not in notices(platform_server)
    assert sum(m.annotations_uploaded for m in platform_server.metrics()) == 6


def test_stop_without_waiting_returns_at_once(make_task, long_video, platform_server,
                                              small_batches, caplog):
    caplog.set_level(logging.WARNING)
    task = make_task(long_video)
    gate = UploadGate(task)
    task.start()
    assert gate.entered.wait(10)
    wait_until(lambda: task.executor.get_pending_queue_size() >= 3)
    started = time.monotonic()
    task.stop(wait=False)
    assert time.monotonic() - started < 1.0
    assert "annotations due to stop signal" in caplog.text
    gate.opened.set()
    wait_done(task)
    assert task.ffmpeg.returncode is not None


class PausingModel:
    """The answer of a StubRunner that holds its `at`-th frame until
    released: the test stops the task while that frame is being predicted."""

    def __init__(self, at):
        self.at, self.seen = at, 0
        self.reached, self.released = threading.Event(), threading.Event()

    def __call__(self, jpeg):
        self.seen += 1
        if self.seen == self.at:
            self.reached.set()
            assert self.released.wait(30)
        return region_answer(jpeg)


def _stop_at_once(case):
    task = case.build()
    task.start()
    task.stop(wait=True)


def _stop_waiting_while_the_batcher_holds_predictions(case):
    case.monkeypatch.setattr(aat, "ANNOTATIONS_UPLOAD_BATCH_INTERVAL",
                             datetime.timedelta(hours=1))
    model = PausingModel(at=150)
    task = case.build(model)
    task.start()
    assert model.reached.wait(30)
    stopper = threading.Thread(target=task.stop, args=(True,))
    stopper.start()
    assert task._stop.wait(10)
    model.released.set()
    stopper.join(30)
    assert not stopper.is_alive()


def _stop_without_waiting_mid_frame(case):
    case.monkeypatch.setattr(aat, "ANNOTATIONS_UPLOAD_BATCH_SIZE", 1)
    model = PausingModel(at=20)
    task = case.build(model)
    task.start()
    assert model.reached.wait(30)
    task.stop(wait=False)
    model.released.set()


def _stop_for_lag(case):
    case.monkeypatch.setattr(aat, "ANNOTATIONS_UPLOAD_BATCH_INTERVAL",
                             datetime.timedelta(hours=1))
    case.monkeypatch.setattr(aat, "FRAME_DELAY_SKIP", datetime.timedelta(seconds=60))
    pace = threading.Event()  # never set: its waits stand for slow work

    def slow_model(jpeg):
        pace.wait(0.1)
        return region_answer(jpeg)

    stream = case.enter(LiveStream(rate=20))
    task = case.build(slow_model, url=stream.url)
    # Set once the task is made: its watchdog keeps the default interval.
    case.monkeypatch.setattr(aat, "FRAME_DELAY_STOP", datetime.timedelta(seconds=0.5))
    task.start()
    return "stopping auto-annotation task t1 due to excessive delay of"


def _stop_by_the_watchdog(case):
    # The watchdog's interval is FRAME_DELAY_STOP when the task is made.
    case.monkeypatch.setattr(aat, "FRAME_DELAY_STOP", datetime.timedelta(seconds=0.3))
    task = case.build()
    case.gate = UploadGate(task)
    task.start()
    return "stopping auto-annotation task due to not uploading a batch for 0:00:00.300000"


def _stop_waiting_on_a_hung_upload(case):
    task = case.build()
    case.gate = UploadGate(task)
    task.start()
    assert case.gate.entered.wait(10)
    stopper = threading.Thread(target=task.stop, args=(True,))
    started = time.monotonic()
    stopper.start()
    stopper.join(10)
    assert not stopper.is_alive(), "the stop waited for the hung upload"
    assert time.monotonic() - started < 10


class StopCase:
    """The task that a stop case builds, with every annotation it makes
    counted in `built` and the time of every frame predicted in
    `frame_times`, and the upload gate the case may put on it."""

    def __init__(self, make_task, url, monkeypatch, exits):
        self.make_task, self.url, self.monkeypatch, self.exits = make_task, url, monkeypatch, exits
        self.task = self.gate = self.runner = None
        self.built, self.frame_times = [], []

    def build(self, answer=region_answer, url=None):
        self.runner = StubRunner(answer)
        self.task = self.make_task(url or self.url, runner=self.runner)
        make = self.task._make_annotations

        def counted(frame_time, *args, **kwargs):
            made = make(frame_time, *args, **kwargs)
            self.built.extend(made)
            if any("runner_notice" not in a.data.metadata for a in made):
                self.frame_times.append(frame_time)
            return made

        self.task._make_annotations = counted
        return self.task

    def enter(self, context):
        return self.exits.enter_context(context)


@pytest.mark.parametrize("stop", [
    _stop_at_once,
    _stop_waiting_while_the_batcher_holds_predictions,
    _stop_without_waiting_mid_frame,
    _stop_for_lag,
    _stop_by_the_watchdog,
    _stop_waiting_on_a_hung_upload,
])
def test_a_stop_loses_nothing_and_is_no_failure(make_task, long_video, platform_server,
                                                monkeypatch, caplog, stop):
    caplog.set_level(logging.DEBUG)
    monkeypatch.setattr(aat, "_STOP_UPLOAD_DRAIN_TIMEOUT", datetime.timedelta(seconds=0.5))
    thread_errors = []
    monkeypatch.setattr(threading, "excepthook", thread_errors.append)
    with contextlib.ExitStack() as exits:
        case = StopCase(make_task, long_video, monkeypatch, exits)
        try:
            stop_line = stop(case)
            wait_done(case.task)
            # Every annotation built is in the final metrics: uploaded (and
            # on the platform), failed, or dropped (sent among the failed).
            metrics = platform_server.metrics()
            uploaded = sum(m.annotations_uploaded for m in metrics)
            assert len(case.built) == uploaded + sum(m.annotations_failed for m in metrics)
            assert len(platform_server.annotations()) == uploaded
            # A frame counts as processed once the model has it, not before.
            assert sum(m.frames_processed for m in metrics) == case.runner.frames
            ends = [m.end_frame_time.value for m in metrics if m.HasField("end_frame_time")]
            assert max(ends, default=None) == (
                int(max(case.frame_times).total_seconds() * 1000) if case.frame_times else None)
        finally:
            if case.gate is not None:
                case.gate.opened.set()
                case.task.executor.wait_until_idle()
    assert not {"task-failed", "task-completed"} & set(notices(platform_server))
    errors = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert [e for e in errors if stop_line is None or stop_line not in e] == []
    assert thread_errors == []


# --------------------------------------------------------------- livestream

def test_a_livestream_behind_real_time_drops_and_skips_frames(make_task, platform_server,
                                                             small_batches, monkeypatch, caplog):
    monkeypatch.setattr(aat, "FRAME_DELAY_SKIP", datetime.timedelta(seconds=0.3))
    monkeypatch.setattr(aat, "FRAME_DROP_CHANCE_UPDATE_INTERVAL",
                        datetime.timedelta(seconds=0.05))
    monkeypatch.setattr(aat, "METRICS_UPLOAD_INTERVAL", datetime.timedelta(seconds=0.2))
    monkeypatch.setattr(aat, "ANNOTATIONS_UPLOAD_QUEUE_SIZE", 10)
    pace = threading.Event()  # never set: its waits stand for slow work

    def slow_model(jpeg):
        pace.wait(0.15)
        return region_answer(jpeg)

    with LiveStream(rate=10, realtime=True) as stream:
        task = make_task(stream.url, runner=StubRunner(slow_model))
        upload = task.client.upload_annotations

        def slow_upload(annotations, show_log=False):
            pace.wait(0.3)
            return upload(annotations, show_log=show_log)

        task.client.upload_annotations = slow_upload
        task.start()
        assert task._is_livestream
        assert task.executor._queue_full_behavior == QueueFullBehavior.DROP
        # The notice waits in the upload queue like any batch, and the full
        # queue may drop it: what the task sent and counted is checked. ffmpeg
        # first probes seconds of the paced stream, longer on a busy machine.
        wait_until(lambda: "sending notice 'skipping-frames'" in caplog.text, 90)
        platform_server.wait_for(
            lambda: sum(m.frames_skipped for m in platform_server.metrics()), 30)
        platform_server.wait_for(
            lambda: sum(m.frames_dropped for m in platform_server.metrics()), 30)
        assert max(m.current_frame_drop_chance for m in platform_server.metrics()) > 0
        started = time.monotonic()
        task.stop(wait=False)
        assert time.monotonic() - started < 1.0
        wait_done(task)
    assert task.ffmpeg.returncode is not None
    assert "task-completed" not in notices(platform_server)


# --------------------------------------------------------------- activation

def test_stop_with_waiting_ends_the_activation_wait(make_task, short_video, platform_server,
                                                    monkeypatch):
    monkeypatch.setattr(aat, "TIME_OF_DAY_INACTIVE_WAIT_INTERVAL",
                        datetime.timedelta(seconds=0.05))
    task = make_task(short_video, concepts=[windowed_concept(5, 10)])
    task.start()
    platform_server.wait_for(lambda: notices(platform_server).count("task-inactive") >= 2)
    details = platform_server.annotations()[0].data.metadata["details"]
    assert details.startswith("Task is inactive due to time_of_day_range. The task is scheduled "
                              "to start at the next active time of day: ")
    started = time.monotonic()
    task.stop(wait=True)
    assert time.monotonic() - started < 2.0
    assert task.is_done() and task.ffmpeg.returncode is not None
    assert set(notices(platform_server)) == {"task-inactive"}


def test_an_activation_too_far_ahead_ends_the_task_quietly(make_task, short_video,
                                                          platform_server, monkeypatch):
    monkeypatch.setattr(aat, "TIME_OF_DAY_INACTIVE_MAX_WAIT", datetime.timedelta(seconds=60))
    task = make_task(short_video, concepts=[windowed_concept(5, 10)])
    task.start()
    wait_done(task)
    # Nobody read the child's output; the worker's end killed and reaped it.
    assert task.ffmpeg.returncode is not None
    assert notices(platform_server) == []


def test_the_window_closing_mid_frame_makes_task_inactive_the_last_notice(
        make_task, long_video, platform_server, monkeypatch):
    from concept_messages import tod, window
    from vantorel_platform import builders
    from vantorel_protocol.utils.auto_annotation_task import concept_filter

    clock = {"now": tod(12)}
    monkeypatch.setattr(concept_filter, "_now_tod", lambda: clock["now"])
    monkeypatch.setattr(aat, "TIME_OF_DAY_REFRESH_INTERVAL", datetime.timedelta(seconds=0.05))
    concept = builders.task_concept("concept-1")
    concept.auto_annotation_config.time_of_day_range.CopyFrom(window((8, 0, 0), (17, 0, 0)))
    pace = threading.Event()  # never set: its waits stand for a 50 ms model

    def model(jpeg):
        if runner.frames == 5:
            # The window closes while this frame is predicted; the answer
            # comes once the refresher's notice is out and its stop begun.
            clock["now"] = tod(18)
            wait_until(task._stop.is_set, 30)
        else:
            pace.wait(0.05)
        return region_answer(jpeg)

    runner = StubRunner(model)
    task = make_task(long_video, runner=runner, concepts=[concept])
    task.start()
    wait_done(task)
    kinds = [a.data.metadata["runner_notice"] if "runner_notice" in a.data.metadata
             else "prediction" for a in platform_server.annotations()]
    assert kinds == ["task-active"] + ["prediction"] * 4 + ["task-inactive"]


# -------------------------------------------------------------------- exit

# The worker is not a daemon: a host whose main thread ends while its task
# runs lives on until the video ends, the uploads made meanwhile still go out,
# and no ffmpeg child is left. That holds also once the upload pool has
# started its worker, which the interpreter's exit then shuts down.
@pytest.mark.parametrize("ending", ["return", "return after an upload", "SIGTERM handler exits"])
def test_a_task_outlives_the_main_thread_to_the_end_of_its_video(
        tmp_path, platform_server, platform_token, ending):
    import psutil

    from childproc import run_child
    from media import make_video

    video = make_video(tmp_path / "video.mp4", [(160, 120)], duration=4.0, rate=25)
    pid_file = tmp_path / "pid"
    script = f"""
    import os, signal, sys, threading
    from task_fixtures import StubRunner, region_answer, request_item
    from vantorel_protocol.auto_annotation_task import AutoAnnotationTask
    pace = threading.Event()  # never set: its waits stand for a 20 ms model
    predicted = threading.Event()

    def model(jpeg):
        pace.wait(0.02)
        if runner.frames == 3:
            predicted.set()
        return region_answer(jpeg)

    runner = StubRunner(model)
    item = request_item({str(video)!r}, {platform_token!r})
    task = AutoAnnotationTask(item.id, item.auto_annotation_request, runner=runner,
                              base_url={platform_server.base_url!r})
    task.start()
    if {ending == "return after an upload"}:
        # "task-active" has been uploaded: the upload pool has its worker.
        assert predicted.wait(30) and task.executor.wait_until_idle(timeout=30)
    with open({str(pid_file)!r}, "w") as f:
        f.write(str(task.ffmpeg.pid))
    if {ending == "SIGTERM handler exits"}:
        signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
        os.kill(os.getpid(), signal.SIGTERM)
    """
    result = run_child(script, timeout=60)
    assert result.returncode == 0, result.stderr
    assert "Traceback" not in result.stderr
    assert len(predictions(platform_server)) == 100
    assert notices(platform_server)[-1] == "task-completed"
    pid = int(pid_file.read_text())
    assert not psutil.pid_exists(pid) or psutil.Process(pid).status() == psutil.STATUS_ZOMBIE


def test_a_livestream_too_far_behind_stops_itself(make_task, platform_server, monkeypatch,
                                                  caplog):
    caplog.set_level(logging.ERROR)
    monkeypatch.setattr(aat, "FRAME_DELAY_SKIP", datetime.timedelta(seconds=60))
    pace = threading.Event()  # never set: its waits stand for slow work

    def slow_model(jpeg):
        pace.wait(0.1)
        return region_answer(jpeg)

    # Served as fast as it is read: the slow model alone makes the lag grow,
    # 0.1 s per frame of a 20 frames/s stream.
    with LiveStream(rate=20) as stream:
        task = make_task(stream.url, runner=StubRunner(slow_model))
        monkeypatch.setattr(aat, "FRAME_DELAY_STOP", datetime.timedelta(seconds=0.5))
        task.start()
        wait_done(task)
    assert task._stop.is_set() and task.ffmpeg.returncode is not None
    assert "stopping auto-annotation task t1 due to excessive delay of 0:00:00.5" in caplog.text
    assert "task-completed" not in notices(platform_server)
