"""AutoAnnotationTask: prediction requests, annotations, notices and the
batched upload, on a task whose fields the tests set themselves."""
import contextlib
import logging
import threading
from datetime import timedelta

import pytest

from vantorel.client.input import Inputs
from vantorel_grpc.grpc.api import resources_pb2, service_pb2
from vantorel_grpc.grpc.api.status import status_code_pb2, status_pb2
from vantorel_protocol import auto_annotation_task as aat
from vantorel_protocol.auto_annotation_task import AutoAnnotationTask
from vantorel_protocol.utils import thread_pool_executor_limited_deque as tpe
from vantorel_protocol.utils.auto_annotation_task.frame_drop_chance import (
    FrameDropChanceController,
)
from vantorel_protocol.utils.auto_annotation_task.logger import Logger
from vantorel_protocol.utils.auto_annotation_task.metrics import MetricsCollector
from vantorel_protocol.utils.batcher import Batcher
from vantorel_protocol.utils.thread_pool_executor_limited_deque import (
    QueueFullBehavior,
    ThreadPoolExecutorLimitedDeque,
)
from vantorel_protocol.utils.watchdog import Watchdog

WAIT = 10.0  # upper bound of every wait in these tests
LOGGER_NAME = "vantorel.test.task_upload"


@pytest.fixture(autouse=True)
def short_waits(monkeypatch):
    monkeypatch.setattr(tpe, "_condition_wait_timeout_seconds", 0.05)


class Collector:
    """Records every call made on the metrics collector, and hands it on to
    `inner` (a real MetricsCollector) when one is given."""

    def __init__(self, inner=None):
        self.calls = []
        self.inner = inner
        self._cond = threading.Condition()

    def _record(self, kind, method, *args):
        if self.inner is not None:
            getattr(self.inner, method)(*args)
        with self._cond:
            self.calls.append((kind, *args))
            self._cond.notify_all()

    def record_annotations_uploaded(self, count, latency):
        self._record("uploaded", "record_annotations_uploaded", count, latency)

    def record_annotations_failed(self, count, latency):
        self._record("failed", "record_annotations_failed", count, latency)

    def record_batch_dropped(self, count):
        self._record("dropped", "record_batch_dropped", count)

    def update_frame_drop_chance(self, chance):
        self._record("chance", "update_frame_drop_chance", chance)

    def counts(self, kind=None):
        return [c[:2] for c in self.calls if kind is None or c[0] == kind]

    def wait_for(self, predicate):
        with self._cond:
            assert self._cond.wait_for(lambda: predicate(self), WAIT), self.calls


class Client:
    """Stands in for the input client: records batches; `gate` holds each
    upload until set; `answer(batch)` gives the failed list or raises."""

    def __init__(self, answer=lambda batch: []):
        self.batches = []
        self.answer = answer
        self.gate = None
        self.entered = threading.Semaphore(0)

    def upload_annotations(self, annotations, show_log=False):
        self.entered.release()
        if self.gate is not None:
            assert self.gate.wait(WAIT)
        self.batches.append(list(annotations))
        return self.answer(annotations)


class Resets:
    def __init__(self):
        self.count = 0
        self.interval = timedelta(seconds=300)

    def reset(self):
        self.count += 1


class Runner:
    def __init__(self, answer=None):
        self.requests = []
        self.answer = answer if answer is not None else resources_pb2.RunnerItemOutput()

    def runner_item_predict(self, request):
        self.requests.append(request)
        return self.answer


@pytest.fixture
def make_task():
    """Builds a task with the fields its upload side reads, without running
    the constructor; shuts the executors down afterwards."""
    made = []

    def build(client=None, queue_size=500, policy=QueueFullBehavior.BLOCK, watchdog=None,
              livestream=False):
        task = object.__new__(AutoAnnotationTask)
        task.item_id = "task-abcdef123"
        task.task_id = "abcdef123"
        task.logger = Logger(logging.getLogger(LOGGER_NAME), task_id=task.task_id)
        task.runner = Runner()
        task.client = client if client is not None else Client()
        task.input_id = "input-1"
        task.model_version_id = "mv-1"
        task.executor = ThreadPoolExecutorLimitedDeque(
            max_workers=1, max_queue_size=queue_size,
            block_callback=task._on_upload_queue_full_block,
            drop_callback=task._on_upload_queue_full_drop)
        task.executor._queue_full_behavior = policy
        task.metrics_collector = Collector()
        task.frame_drop_chance_controller = (
            FrameDropChanceController(task.executor, update_interval=timedelta(0))
            if livestream else None)
        task.watchdog = watchdog if watchdog is not None else Resets()
        task._stop = threading.Event()
        task._at_least_one_prediction_uploaded = threading.Event()
        task._batcher_lock = threading.RLock()
        task._upload_in_flight = aat._UploadInFlight()
        task.stopped = []
        task.stop = lambda wait, **kw: task.stopped.append(wait)
        made.append(task)
        return task

    yield build
    for task in made:
        if task.client.__class__ is Client and task.client.gate is not None:
            task.client.gate.set()
        task.executor.shutdown(wait=True)


