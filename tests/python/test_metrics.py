"""Task metrics: the record and its renderings, the collector's intervals and
statistics (also under concurrent callers), and the uploader posting to the
local platform server."""
import copy
import logging
import threading
from datetime import datetime, timedelta, timezone

import grpc
import pytest

from childproc import exit_scenario_output
from log_records import private_logger
from vantorel.client.input import Inputs
from vantorel_grpc.grpc.api.status import status_code_pb2
from vantorel_platform.server import METHOD_METRICS
from vantorel_protocol.utils.auto_annotation_task.logger import Logger
from vantorel_protocol.utils.auto_annotation_task.metrics import (
    MetricsCollector,
    MetricsUploader,
    TaskMetrics,
)
from vantorel_protocol.utils.thread_pool_executor_limited_deque import (
    ThreadPoolExecutorLimitedDeque,
)

WAIT = 10.0  # upper bound of every wait in these tests
S = timedelta(seconds=1)
US = timedelta(microseconds=1)
TASK_ID = "task-4f2a9c"


class Pending:
    """An upload executor whose pending-queue length the test sets."""

    def __init__(self, size=0):
        self.size = size

    def get_pending_queue_size(self):
        return self.size


def utc_now():
    return datetime.now(timezone.utc)


# ------------------------------------------------------------- TaskMetrics

SPAN_FIELDS = ["avg_upload_latency", "max_upload_latency", "last_upload_latency",
               "avg_stream_delay", "max_stream_delay", "last_stream_delay"]
COUNTERS = ["frames_processed", "frames_dropped", "frames_skipped", "annotations_uploaded",
            "annotations_failed", "annotations_dropped", "batches_uploaded", "batches_failed",
            "batches_dropped", "upload_queue_size"]
PROTOS = [f + "_proto" for f in SPAN_FIELDS] + [
    "start_frame_time_proto", "end_frame_time_proto", "start_time_proto", "end_time_proto"]


def test_empty_record():
    m = TaskMetrics()
    assert all(getattr(m, name) == 0 for name in COUNTERS)
    assert m.current_frame_drop_chance == 0.0 and m.current_frame_drop_chance_str == "0.00%"
    assert [getattr(m, f + "_str") for f in SPAN_FIELDS] == ["N/A"] * 6
    assert [getattr(m, p) for p in PROTOS] == [None] * 10


@pytest.mark.parametrize(
    "span, text, seconds, nanos",
    [
        (1.5 * S, "1.500s", 1, 500_000_000),
        (timedelta(milliseconds=250), "0.250s", 0, 250_000_000),
        (timedelta(0), "0.000s", 0, 0),  # zero is present, not absent
        (-0.5 * S, "-0.500s", 0, -500_000_000),
        (-1.5 * S, "-1.500s", -1, -500_000_000),
        (timedelta(seconds=1, microseconds=666667), "1.667s", 1, 666_667_000),
    ],
)
def test_span_renderings(span, text, seconds, nanos):
    m = TaskMetrics(avg_upload_latency=span, last_stream_delay=span)
    assert m.avg_upload_latency_str == m.last_stream_delay_str == text
    assert m.max_upload_latency_str == m.avg_stream_delay_str == "N/A"
    d = m.avg_upload_latency_proto
    assert (d.seconds, d.nanos) == (seconds, nanos) and m.last_stream_delay_proto == d
    assert m.max_upload_latency_proto is None
    assert TaskMetrics._seconds_str(span) == text and TaskMetrics._duration_proto(span) == d


@pytest.mark.parametrize(
    "position, millis",
    [(timedelta(seconds=1.001), 1000), (2.5 * S, 2500), (timedelta(0), 0), (US, 0)],
)
def test_frame_time_in_milliseconds(position, millis):
    proto = TaskMetrics(start_frame_time=position).start_frame_time_proto
    assert proto is not None and proto.value == millis
    assert TaskMetrics().end_frame_time_proto is None


def test_negative_frame_time_is_refused_by_its_wrapper():
    with pytest.raises(ValueError):
        TaskMetrics(end_frame_time=-S).end_frame_time_proto


