"""Settings of the auto-annotation task module read from the environment at
load (each case in a child interpreter), task ids from item ids, and the
time-of-day text of the inactive notice."""
import json

import pytest

from childproc import child_env, run_child
from vantorel_grpc.grpc.api.utils import time_pb2
from vantorel_protocol.auto_annotation_task import (
    _format_time_of_day,
    extract_task_id_from_runner_item_id,
)

NAMES = [
    "ANNOTATIONS_UPLOAD_BATCH_SIZE", "ANNOTATIONS_UPLOAD_BATCH_INTERVAL",
    "ANNOTATIONS_UPLOAD_QUEUE_SIZE", "FRAME_DELAY_SYNC_INTERVAL", "FRAME_DELAY_SKIP",
    "FRAME_DELAY_STOP", "FRAME_DROP_CHANCE_UPDATE_INTERVAL", "METRICS_UPLOAD_INTERVAL",
    "TIME_OF_DAY_REFRESH_INTERVAL", "TIME_OF_DAY_INACTIVE_WAIT_INTERVAL",
    "TIME_OF_DAY_INACTIVE_MAX_WAIT", "FFMPEG_GLOBAL_ARGS", "FFMPEG_INPUT_ARGS",
    "FFMPEG_OUTPUT_ARGS",
]
ENV = [
    "VANTOREL_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE",
    "VANTOREL_TASK_ANNOTATIONS_UPLOAD_BATCH_INTERVAL_SECONDS",
    "VANTOREL_TASK_ANNOTATIONS_UPLOAD_QUEUE_SIZE",
    "VANTOREL_TASK_FRAME_DELAY_SYNC_INTERVAL_SECONDS",
    "VANTOREL_TASK_FRAME_DELAY_SKIP_SECONDS",
    "VANTOREL_TASK_FRAME_DELAY_STOP_SECONDS",
    "VANTOREL_TASK_FRAME_DROP_CHANCE_UPDATE_INTERVAL_SECONDS",
    "VANTOREL_TASK_METRICS_UPLOAD_INTERVAL_SECONDS",
    "VANTOREL_TASK_TIME_OF_DAY_REFRESH_INTERVAL_SECONDS",
    "VANTOREL_TASK_TIME_OF_DAY_INACTIVE_WAIT_INTERVAL_SECONDS",
    "VANTOREL_TASK_TIME_OF_DAY_INACTIVE_MAX_WAIT_SECONDS",
    "VANTOREL_FFMPEG_GLOBAL_ARGS", "VANTOREL_FFMPEG_INPUT_ARGS", "VANTOREL_FFMPEG_OUTPUT_ARGS",
]

# Time spans print as seconds, argument lists as lists.
SHOW = f"""
import datetime, json
import vantorel_protocol
from vantorel_protocol import auto_annotation_task as m
def show(v):
    return v.total_seconds() if isinstance(v, datetime.timedelta) else v
print(json.dumps({{n: show(getattr(m, n)) for n in {NAMES!r}}}))
"""

DEFAULTS = dict(zip(NAMES, [128, 1.0, 500, 60.0, 30.0, 300.0, 5.0, 5.0, 5.0, 5.0, 600.0,
                            ["-loglevel", "warning"], [], ["-write_index", "0"]]))


def load(**env):
    overrides = {name: None for name in ENV}
    overrides.update(env)
    return run_child(SHOW, env=child_env(**overrides))