@contextlib.contextmanager
def log_records(level=logging.DEBUG):
    """The records of the task logger, as they are emitted."""
    seen = threading.Condition()

    class Records(list):
        def wait_for(self, predicate):
            _wait(seen, lambda: predicate([r.getMessage() for r in self]))

    records = Records()

    class Handler(logging.Handler):
        def emit(self, record):
            with seen:
                records.append(record)
                seen.notify_all()

    logger = logging.getLogger(LOGGER_NAME)
    handler = Handler(level)
    saved = logger.level
    logger.addHandler(handler)
    logger.setLevel(level)
    try:
        yield records
    finally:
        logger.removeHandler(handler)
        logger.setLevel(saved)


def _wait(cond, predicate):
    with cond:
        assert cond.wait_for(predicate, WAIT)


def messages(records):
    return [r.getMessage() for r in records]


def prediction(concept="cat", regions=()):
    data = resources_pb2.Data(concepts=[resources_pb2.Concept(id=concept, value=0.9)])
    for box in regions:
        region = data.regions.add()
        if box is not None:
            region.region_info.bounding_box.CopyFrom(resources_pb2.BoundingBox(
                top_row=box[0], left_col=box[1], bottom_row=box[2], right_col=box[3]))
        region.data.concepts.add(id=f"{concept}-in-region")
    return data


def notice_of(annotation):
    fields = annotation.data.metadata.fields
    return fields["runner_notice"].string_value if "runner_notice" in fields else None


def flat(batches):
    return [a for batch in batches for a in batch]


# ------------------------------------------------------------------ prediction


def test_predict_frame_sends_one_image_input_and_returns_the_answer(make_task):
    task = make_task()
    answer = resources_pb2.RunnerItemOutput(multi_output_response=service_pb2.MultiOutputResponse(
        status=status_pb2.Status(code=status_code_pb2.SUCCESS)))
    task.runner = Runner(answer)
    jpeg = b"\xff\xd8\x00jpeg bytes\xff\xd9"

    assert task._predict_frame(jpeg) is answer

    (request,) = task.runner.requests
    expected = resources_pb2.RunnerItem(
        post_model_outputs_request=resources_pb2.PostModelOutputsRequest(inputs=[
            resources_pb2.Input(data=resources_pb2.Data(image=resources_pb2.Image(base64=jpeg)))
        ]))
    assert request == expected
    assert [f.name for f, _ in request.ListFields()] == ["post_model_outputs_request"]

    # The hook is looked up at every call.
    replaced = Runner(answer)
    task.runner = replaced
    task._predict_frame(b"x")
    assert len(replaced.requests) == 1


def test_predict_frame_lets_the_hooks_error_through(make_task):
    task = make_task()

    def fail(request):
        raise ValueError("model broke")

    task.runner.runner_item_predict = fail
    with pytest.raises(ValueError, match="model broke"):
        task._predict_frame(b"x")


# ----------------------------------------------------------------- annotations


@pytest.mark.parametrize("frame_time, ms", [
    (timedelta(seconds=1.9996), 1999),
    (timedelta(0), 0),
    (timedelta(microseconds=999), 0),
    (timedelta(hours=2, milliseconds=5), 7_200_005),
])
def test_frame_time_is_whole_milliseconds_rounded_down(make_task, frame_time, ms):
    (annotation,) = make_task()._make_annotations(frame_time, prediction())
    (frame,) = annotation.data.frames
    assert frame.HasField("frame_info") and frame.frame_info.time == ms


