"""The protocol constants and the checks of the time-out chain at load."""
import pytest

from childproc import child_env, run_child

PROBE = """
from vantorel_protocol.utils import constants as c
print(c.TIME_BETWEEN_STREAM_REQUESTS, c.SINGLE_BUFFER_WAIT_SECONDS)
"""


def load_with(value):
    env = child_env(VANTOREL_TIME_BETWEEN_STREAM_REQUESTS=value)
    result = run_child(PROBE, env=env)
    if result.returncode == 0:
        return result.stdout.split()
    return result.stderr.strip().splitlines()[-1]


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, ["60", "63"]),
        ("1796", ["1796", "1799"]),
        ("1", ["1", "43"]),
        *((v, "AssertionError: VANTOREL_TIME_BETWEEN_STREAM_REQUESTS must be positive [0]")
          for v in ("0", "-1", "-5")),
        ("40", ["40", "43"]),
        ("41", ["41", "44"]),
        (" 90 ", ["90", "93"]),
        ("1797", "AssertionError: Buffer waits too long [4]"),
        ("1836", "AssertionError: Buffer waits too long [4]"),
        ("1837", "AssertionError: Buffer waiting too long [3]"),
        ("", "ValueError: VANTOREL_TIME_BETWEEN_STREAM_REQUESTS='': "
         "invalid literal for int() with base 10: ''"),
        ("90a", "ValueError: VANTOREL_TIME_BETWEEN_STREAM_REQUESTS='90a': "
         "invalid literal for int() with base 10: '90a'"),
        ("60.0", "ValueError: VANTOREL_TIME_BETWEEN_STREAM_REQUESTS='60.0': "
         "invalid literal for int() with base 10: '60.0'"),
    ],
)
def test_time_between_stream_requests(value, expected):
    assert load_with(value) == expected


def test_fixed_values_and_sentinel():
    from vantorel_protocol.utils import constants as c

    assert (c.MAX_CONN_ERRORS, c.MAX_CONN_ERROR_INTERVAL_SEC, c.XREAD_DURATION) == (120, 1800, 40)
    assert (c.SERVER_TIMEOUT, c.REQUEST_STREAM_TOTAL_TIMEOUT) == (1850, 1845)
    assert (c.TOTAL_BUFFER_EXECUTION_SECONDS, c.MAX_MODEL_EXECUTION_SECONDS) == (1840, 1800)
    assert (c.GRPC_STREAM_READ_MESSAGE_TIMEOUT, c.GRPC_STREAM_FUTURE_TIMEOUT) == (46, 3)
    assert (c.BUFFERED_STREAM_THREAD_POOL_SIZE, c.TIME_TO_WAIT_FOR_DELETION) == (32, 300)
    assert c.TIME_BEFORE_RETRY == 1.0 and isinstance(c.TIME_BEFORE_RETRY, float)
    assert c.TIME_DELAY_BETWEEN_THREAD_STARTS == 0.02
    assert (c.REQ_ID_METADATA_KEY, c.TRACING_METADATA_KEY, c.REQ_ID_METADATA_REQUEST_KEY) == (
        "req_id", "tracing-span-info", "x-request-id")
    # Identity, never equality, marks the end of a queue.
    assert type(c.END_OF_QUEUE) is object and c.END_OF_QUEUE != object()
    for name in ("RequestStreamTimeout", "RequestStreamEmpty", "RequestStreamUserTooSlow"):
        exc = getattr(c, name)
        assert exc.__bases__ == (Exception,)
        assert exc.__module__ == "vantorel_protocol.utils.constants"
