"""A setting read from the environment that does not convert fails with the
setting's name and value in its message, and with the conversion's own
exception type. Each case runs in a child interpreter with that environment:
the settings read at import stop the package's load, the runner's stop its
construction."""
import pytest

from childproc import child_env, run_child

IMPORT = "import vantorel_protocol\n"
CONSTRUCT = IMPORT + """
from runners import EchoRunner
EchoRunner("runner-1", "nodepool-1", "cluster-1", user_id="user-1",
           base_url="http://127.0.0.1:9", pat="unused")
"""

INT_OF = "invalid literal for int() with base 10: "


@pytest.mark.parametrize("when, name, value, last_line", [
    ("import", "VANTOREL_TIME_BETWEEN_STREAM_REQUESTS", "abc",
     f"ValueError: VANTOREL_TIME_BETWEEN_STREAM_REQUESTS='abc': {INT_OF}'abc'"),
    ("import", "VANTOREL_TIME_BETWEEN_STREAM_REQUESTS", "2.5",
     f"ValueError: VANTOREL_TIME_BETWEEN_STREAM_REQUESTS='2.5': {INT_OF}'2.5'"),
    ("import", "VANTOREL_TIME_BETWEEN_STREAM_REQUESTS", "",
     f"ValueError: VANTOREL_TIME_BETWEEN_STREAM_REQUESTS='': {INT_OF}''"),
    ("construct", "VANTOREL_MAX_BATCH_SIZE", "abc",
     f"ValueError: VANTOREL_MAX_BATCH_SIZE='abc': {INT_OF}'abc'"),
    ("construct", "MAX_CONN_ERROR_INTERVAL_SEC", "1.5",
     f"ValueError: MAX_CONN_ERROR_INTERVAL_SEC='1.5': {INT_OF}'1.5'"),
    ("import", "VANTOREL_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE", "",
     f"ValueError: VANTOREL_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE='': {INT_OF}''"),
    ("import", "VANTOREL_TASK_FRAME_DELAY_SKIP_SECONDS", "1.5",
     f"ValueError: VANTOREL_TASK_FRAME_DELAY_SKIP_SECONDS='1.5': {INT_OF}'1.5'"),
    ("import", "VANTOREL_TASK_ANNOTATIONS_UPLOAD_BATCH_INTERVAL_SECONDS", "soon",
     "ValueError: VANTOREL_TASK_ANNOTATIONS_UPLOAD_BATCH_INTERVAL_SECONDS='soon': "
     "could not convert string to float: 'soon'"),
    # Numbers that convert but make no time span.
    ("import", "VANTOREL_TASK_METRICS_UPLOAD_INTERVAL_SECONDS", "nan",
     "ValueError: VANTOREL_TASK_METRICS_UPLOAD_INTERVAL_SECONDS='nan': "
     "cannot convert float NaN to integer"),
    ("import", "VANTOREL_TASK_TIME_OF_DAY_INACTIVE_MAX_WAIT_SECONDS", "inf",
     "OverflowError: VANTOREL_TASK_TIME_OF_DAY_INACTIVE_MAX_WAIT_SECONDS='inf': "
     "cannot convert float infinity to integer"),
    ("import", "VANTOREL_FFMPEG_OUTPUT_ARGS", "'unclosed",
     "ValueError: VANTOREL_FFMPEG_OUTPUT_ARGS=\"'unclosed\": No closing quotation"),
], ids=lambda v: v if isinstance(v, str) and not v.startswith(("ValueError", "OverflowError")) else "")
def test_a_setting_that_does_not_convert_names_itself(when, name, value, last_line):
    script = CONSTRUCT if when == "construct" else IMPORT
    result = run_child(script, env=child_env(**{name: value}))
    assert result.returncode == 1, result.stderr
    assert result.stderr.strip().splitlines()[-1] == last_line


# The address ends the failure messages of items ("... Please contact <it>").
@pytest.mark.parametrize("value, address", [
    (None, "support@vantorel.com"),
    ("", "support@vantorel.com"),
    ("help@example.com", "help@example.com"),
])
def test_an_empty_support_address_stands_for_the_default(value, address):
    result = run_child("from vantorel_protocol import base_runner\n"
                       "print(base_runner.SUPPORT_ADDRESS)\n",
                       env=child_env(VANTOREL_SUPPORT_ADDRESS=value))
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == address