@pytest.mark.parametrize("chance, text", [(0.125, "12.50%"), (0.9, "90.00%"), (0.0, "0.00%")])
def test_percent_text(chance, text):
    assert TaskMetrics(current_frame_drop_chance=chance).current_frame_drop_chance_str == text


def test_instants():
    start = datetime(2024, 3, 1, 12, 0, 0, 250_000, tzinfo=timezone.utc)
    m = TaskMetrics(start_time=start, end_time=datetime(2024, 3, 1, 12, 0, 5))  # naive: UTC
    assert (m.start_time_proto.seconds, m.start_time_proto.nanos) == (1709294400, 250_000_000)
    assert m.end_time_proto.seconds == 1709294405 and m.end_time_proto.nanos == 0
    assert m.start_time == start and m.end_time.tzinfo == timezone.utc
    before_epoch = TaskMetrics._timestamp_proto(datetime(1969, 12, 31, 23, 59, 59, 500_000))
    assert (before_epoch.seconds, before_epoch.nanos) == (-1, 500_000_000)
    assert TaskMetrics._timestamp_proto(None) is None


def test_renderings_are_new_messages_and_copies_are_independent():
    m = TaskMetrics(frames_processed=3, max_stream_delay=2 * S, start_frame_time=S)
    first, second = m.max_stream_delay_proto, m.max_stream_delay_proto
    assert first == second and first is not second
    first.seconds = 99
    assert m.max_stream_delay_proto.seconds == 2
    for duplicate in (copy.copy(m), copy.deepcopy(m)):
        assert duplicate == m and duplicate is not m
        duplicate.frames_processed = 4
        duplicate.max_stream_delay = None
        assert m.frames_processed == 3 and m.max_stream_delay == 2 * S


def test_constructor_takes_fields_by_position_and_name():
    m = TaskMetrics(1, 2, 3, start_time=None, current_frame_drop_chance=0.5)
    assert (m.frames_processed, m.frames_dropped, m.frames_skipped) == (1, 2, 3)
    assert m.current_frame_drop_chance == 0.5
    with pytest.raises(TypeError, match="unexpected keyword argument 'frames'"):
        TaskMetrics(frames=1)
    with pytest.raises(TypeError, match="multiple values for argument 'frames_processed'"):
        TaskMetrics(1, frames_processed=1)
    with pytest.raises(TypeError):
        TaskMetrics(avg_stream_delay=1.5)


# ---------------------------------------------------------- MetricsCollector


def test_pop_with_nothing_recorded_and_abutting_intervals():
    before = utc_now()
    mc = MetricsCollector(upload_executor=Pending(7))
    after = utc_now()
    first = mc.pop()
    assert before <= first.start_time <= after <= first.end_time <= utc_now()
    assert all(getattr(first, name) == 0 for name in COUNTERS if name != "upload_queue_size")
    assert first.upload_queue_size == 7
    assert [getattr(first, f) for f in SPAN_FIELDS] == [None] * 6
    assert first.start_frame_time is None and first.end_frame_time is None
    mc.record_annotations_failed(2, S)
    second = mc.pop()
    third = mc.pop()
    assert second.start_time == first.end_time and third.start_time == second.end_time
    assert (second.batches_failed, third.batches_failed) == (1, 0)


def test_frame_statistics_worked_numbers():
    mc = MetricsCollector(upload_executor=Pending())
    mc.record_frame_processed(10 * S, 1 * S)
    mc.record_frame_skipped(12 * S, 2 * S)  # a skip's delay counts like a processed one's
    mc.record_frame_processed(11 * S, 2 * S)
    mc.record_frame_dropped(13 * S)
    assert mc.stream_delay_count == 3
    m = mc.pop()
    assert (m.frames_processed, m.frames_skipped, m.frames_dropped) == (2, 1, 1)
    assert (m.start_frame_time, m.end_frame_time) == (10 * S, 13 * S)
    assert m.avg_stream_delay == timedelta(seconds=1, microseconds=666667)
    assert (m.max_stream_delay, m.last_stream_delay) == (2 * S, 2 * S)
    assert mc.stream_delay_count == 0