def test_each_annotation_carries_the_tasks_ids_and_success(make_task):
    task = make_task()
    annotations = (task._make_annotations(timedelta(seconds=1), prediction(regions=[None] * 2))
                   + task._make_annotations(None, metadata={"runner_notice": "task-active"}))
    assert len(annotations) == 3
    for annotation in annotations:
        assert sorted(f.name for f, _ in annotation.ListFields()) == [
            "data", "input_id", "status", "task_id", "worker"]
        assert annotation.input_id == "input-1" and annotation.task_id == "abcdef123"
        assert annotation.status.code == status_code_pb2.ANNOTATION_SUCCESS
        assert annotation.worker == resources_pb2.Worker(model=resources_pb2.Model(
            model_version=resources_pb2.ModelVersion(id="mv-1")))


def test_one_annotation_per_region_without_the_frames_own_concepts(make_task, caplog):
    task = make_task()
    data = prediction(regions=[(0.1, 0.1, 0.5, 0.5), None, (-0.05, 0.2, 0.7, 1.3)])

    annotations = task._make_annotations(timedelta(seconds=2), data)

    assert len(annotations) == 3
    for annotation, region in zip(annotations, data.regions):
        assert not annotation.data.HasField("metadata")
        (frame,) = annotation.data.frames
        assert frame.data == resources_pb2.Data(regions=[region])
    # The caller's boxes were clamped in place, before the copies.
    assert data.regions[2].region_info.bounding_box == resources_pb2.BoundingBox(
        top_row=0.0, left_col=0.2, bottom_row=0.7, right_col=1.0)
    assert not data.regions[1].region_info.HasField("bounding_box")
    assert annotations[2].data.frames[0].data.regions[0].region_info.bounding_box.right_col == 1.0


def test_output_without_regions_is_one_annotation_with_the_whole_data(make_task):
    data = prediction()
    (annotation,) = make_task()._make_annotations(timedelta(seconds=1), data)
    assert annotation.data.frames[0].data == data


@pytest.mark.parametrize("frame_time, frames", [(timedelta(milliseconds=40), 1), (None, 0)])
def test_notice_annotation(make_task, frame_time, frames):
    metadata = {"runner_notice": "task-failed", "details": "All predictions failed."}
    (annotation,) = make_task()._make_annotations(frame_time, metadata=metadata)
    assert dict(annotation.data.metadata) == metadata
    assert len(annotation.data.frames) == frames
    for frame in annotation.data.frames:
        assert frame.frame_info.time == 40 and not frame.HasField("data")


@pytest.mark.parametrize("box, clamped, warning", [
    ((-0.05, 0.2, 0.7, 1.3), (0.0, 0.2, 0.7, 1.0),
     "clamping bounding box top row value -0.05 to 0.0, right column value 1.3 to 1.0"),
    ((0.0, 0.25, 1.0, 0.5), (0.0, 0.25, 1.0, 0.5), None),
    ((float("nan"), float("-inf"), 2.0, 1e-20),
     (1.0, 0.0, 1.0, 1e-20),
     "clamping bounding box top row value nan to 1.0, left column value -inf to 0.0, "
     "bottom row value 2.0 to 1.0"),
    ((0.5, -1e-05, 0.5, 0.5), (0.5, 0.0, 0.5, 0.5),
     "clamping bounding box left column value -1e-05 to 0.0"),
])
def test_clamp_bounding_box(make_task, box, clamped, warning):
    task = make_task()
    bbox = resources_pb2.BoundingBox(top_row=box[0], left_col=box[1], bottom_row=box[2],
                                     right_col=box[3])
    with log_records() as records:
        task._clamp_bounding_box(timedelta(seconds=1.5), bbox)
    assert (bbox.top_row, bbox.left_col, bbox.bottom_row, bbox.right_col) == clamped
    warnings = [r for r in records if r.levelno == logging.WARNING]
    if warning is None:
        assert warnings == []
    else:
        assert messages(warnings) == [f"[abcdef 0:00:01.500000] {warning}"]


# --------------------------------------------------------------------- notices


def test_send_notice_adds_unless_it_repeats_the_last_pending_notice(make_task):
    task = make_task()
    batcher = Batcher(batch_size=128, max_interval=timedelta(hours=1))
    t1, t2 = timedelta(seconds=1), timedelta(seconds=2)
    batcher.get()  # starts the flush clock: nothing is due for an hour

    with log_records() as records:
        task._send_notice(t1, "skipping-frames", batcher)
        task._send_notice(t2, "skipping-frames", batcher)  # repeats: not added, not logged
    assert [notice_of(a) for a in batcher.current_batch] == ["skipping-frames"]
    assert batcher.current_batch[0].data.frames[0].frame_info.time == 1000
    assert messages(records) == ["[abcdef 0:00:01] sending notice 'skipping-frames'"]

    task._send_notice(t2, "empty-frames", batcher)  # a different notice
    batcher.add(task._make_annotations(t2, prediction()))
    task._send_notice(t2, "empty-frames", batcher)  # last pending is a prediction
    assert [notice_of(a) for a in batcher.current_batch] == [
        "skipping-frames", "empty-frames", None, "empty-frames"]
    assert task.client.batches == []  # nothing was due


