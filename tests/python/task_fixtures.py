"""A stand-in runner, requests and videos for the auto-annotation task tests."""
import datetime
import logging
import threading

import psutil
import pytest

from media import make_video
from runners import EchoRunner
from vantorel_grpc.grpc.api import resources_pb2
from vantorel_grpc.grpc.api.status import status_code_pb2
from vantorel_platform import builders

TASK_ID = "t1"


class StubRunner:
    """What a task uses of its runner: `logger` and `runner_item_predict`.
    `answer(frame_bytes)` builds each output; `frames` counts the calls."""

    def __init__(self, answer=None):
        self.logger = logging.getLogger("test.auto_annotation_task")
        self.logger.setLevel(logging.DEBUG)
        self.answer = answer or region_answer
        self.frames = 0

    def runner_item_predict(self, item):
        self.frames += 1
        (single,) = item.post_model_outputs_request.inputs
        return self.answer(single.data.image.base64)


class TaskRunner(EchoRunner):
    """A runner whose model answers each video frame with `region_answer`
    and echoes text inputs."""

    def runner_item_predict(self, request):
        images = [i.data.image.base64 for i in request.post_model_outputs_request.inputs
                  if i.data.image.base64]
        if images:
            return region_answer(images[0])
        return super().runner_item_predict(request)


def region_answer(jpeg, box=(-0.1, 0.2, 0.7, 1.3)):
    """One output: a region with a box (top, left, bottom, right) and concept-1."""
    assert jpeg[:2] == b"\xff\xd8"  # a JPEG image
    out = resources_pb2.RunnerItemOutput()
    out.multi_output_response.status.code = status_code_pb2.SUCCESS
    region = out.multi_output_response.outputs.add().data.regions.add()
    top, left, bottom, right = box
    region.region_info.bounding_box.CopyFrom(resources_pb2.BoundingBox(
        top_row=top, left_col=left, bottom_row=bottom, right_col=right))
    region.data.concepts.add(id="concept-1", value=0.5)
    return out


def failed_answer(jpeg):
    out = resources_pb2.RunnerItemOutput()
    out.multi_output_response.status.code = status_code_pb2.FAILURE
    out.multi_output_response.status.description = "model down"
    return out


def windowed_concept(start_minutes, end_minutes):
    """concept-1, active only from `start_minutes` to `end_minutes` from now (UTC)."""
    from vantorel_grpc.grpc.api.utils import time_pb2
    now = datetime.datetime.now(datetime.timezone.utc)

    def tod(minutes):
        t = (now + datetime.timedelta(minutes=minutes)).time()
        return time_pb2.TimeOfDay(hours=t.hour, minutes=t.minute, seconds=t.second)

    concept = builders.task_concept("concept-1")
    concept.auto_annotation_config.time_of_day_range.CopyFrom(time_pb2.TimeOfDayRange(
        start=tod(start_minutes), end=tod(end_minutes), is_start_inclusive=True,
        is_end_inclusive=True))
    return concept


def request_item(url, token, task_id=TASK_ID, **kwargs):
    kwargs.setdefault("user_id", "user-1")
    kwargs.setdefault("app_id", "app-1")
    kwargs.setdefault("input_id", "input-1")
    kwargs.setdefault("model_version_id", "mv-1")
    return builders.auto_annotation_item(task_id, url, authorization_value=token, **kwargs)


@pytest.fixture(scope="session")
def short_video(tmp_path_factory):
    """1 s at 5 frames/s: frames at 0, 200, 400, 600 and 800 ms."""
    return str(make_video(tmp_path_factory.mktemp("video") / "short.mp4", [(160, 120)],
                          duration=1.0, rate=5))


@pytest.fixture(scope="session")
def long_video(tmp_path_factory):
    """20 s at 25 frames/s: more JPEG data than a pipe holds."""
    return str(make_video(tmp_path_factory.mktemp("video") / "long.mp4", [(320, 240)],
                          duration=20.0, rate=25))


@pytest.fixture(scope="session")
def streamable_video(tmp_path_factory):
    """As `long_video`, with its index first: it plays as it arrives."""
    return str(make_video(tmp_path_factory.mktemp("video") / "streamable.mp4", [(320, 240)],
                          duration=20.0, rate=25, index_first=True))


@pytest.fixture
def make_task(platform_server, platform_token):
    """Builds tasks against the local platform; stops every one at teardown
    and checks that none leaves a thread or a child process behind."""
    from vantorel_protocol.auto_annotation_task import AutoAnnotationTask

    before = set(threading.enumerate())
    tasks = []

    def make(url, runner=None, **kwargs):
        item = request_item(url, platform_token, **kwargs)
        task = AutoAnnotationTask(item.id, item.auto_annotation_request,
                                  runner=runner or StubRunner(),
                                  base_url=platform_server.base_url)
        tasks.append(task)
        return task

    yield make
    for task in tasks:
        task.stop(wait=True)
        if task.ffmpeg is not None:
            assert task.ffmpeg.returncode is not None
    ours = [t for t in set(threading.enumerate()) - before if not t.name.startswith("platform")]
    assert ours == []
    assert [p for p in psutil.Process().children() if p.name() in ("ffmpeg", "ffprobe")] == []


def notices(platform):
    return [a.data.metadata["runner_notice"] for a in platform.annotations()
            if "runner_notice" in a.data.metadata]


def predictions(platform):
    return [a for a in platform.annotations() if "runner_notice" not in a.data.metadata]