@pytest.mark.parametrize(
    "delays, mean",
    [
        ([S], S),
        ([S, 2 * S], 1.5 * S),
        ([S, 2 * S, 2 * S], timedelta(seconds=1, microseconds=666667)),
        ([US, 2 * US], US),  # the half-microsecond rounds to even
        ([US, 4 * US], 3 * US),  # 1 + 1.5 rounds to 1 + 2
        ([3 * US, 0 * US], US),  # 3 - 1.5 rounds to 3 - 2
    ],
)
def test_running_mean_rounds_half_to_even(delays, mean):
    mc = MetricsCollector(upload_executor=Pending())
    for delay in delays:
        mc.record_frame_processed(S, delay)
        mc.record_annotations_uploaded(1, delay)
    m = mc.pop()
    assert m.avg_stream_delay == m.avg_upload_latency == mean
    assert m.max_stream_delay == m.max_upload_latency == max(delays)


def test_frame_times_are_first_and_latest_not_smallest_and_largest():
    mc = MetricsCollector(upload_executor=Pending())
    for seconds in (10, 12, 11):
        mc.record_frame_dropped(seconds * S)
    m = mc.pop()
    assert (m.start_frame_time, m.end_frame_time) == (10 * S, 11 * S)
    assert m.frames_dropped == 3 and m.avg_stream_delay is None


def test_batches_and_latencies():
    mc = MetricsCollector(upload_executor=Pending())
    mc.record_annotations_uploaded(10, timedelta(milliseconds=300))
    mc.record_annotations_failed(3, timedelta(milliseconds=100))
    mc.record_batch_dropped(5)
    assert mc.upload_latency_count == 2
    m = mc.pop()
    assert (m.annotations_uploaded, m.annotations_failed, m.annotations_dropped) == (10, 3, 5)
    assert (m.batches_uploaded, m.batches_failed, m.batches_dropped) == (1, 1, 1)
    assert m.avg_upload_latency == timedelta(milliseconds=200)
    assert m.max_upload_latency == timedelta(milliseconds=300)
    assert m.last_upload_latency == timedelta(milliseconds=100)
    assert m.avg_stream_delay is None


def test_drop_chance_carries_over_and_live_record_is_reset():
    mc = MetricsCollector(upload_executor=Pending())
    mc.update_frame_drop_chance(0.25)
    mc.record_frame_processed(S, S)
    first = mc.pop()
    live = mc._m
    assert live.current_frame_drop_chance == 0.25 and live.frames_processed == 0
    assert live.start_time == first.end_time and live.end_time is None
    assert [mc.pop().current_frame_drop_chance for _ in range(2)] == [0.25, 0.25]
    mc.update_frame_drop_chance(0.5)
    assert first.current_frame_drop_chance == 0.25  # a snapshot never changes later
    assert mc.pop().current_frame_drop_chance == 0.5


def test_record_calls_refuse_what_is_not_a_timedelta():
    mc = MetricsCollector(upload_executor=Pending())
    with pytest.raises(TypeError, match="delay must be a timedelta"):
        mc.record_frame_processed(S, 0.5)
    with pytest.raises(OverflowError):
        mc.record_frame_dropped(timedelta.max)
    assert mc.pop().frames_processed == 0  # the failed call left no trace


def test_upload_queue_size_counts_pending_not_running_uploads():
    executor = ThreadPoolExecutorLimitedDeque(max_workers=1, max_queue_size=10)
    running, release = threading.Event(), threading.Event()
    try:
        executor.submit(lambda: (running.set(), release.wait(WAIT)))
        assert running.wait(WAIT)
        for _ in range(3):
            executor.submit(lambda: None)
        assert MetricsCollector(upload_executor=executor).pop().upload_queue_size == 3
    finally:
        release.set()
        executor.shutdown(wait=True)