def test_forced_notices_repeat_and_flush_everything_pending(make_task):
    task = make_task()
    batcher = Batcher(batch_size=128, max_interval=timedelta(hours=1))
    for second in range(300):
        batcher.add(task._make_annotations(timedelta(seconds=second), prediction()))

    task._send_notice(None, "task-inactive", batcher, force=True,
                      additional_metadata={"details": "Task is inactive."})
    task._send_notice(None, "task-inactive", batcher, force=True)
    task.metrics_collector.wait_for(lambda c: len(c.calls) == 4)

    assert [len(b) for b in task.client.batches] == [128, 128, 45, 1]
    sent = flat(task.client.batches)
    assert [a.data.frames[0].frame_info.time for a in sent[:300]] == [
        s * 1000 for s in range(300)]
    assert notice_of(sent[300]) == notice_of(sent[301]) == "task-inactive"
    assert dict(sent[300].data.metadata) == {"runner_notice": "task-inactive",
                                             "details": "Task is inactive."}
    assert batcher.current_batch == []


def test_worker_and_refresher_share_the_batcher_without_loss(make_task):
    # The worker adds predictions and submits ready batches while another
    # thread sends forced notices: every annotation is uploaded exactly once.
    task = make_task()
    batcher = Batcher(batch_size=7, max_interval=timedelta(hours=1))
    start = threading.Barrier(2)

    def worker():
        start.wait()
        for ms in range(1500):
            with task._batcher_lock:
                batcher.add(task._make_annotations(timedelta(milliseconds=ms), prediction()))
                task._async_upload_annotations(batcher)

    def refresher():
        start.wait()
        for _ in range(150):
            task._send_notice(None, "task-inactive", batcher, force=True)

    threads = [threading.Thread(target=worker), threading.Thread(target=refresher)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(WAIT)
    task._async_upload_annotations(batcher, force=True)
    task.executor.wait_until_idle()

    sent = flat(task.client.batches)
    times = sorted(a.data.frames[0].frame_info.time for a in sent if notice_of(a) is None)
    assert times == list(range(1500))
    assert sum(1 for a in sent if notice_of(a) == "task-inactive") == 150


# ---------------------------------------------------------------------- upload


def test_upload_to_the_platform_counts_both_parts_of_a_partly_refused_batch(
        make_task, platform_server, platform_client_kwargs):
    client = Inputs(user_id="user-1", app_id="app-1", **platform_client_kwargs)
    task = make_task(client=client)
    task.metrics_collector.inner = MetricsCollector(upload_executor=task.executor)
    client.logger = task.logger
    batcher = Batcher(batch_size=10, max_interval=timedelta(hours=1))
    platform_server.fail_annotations(
        lambda a: a.data.frames and a.data.frames[0].frame_info.time in (3000, 7000))

    def upload(*seconds, notice=None):
        for second in seconds:
            batcher.add(task._make_annotations(timedelta(seconds=second), prediction()))
        calls = len(task.metrics_collector.calls)
        task._send_notice(None, notice or "task-active", batcher, force=True)
        task.metrics_collector.wait_for(lambda c: len(c.calls) > calls)
        task.executor.wait_until_idle()
        return task.metrics_collector.counts()[calls:]

    assert upload() == [("uploaded", 1)]  # a notice alone
    assert not task._at_least_one_prediction_uploaded.is_set()
    # Only a notice of the batch was accepted: no prediction reached the platform.
    assert upload(3, notice="task-inactive") == [("uploaded", 1), ("failed", 1)]
    assert not task._at_least_one_prediction_uploaded.is_set()
    # Seven predictions and the notice accepted, two predictions refused.
    assert upload(*range(9), notice="task-completed") == [("uploaded", 8), ("failed", 2)]
    assert task._at_least_one_prediction_uploaded.is_set()

    assert all(isinstance(c[2], timedelta) for c in task.metrics_collector.calls)
    interval = task.metrics_collector.inner.pop()
    assert (interval.annotations_uploaded, interval.annotations_failed) == (10, 3)
    assert task.watchdog.count == 3  # every returning call resets it
    received = platform_server.annotations()
    assert len(received) == 13 and {a.input_id for a in received} == {"input-1"}


def test_upload_that_raises_fails_the_batch_without_logging_the_credential(make_task):
    secret = "s3cr3t-" + "pat"  # not in the source lines that a trace quotes

    def answer(batch):
        raise RuntimeError(f"refused: authorization: Key {secret}")

    task = make_task(client=Client(answer))
    batcher = Batcher(batch_size=3, max_interval=timedelta(hours=1))
    with log_records() as records:
        batcher.add(task._make_annotations(timedelta(seconds=4), prediction(regions=[None] * 3)))
        task._async_upload_annotations(batcher)
        task.metrics_collector.wait_for(lambda c: c.calls)
    assert task.metrics_collector.counts() == [("failed", 3)]
    assert task.watchdog.count == 0
    (error,) = [r for r in records if r.levelno == logging.ERROR]
    text = error.getMessage()
    assert text.startswith("[abcdef 0:00:04] failed to upload annotations\nTraceback")
    assert "RuntimeError" in text and "s3cr3t" not in text


def test_error_outside_the_upload_call_is_logged_and_counted(make_task):
    # A livestream's drop-chance step that raises must not lose the batch
    # silently.
    task = make_task()

    class BrokenController:
        def adjust(self):
            raise ZeroDivisionError("controller broke")

    task.frame_drop_chance_controller = BrokenController()
    batcher = Batcher(batch_size=2, max_interval=timedelta(hours=1))
    with log_records() as records:
        batcher.add(task._make_annotations(None, metadata={"runner_notice": "task-active"}) * 2)
        task._async_upload_annotations(batcher)
        task.metrics_collector.wait_for(lambda c: c.calls)
    assert task.metrics_collector.counts() == [("failed", 2)]
    assert task.client.batches == []
    (error,) = [r for r in records if r.levelno == logging.ERROR]
    assert error.getMessage().startswith("[abcdef] upload of batch of 2 annotations failed\n")
    assert "ZeroDivisionError: controller broke" in error.getMessage()


def test_livestream_upload_reports_the_drop_chance(make_task):
    task = make_task(livestream=True)
    batcher = Batcher(batch_size=1, max_interval=timedelta(hours=1))
    batcher.add(task._make_annotations(timedelta(seconds=1), prediction()))
    task._async_upload_annotations(batcher)
    task.metrics_collector.wait_for(lambda c: len(c.calls) == 2)
    assert task.metrics_collector.counts() == [("chance", 0.0), ("uploaded", 1)]


@pytest.mark.parametrize("annotations_ms, expected", [
    ([], None),
    ([None, None], None),
    ([5, None, 1999, 40], timedelta(milliseconds=1999)),
    ([0], timedelta(0)),
    ([-3], None),
])
def test_batch_max_frame_time(make_task, annotations_ms, expected):
    task = make_task()
    batch = [task._make_annotations(None if ms is None else timedelta(0), prediction())[0]
             for ms in annotations_ms]
    for annotation, ms in zip(batch, annotations_ms):
        if ms is not None:
            annotation.data.frames[0].frame_info.time = ms
    assert aat._get_annotations_batch_max_frame_time(batch) == expected


# --------------------------------------------------------- queue-full policies


def fill_queue(task, batcher, batches):
    """Submits `batches` one-annotation batches while the first one's upload
    is held, so that the rest wait in the queue."""
    task.client.gate = threading.Event()
    for ms in range(batches):
        batcher.add(task._make_annotations(timedelta(milliseconds=ms), prediction()))
        task._async_upload_annotations(batcher)
        if ms == 0:
            assert task.client.entered.acquire(timeout=WAIT)


def test_drop_policy_drops_the_oldest_pending_batch(make_task):
    task = make_task(queue_size=2, policy=QueueFullBehavior.DROP)
    batcher = Batcher(batch_size=1, max_interval=timedelta(hours=1))
    with log_records() as records:
        fill_queue(task, batcher, 5)  # one uploading, two pending, two dropped
        task.client.gate.set()
        task.metrics_collector.wait_for(lambda c: len(c.counts("uploaded")) == 3)
    uploaded = [b[0].data.frames[0].frame_info.time for b in task.client.batches]
    assert uploaded == [0, 3, 4]
    assert task.metrics_collector.counts("dropped") == [("dropped", 1), ("dropped", 1)]
    assert [m for m in messages(records) if "dropping" in m] == [
        "[abcdef 0:00:00.001000] dropping batch of 1 annotations due to overload",
        "[abcdef 0:00:00.002000] dropping batch of 1 annotations due to overload",
    ]


@pytest.mark.parametrize("stop, shut_down, reason", [
    (True, True, "stop signal"),
    (True, False, "stop signal"),
    (False, True, "shutdown"),
    (False, False, "overload"),
])
def test_drop_reason(make_task, stop, shut_down, reason):
    task = make_task()
    if stop:
        task._stop.set()
    if shut_down:
        task.executor.shutdown(wait=True)
    batch = [task._make_annotations(None, metadata={"runner_notice": "task-active"})[0]] * 7
    with log_records() as records:
        task._on_upload_queue_full_drop(None, (batch,), {})
    assert messages(records) == [f"[abcdef] dropping batch of 7 annotations due to {reason}"]
    assert task.metrics_collector.counts() == [("dropped", 7)]


def test_stop_without_waiting_drops_pending_batches_as_stop_signal(make_task):
    task = make_task()
    batcher = Batcher(batch_size=1, max_interval=timedelta(hours=1))
    with log_records() as records:
        fill_queue(task, batcher, 3)
        task._stop.set()
        task.executor.shutdown(wait=False, cancel_futures=True)
        task.client.gate.set()
        task.metrics_collector.wait_for(lambda c: len(c.calls) == 3)
    assert [m for m in messages(records) if "dropping" in m] == [
        "[abcdef 0:00:00.001000] dropping batch of 1 annotations due to stop signal",
        "[abcdef 0:00:00.002000] dropping batch of 1 annotations due to stop signal",
    ]
    with pytest.raises(RuntimeError, match="Cannot submit new work after shutdown"):
        task._send_notice(None, "task-failed", batcher, force=True)


def test_block_policy_waits_for_room_and_loses_nothing(make_task):
    task = make_task(queue_size=1, policy=QueueFullBehavior.BLOCK)
    batcher = Batcher(batch_size=1, max_interval=timedelta(hours=1))
    with log_records() as records:
        fill_queue(task, batcher, 2)  # one uploading, one pending: the queue is full
        submitter = threading.Thread(target=fill_more, args=(task, batcher))
        submitter.start()
        records.wait_for(lambda msgs: any("full queue" in m for m in msgs))
        assert submitter.is_alive()
        task.client.gate.set()
        submitter.join(WAIT)
        task.metrics_collector.wait_for(lambda c: len(c.calls) == 3)
    assert not submitter.is_alive()
    assert [b[0].data.frames[0].frame_info.time for b in task.client.batches] == [0, 1, 2]
    assert "[abcdef 0:00:00.002000] waiting to upload batch of 1 annotations due to full " \
           "queue..." in messages(records)
    assert task.metrics_collector.counts("dropped") == []


def fill_more(task, batcher):
    batcher_add = task._make_annotations(timedelta(milliseconds=2), prediction())
    with task._batcher_lock:
        batcher.add(batcher_add)
    task._async_upload_annotations(batcher)


# -------------------------------------------------------------------- watchdog


def test_watchdog_fires_when_uploads_keep_raising(make_task):
    def answer(batch):
        raise ConnectionError("platform down")

    task = make_task(client=Client(answer))
    stopped = threading.Event()
    task.stop = lambda wait, **kw: (task.stopped.append(wait), stopped.set())
    task.watchdog = Watchdog(interval=timedelta(milliseconds=50), function=task._watchdog_timeout)
    batcher = Batcher(batch_size=1, max_interval=timedelta(hours=1))
    with log_records() as records:
        task.watchdog.start()
        batcher.add(task._make_annotations(timedelta(seconds=1), prediction()))
        task._async_upload_annotations(batcher)
        assert stopped.wait(WAIT)
    task.watchdog.stop(wait=True)
    assert task.stopped == [False]
    assert "[abcdef] stopping auto-annotation task due to not uploading a batch for " \
           "0:00:00.050000" in messages(records)


def test_watchdog_timeout_names_the_interval(make_task):
    task = make_task()  # the stand-in watchdog's interval is 300 s
    with log_records() as records:
        task._watchdog_timeout()
    assert messages(records) == [
        "[abcdef] stopping auto-annotation task due to not uploading a batch for 0:05:00"]
    assert records[0].levelno == logging.ERROR
    assert task.stopped == [False]