@pytest.mark.parametrize("env, changed", [
    ({}, {}),
    ({"VANTOREL_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE": "7",
      "VANTOREL_TASK_METRICS_UPLOAD_INTERVAL_SECONDS": "0.25",
      "VANTOREL_TASK_FRAME_DELAY_STOP_SECONDS": "0",
      "VANTOREL_TASK_ANNOTATIONS_UPLOAD_QUEUE_SIZE": "-3",
      "VANTOREL_TASK_TIME_OF_DAY_INACTIVE_WAIT_INTERVAL_SECONDS": "0.000001"},
     {"ANNOTATIONS_UPLOAD_BATCH_SIZE": 7, "METRICS_UPLOAD_INTERVAL": 0.25,
      "FRAME_DELAY_STOP": 0.0, "ANNOTATIONS_UPLOAD_QUEUE_SIZE": -3,
      "TIME_OF_DAY_INACTIVE_WAIT_INTERVAL": 0.000001}),
    ({"VANTOREL_FFMPEG_GLOBAL_ARGS": "", "VANTOREL_FFMPEG_OUTPUT_ARGS": "   "},
     {"FFMPEG_GLOBAL_ARGS": [], "FFMPEG_OUTPUT_ARGS": []}),
    ({"VANTOREL_FFMPEG_INPUT_ARGS": "-rtsp_transport  tcp 'a b' \"c \\\" d\" e\\ f 'x\\y'"},
     {"FFMPEG_INPUT_ARGS": ["-rtsp_transport", "tcp", "a b", 'c " d', "e f", "x\\y"]}),
], ids=["defaults", "numbers", "empty-lists", "split"])
def test_settings_load_from_the_environment(env, changed):
    result = load(**env)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == {**DEFAULTS, **changed}


@pytest.mark.parametrize("name, value, error", [
    ("VANTOREL_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE", "", "ValueError"),
    ("VANTOREL_TASK_FRAME_DELAY_SKIP_SECONDS", "1.5", "ValueError"),
    ("VANTOREL_TASK_ANNOTATIONS_UPLOAD_BATCH_INTERVAL_SECONDS", "soon", "ValueError"),
    ("VANTOREL_TASK_TIME_OF_DAY_INACTIVE_MAX_WAIT_SECONDS", "inf", "OverflowError"),
    ("VANTOREL_FFMPEG_OUTPUT_ARGS", "'unclosed", "ValueError"),
    ("VANTOREL_FFMPEG_GLOBAL_ARGS", "trailing\\", "ValueError"),
])
def test_a_setting_that_does_not_convert_stops_the_package_load(name, value, error):
    result = load(**{name: value})
    assert result.returncode == 1
    assert error in result.stderr.splitlines()[-1]


REFRESH = "VANTOREL_TASK_TIME_OF_DAY_REFRESH_INTERVAL_SECONDS"
INACTIVE_WAIT = "VANTOREL_TASK_TIME_OF_DAY_INACTIVE_WAIT_INTERVAL_SECONDS"


@pytest.mark.parametrize("name, value", [
    (REFRESH, "0"),
    (REFRESH, "1e-7"),  # rounds to a zero span
    (INACTIVE_WAIT, "0"),
    (INACTIVE_WAIT, "-2.5"),
])
def test_a_time_of_day_interval_must_be_positive(name, value):
    result = load(**{name: value})
    assert result.returncode == 1
    assert result.stderr.splitlines()[-1] == (
        f"ValueError: {name} must be a positive number of seconds, got '{value}'")


@pytest.mark.parametrize("item_id, task_id", [
    ("task-abc", "abc"),
    ("task-abc-7-retry", "abc"),
    ("task-a_b.c", "a_b.c"),
])
def test_task_id_is_the_text_after_the_prefix_up_to_a_hyphen(item_id, task_id):
    assert extract_task_id_from_runner_item_id(item_id) == task_id


@pytest.mark.parametrize("item_id, message", [
    ("Task-abc", "item_id for auto annotation task must start with 'task-'."),
    ("abc", "item_id for auto annotation task must start with 'task-'."),
    ("task-", "Invalid format for auto annotation task item id 'task-'; missing task ID."),
    ("task--x", "Invalid format for auto annotation task item id 'task--x'; missing task ID."),
])
def test_malformed_item_ids_are_refused(item_id, message):
    with pytest.raises(ValueError) as raised:
        extract_task_id_from_runner_item_id(item_id)
    assert str(raised.value) == message


@pytest.mark.parametrize("fields, text", [
    ((8, 30, 0, 0), "8:30"),
    ((13, 0, 7, 0), "13:00:07"),
    ((0, 5, 0, 250_000_000), "0:05:00.25"),
    ((23, 59, 59, 1), "23:59:59.000000001"),
])
def test_time_of_day_text(fields, text):
    hours, minutes, seconds, nanos = fields
    tod = time_pb2.TimeOfDay(hours=hours, minutes=minutes, seconds=seconds, nanos=nanos)
    assert _format_time_of_day(tod) == text