def test_concurrent_records_against_a_popping_thread_lose_nothing():
    mc = MetricsCollector(upload_executor=Pending())
    workers, per_worker = 4, 5000
    done = threading.Event()
    snapshots = []

    def pop_until_done():
        while not done.is_set():
            snapshots.append(mc.pop())
        snapshots.append(mc.pop())

    def record():
        for i in range(per_worker):
            mc.record_frame_processed(i * US, US)
            mc.record_frame_dropped(i * US)
            mc.record_annotations_uploaded(2, US)
            mc.record_batch_dropped(3)

    popper = threading.Thread(target=pop_until_done)
    popper.start()
    threads = [threading.Thread(target=record) for _ in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(WAIT)
    done.set()
    popper.join(WAIT)
    assert not popper.is_alive() and len(snapshots) > 1

    total = workers * per_worker
    assert sum(s.frames_processed for s in snapshots) == total
    assert sum(s.frames_dropped for s in snapshots) == total
    assert sum(s.batches_uploaded for s in snapshots) == total
    assert sum(s.annotations_uploaded for s in snapshots) == 2 * total
    assert sum(s.annotations_dropped for s in snapshots) == 3 * total
    for previous, s in zip(snapshots, snapshots[1:]):
        assert s.start_time == previous.end_time
    for s in snapshots:  # no operation shows by halves
        assert s.annotations_uploaded == 2 * s.batches_uploaded
        assert (s.avg_stream_delay is None) == (s.frames_processed == 0)


# ------------------------------------------------------------ MetricsUploader


@pytest.fixture
def task_log():
    with private_logger("test_metrics") as handler:
        handler.logger = Logger(handler.base, TASK_ID)
        yield handler


@pytest.fixture
def uploaders(platform_client_kwargs, task_log):
    """Builds uploaders posting to the local platform; stops them afterwards."""
    made = []

    def build(interval, collector=None, client=None):
        uploader = MetricsUploader(
            metrics_collector=collector or MetricsCollector(upload_executor=Pending()),
            client=client or Inputs(user_id="user-1", app_id="app-1", **platform_client_kwargs),
            input_id="input-1", task_id=TASK_ID, model_version_id="mv-1",
            upload_interval=interval, logger=task_log.logger)
        made.append(uploader)
        return uploader

    yield build
    for uploader in made:
        uploader.stop(wait=True)


def test_periodic_posts_then_a_final_one_on_stop(uploaders, platform_server):
    uploader = uploaders(timedelta(milliseconds=100))
    uploader.start()
    thread = uploader._thread
    assert thread.daemon and thread.name.startswith("Thread-")
    platform_server.wait_for(lambda: len(platform_server.metrics()) >= 2, WAIT)
    uploader.stop()  # waits for the thread, which posts once more
    assert not thread.is_alive()
    posted = platform_server.metrics()
    assert len(posted) >= 3
    for previous, m in zip(posted, posted[1:]):
        assert m.start_time == previous.end_time
    uploader.stop()  # once ended, a stop only sets the flag
    assert len(platform_server.metrics()) == len(posted)


def test_the_message_and_the_debug_line(uploaders, platform_server, platform_token, task_log):
    mc = MetricsCollector(upload_executor=Pending(4))
    mc.record_frame_processed(timedelta(seconds=1.001), timedelta(milliseconds=1250))
    mc.record_frame_skipped(2.5 * S, 2 * S)
    mc.record_annotations_uploaded(150, timedelta(milliseconds=212))
    mc.record_annotations_failed(3, timedelta(milliseconds=340))
    mc.record_batch_dropped(5)
    mc.update_frame_drop_chance(0.125)
    uploader = uploaders(timedelta(seconds=60), collector=mc)
    uploader.start()
    uploader.stop()  # the final post is the only one: the interval is long

    (received,) = platform_server.requests(METHOD_METRICS)
    request = received.request
    assert (request.user_app_id.user_id, request.user_app_id.app_id) == ("user-1", "app-1")
    assert platform_token not in str(request)
    (m,) = request.runner_replica_task_metrics
    assert m.task_id == TASK_ID
    assert m.start_frame_time.value == 1000 and m.end_frame_time.value == 2500
    assert (m.frames_processed, m.frames_dropped, m.frames_skipped) == (1, 0, 1)
    assert (m.annotations_uploaded, m.annotations_failed) == (150, 8)  # failed + dropped
    assert m.avg_upload_latency.ToTimedelta() == timedelta(milliseconds=276)
    assert m.max_upload_latency.ToTimedelta() == timedelta(milliseconds=340)
    assert m.last_upload_latency.ToTimedelta() == timedelta(milliseconds=340)
    assert m.avg_stream_delay.ToTimedelta() == timedelta(milliseconds=1625)
    assert m.max_stream_delay.ToTimedelta() == m.last_stream_delay.ToTimedelta() == 2 * S
    assert m.upload_queue_size == 4 and m.current_frame_drop_chance == 0.125
    assert m.start_time.ToDatetime() <= m.end_time.ToDatetime()

    (line,) = task_log.matching(f"[{TASK_ID[:6]} 0:00:02.500000] task metrics:")
    assert line.levelno == logging.DEBUG
    assert line.getMessage().endswith(
        "task metrics: frames_processed=1, frames_dropped=0, frames_skipped=1, "
        "annotations_uploaded=150, annotations_failed=3, annotations_dropped=5, "
        "avg_upload_latency=0.276s, max_upload_latency=0.340s, last_upload_latency=0.340s, "
        "avg_stream_delay=1.625s, max_stream_delay=2.000s, last_stream_delay=2.000s, "
        "upload_queue_size=4, current_frame_drop_chance=12.50%")


def test_an_interval_without_frames(uploaders, platform_server, task_log):
    uploader = uploaders(timedelta(seconds=60))
    uploader.start()
    uploader.stop()
    (m,) = platform_server.metrics()
    for field in ("start_frame_time", "end_frame_time", "avg_stream_delay", "avg_upload_latency"):
        assert not m.HasField(field)
    (line,) = task_log.matching(f"[{TASK_ID[:6]}] task metrics: frames_processed=0")
    assert "avg_stream_delay=N/A" in line.getMessage()


@pytest.mark.parametrize("times, start_ms, end_ms", [
    ((-2 * S, S), None, 1000),
    ((S, -2 * S), 1000, None),
    ((-2 * S, -S), None, None),
], ids=["first", "last", "both"])
def test_a_negative_frame_time_leaves_its_field_unset(uploaders, platform_server, task_log,
                                                      times, start_ms, end_ms):
    mc = MetricsCollector(upload_executor=Pending())
    for frame_time in times:
        mc.record_frame_processed(frame_time, S)
    mc.record_annotations_uploaded(4, S)
    uploader = uploaders(timedelta(seconds=60), collector=mc)
    uploader.start()
    uploader.stop()
    (m,) = platform_server.metrics()
    assert (m.frames_processed, m.annotations_uploaded) == (2, 4)
    for field, millis in (("start_frame_time", start_ms), ("end_frame_time", end_ms)):
        assert m.HasField(field) == (millis is not None)
        assert getattr(m, field).value == (millis or 0)
    assert task_log.matching(f"[{TASK_ID[:6]}] Failed to upload task metrics") == []


def test_a_failing_call_is_logged_and_the_next_interval_still_posted(
        uploaders, platform_server, task_log):
    # The platform's error text quotes a credential, which the log must not.
    platform_server.set_unary_reply(
        METHOD_METRICS, error=(grpc.StatusCode.UNAVAILABLE, "down; authorization: Bearer s3cr3t"))
    uploader = uploaders(timedelta(milliseconds=50))
    uploader.start()
    failures = task_log.wait_for(f"[{TASK_ID[:6]}] Failed to upload task metrics", count=2)
    platform_server.set_unary_reply(METHOD_METRICS)
    failed_calls = len(platform_server.requests(METHOD_METRICS))
    platform_server.wait_for(lambda: len(platform_server.requests(METHOD_METRICS)) > failed_calls)
    assert uploader._thread.is_alive()
    for record in failures:
        text = record.getMessage()
        assert record.levelno == logging.ERROR and record.exc_info in (None, False)
        assert "Traceback" in text and "UNAVAILABLE" in text
        assert "s3cr3t" not in text and "authorization: ***" in text


def test_a_non_success_answer_is_logged(uploaders, platform_server, task_log):
    platform_server.set_unary_reply(METHOD_METRICS, status=status_code_pb2.FAILURE)
    mc = MetricsCollector(upload_executor=Pending())
    mc.record_frame_dropped(3 * S)
    uploader = uploaders(timedelta(seconds=60), collector=mc)
    uploader.start()
    uploader.stop()
    (warning,) = task_log.matching(f"[{TASK_ID[:6]} 0:00:03] Failed to upload task metrics: ")
    assert warning.levelno == logging.WARNING
    assert warning.getMessage().endswith("Failed to upload task metrics: code: FAILURE\n")
    assert len(platform_server.metrics()) == 1  # not retried


def test_a_failing_upload_step_is_logged_and_the_loop_goes_on(uploaders, task_log):
    class Failing:
        """A collector whose first pop fails."""

        def __init__(self):
            self.calls = 0
            self.inner = MetricsCollector(upload_executor=Pending())

        def pop(self):
            self.calls += 1
            if self.calls == 1:
                raise RuntimeError("no snapshot")
            return self.inner.pop()

    uploader = uploaders(timedelta(0), collector=Failing())  # back to back until stopped
    uploader.start()
    task_log.wait_for(f"[{TASK_ID[:6]}] task metrics:", count=2)
    uploader.stop()
    (failure,) = task_log.matching(f"[{TASK_ID[:6]}] Failed to upload task metrics")
    assert "RuntimeError: no snapshot" in failure.getMessage()


def test_stop_before_the_first_start_keeps_it_stopped(uploaders, platform_server):
    uploader = uploaders(timedelta(0))
    uploader.stop()
    uploader.start()
    assert uploader._thread is None and uploader._stop_event.is_set()
    assert platform_server.metrics() == []


def test_start_is_idempotent_while_running_and_restarts_after_a_stop(
        uploaders, platform_server):
    uploader = uploaders(timedelta(seconds=60))
    uploader.start()
    first = uploader._thread
    uploader.start()
    assert uploader._thread is first
    uploader.stop(wait=False)  # returns at once; the thread still posts before it ends
    first.join(WAIT)
    assert not first.is_alive() and len(platform_server.metrics()) == 1
    uploader.start()
    assert uploader._thread is not first and uploader._thread.is_alive()
    uploader.stop()
    assert len(platform_server.metrics()) == 2


# The platform runs in the test's process: in the child's own, the pool that
# serves its calls would refuse work once the interpreter's exit hooks ran.
EXIT_WITH_UPLOADER = """
import threading, time
from datetime import timedelta
from vantorel.client.input import Inputs
from vantorel.utils.logging import logger
from vantorel_protocol.utils.auto_annotation_task.logger import Logger
from vantorel_protocol.utils.auto_annotation_task.metrics import (
    MetricsCollector, MetricsUploader)

class Pending:
    def get_pending_queue_size(self):
        return 0

posting = threading.Event()

class HungStub:
    def PostRunnerReplicaTaskMetrics(self, request):
        posting.set()
        threading.Event().wait()  # never returns

client = Inputs(user_id="u", app_id="a", base_url={base_url!r}, pat={pat!r})
if {hung}:
    client.STUB = HungStub()
uploader = MetricsUploader(
    metrics_collector=MetricsCollector(upload_executor=Pending()), client=client,
    input_id="i", task_id="t", model_version_id="m",
    upload_interval=timedelta(seconds={interval}), logger=Logger(logger, "t"))
uploader.start()
if {hung}:
    assert posting.wait(10)
print("exiting", time.monotonic(), flush=True)
"""


def test_exit_stops_a_running_uploader_after_its_final_post(platform_server,
                                                             platform_client_kwargs):
    script = EXIT_WITH_UPLOADER.format(hung=False, interval=300, **platform_client_kwargs)
    assert exit_scenario_output(script) == []
    assert len(platform_server.metrics()) == 1


def test_a_post_that_never_returns_does_not_hold_the_exit(platform_client_kwargs):
    script = EXIT_WITH_UPLOADER.format(hung=True, interval=0, **platform_client_kwargs)
    assert exit_scenario_output(script) == []
