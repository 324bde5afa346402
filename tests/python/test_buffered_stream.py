"""UnbufferedStream and BufferedStream: pass-through, read-ahead, time-outs,
failure logging, and the release of readers whose consumer went away."""
import gc
import itertools
import logging
import socket
import threading
import time

import grpc
import pytest

from childproc import run_child
from fake_time import fake_time
from vantorel_protocol.utils import buffered_stream as bs
from vantorel_protocol.utils.buffered_stream import BufferedStream, UnbufferedStream
from vantorel_protocol.utils.constants import (
    RequestStreamEmpty,
    RequestStreamTimeout,
    RequestStreamUserTooSlow,
)
from waiting import wait_until

WAIT = 10.0  # upper bound of every wait in these tests


class Halt(BaseException):
    """An error that is not an Exception (as KeyboardInterrupt is not)."""


class CallError(grpc.RpcError):
    """An error as a failed call raises it: an RpcError with a status code."""

    def __init__(self, code, details="call failed"):
        super().__init__()
        self._code, self._details = code, details

    def code(self):
        return self._code

    def details(self):
        return self._details

    def __str__(self):
        return f"<call ended with {self._code.name}: {self._details}>"


def failing(items, error):
    yield from items
    raise error


@pytest.fixture(autouse=True)
def gates():
    """Events that hold streams back; all released, and the shared pool shut
    down, after the test."""
    made = []

    def gate():
        made.append(threading.Event())
        return made[-1]

    yield gate
    for event in made:
        event.set()
    # Bounded, so that a reader left waiting by a failed test fails the
    # teardown instead of hanging the run (the exit releases it).
    done = threading.Event()
    threading.Thread(target=lambda: (BufferedStream.shutdown_executor(), done.set()),
                     daemon=True).start()
    assert done.wait(WAIT), "a reader still runs after the test"


def held(gate, items=()):
    """A stream that yields `items` once `gate` is set."""
    gate.wait(WAIT)
    yield from items


class SdkLog:
    """The records of the SDK's logger, at every level."""

    def __init__(self, caplog):
        self._caplog = caplog

    @property
    def records(self):
        return [r for r in self._caplog.records if r.name.startswith("vantorel")]


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.DEBUG, logger="vantorel")
    return SdkLog(caplog)


@pytest.fixture
def short_wait(monkeypatch):
    monkeypatch.setattr(bs, "SINGLE_BUFFER_WAIT_SECONDS", 0.05)


# --------------------------------------------------------------------------
# Both wrappers


@pytest.mark.parametrize("wrapper", [UnbufferedStream, BufferedStream])
def test_exit_stops_and_lets_the_error_through(wrapper):
    calls = []

    class Recorded(wrapper):
        def stop(self):
            calls.append("stop")
            super().stop()

    with pytest.raises(KeyError):
        with Recorded(iter([1])) as stream:
            assert next(stream) == 1
            raise KeyError("inside")
    assert calls == ["stop"]


# --------------------------------------------------------------------------
# UnbufferedStream


def test_unbuffered_reads_in_the_callers_thread_and_goes_on_after_stop(log, monkeypatch):
    monkeypatch.setenv("LOG_LEVEL", "DEBUG")
    readers = []

    def stream():
        for item in "abc":
            readers.append(threading.current_thread())
            yield item

    wrapper = UnbufferedStream(stream())
    assert next(wrapper) == "a"
    wrapper.stop()
    assert list(wrapper) == ["b", "c"]
    with pytest.raises(StopIteration):
        next(wrapper)
    assert readers == [threading.current_thread()] * 3
    assert log.records == []  # the end of the stream is never logged


@pytest.mark.parametrize(
    "level, error, logged",
    [
        (None, ValueError("bad"), False),
        ("INFO", ValueError("bad"), False),
        ("debug", ValueError("bad"), False),
        ("DEBUG", ValueError("bad"), True),
        ("DEBUG", Halt(), False),
    ],
)
def test_unbuffered_logs_failures_only_under_debug(log, monkeypatch, level, error, logged):
    wrapper = UnbufferedStream(failing([1], error))
    assert next(wrapper) == 1
    # Read when the failure happens, not when the wrapper was made.
    if level is None:
        monkeypatch.delenv("LOG_LEVEL", raising=False)
    else:
        monkeypatch.setenv("LOG_LEVEL", level)
    with pytest.raises(type(error)) as raised:
        next(wrapper)
    assert raised.value is error
    assert any(entry.name == "failing" for entry in raised.traceback)
    if logged:
        [record] = log.records
        assert record.levelno == logging.ERROR
        assert record.getMessage().startswith("bad\nTraceback (most recent call last):")
        assert "in failing" in record.getMessage()
        assert record.getMessage().endswith("ValueError: bad")
    else:
        assert log.records == []


def test_unbuffered_needs_an_iterator():
    with pytest.raises(TypeError, match="'list' object is not an iterator"):
        next(UnbufferedStream([1, 2]))


# --------------------------------------------------------------------------
# BufferedStream: reading ahead


@pytest.mark.parametrize("items", [[], [1, 2, 3]])
def test_buffered_yields_the_stream_then_ends_at_once(monkeypatch, items):
    stream = BufferedStream(iter(items))
    assert list(stream) == items
    # Nothing comes after the end: a further read does not wait for it.
    monkeypatch.setattr(bs, "SINGLE_BUFFER_WAIT_SECONDS", WAIT)
    started = time.monotonic()
    with pytest.raises(StopIteration):
        next(stream)
    assert time.monotonic() - started < WAIT / 2


def test_buffered_reads_ahead_on_the_named_pool():
    names = []

    def stream():
        for item in range(3):
            names.append(threading.current_thread().name)
            yield item

    wrapper = BufferedStream(stream(), buffer_size=0)  # no limit: reads to the end alone
    wait_until(lambda: wrapper.buffer.qsize() == 4, WAIT)  # three items and the end marker
    assert list(wrapper) == [0, 1, 2]
    assert all(name.startswith("BufferedStream") for name in names)
    assert wrapper.buffer_size == 0


GRPC_CODES = grpc.StatusCode
DEBUG_LINES = {
    GRPC_CODES.DEADLINE_EXCEEDED: "RPC DEADLINE_EXCEEDED. Likely due to current request taking "
    "too long overall.",
    GRPC_CODES.CANCELLED: "RPC CANCELLED. Likely due to client-side RPC cancellation when early "
    "stopping.",
    GRPC_CODES.UNAVAILABLE: "RPC UNAVAILABLE. Likely due to the API being down.",
}


@pytest.mark.parametrize("code", list(DEBUG_LINES))
def test_buffered_ends_quietly_on_an_expected_grpc_error(log, code):
    assert list(BufferedStream(failing([1], CallError(code)))) == [1]
    assert [(r.levelno, r.getMessage()) for r in log.records] == [(logging.DEBUG, DEBUG_LINES[code])]


@pytest.mark.parametrize(
    "error, message_start",
    [
        (CallError(GRPC_CODES.INTERNAL, "kaput"), "<call ended with INTERNAL: kaput>\nTraceback"),
        (grpc.RpcError("no status"), "no status\nTraceback"),
        (ValueError("bad item"), "Error fetching from stream\nTraceback"),
    ],
)
def test_buffered_logs_other_failures_with_their_traceback(log, error, message_start):
    assert list(BufferedStream(failing([1, 2], error))) == [1, 2]
    [record] = log.records
    assert record.levelno == logging.ERROR
    assert record.getMessage().startswith(message_start)
    assert "in failing" in record.getMessage()


def test_buffered_ends_on_a_real_unavailable_call(log):
    with socket.socket() as probe:  # a port that nothing listens on
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
        call = channel.unary_stream("/any.Service/Method")(b"", timeout=WAIT)
        assert list(BufferedStream(call)) == []
    assert [r.getMessage() for r in log.records] == [DEBUG_LINES[GRPC_CODES.UNAVAILABLE]]


def test_buffered_hands_a_too_slow_user_to_the_consumer(log):
    error = RequestStreamUserTooSlow("too slow")
    stream = BufferedStream(failing([1, 2], error))
    assert [next(stream), next(stream)] == [1, 2]
    with pytest.raises(RequestStreamUserTooSlow) as raised:
        next(stream)
    assert raised.value is error
    with pytest.raises(StopIteration):
        next(stream)
    assert log.records == []


def test_buffered_keeps_a_non_exception_in_the_reader_job(log):
    error = Halt()
    stream = BufferedStream(failing([1], error))
    assert list(stream) == [1]
    assert stream._future.exception(timeout=WAIT) is error
    assert log.records == []


# --------------------------------------------------------------------------
# BufferedStream: time limits


@pytest.mark.parametrize(
    "elapsed, error, message",
    [
        (1839.5, RequestStreamEmpty, "Timeout waiting for runner item after 0.05 seconds. This "
         "could indicate the user is sending a request stream too slowly between chunks."),
        (1840.0, RequestStreamTimeout, "Timeout waiting for runner item after 1840 seconds. Took "
         "1840.0 seconds which is too long to complete the overall request of streamed requests "
         "from the user."),
        (1900.25, RequestStreamTimeout, "Timeout waiting for runner item after 1840 seconds. Took "
         "1900.25 seconds which is too long to complete the overall request of streamed requests "
         "from the user."),
    ],
)
def test_buffered_wait_that_passes_empty(monkeypatch, short_wait, gates, elapsed, error, message):
    clock = fake_time(monkeypatch, bs, 100.0)
    stream = BufferedStream(held(gates(), [1]))
    assert stream.start_time == 100.0
    clock.now += elapsed
    with pytest.raises(error) as raised:
        next(stream)
    assert str(raised.value) == message


def test_buffered_limits_read_the_module_settings_when_used(monkeypatch, short_wait, gates):
    gate = gates()
    stream = BufferedStream(held(gate, [1]))
    monkeypatch.setattr(bs, "TOTAL_BUFFER_EXECUTION_SECONDS", 0)
    with pytest.raises(RequestStreamTimeout, match="after 0 seconds"):
        next(stream)
    gate.set()
    monkeypatch.setattr(bs, "SINGLE_BUFFER_WAIT_SECONDS", WAIT)
    assert next(stream) == 1  # a late item is still delivered


# --------------------------------------------------------------------------
# BufferedStream: the shared pool


def test_buffered_pool_is_shared_replaced_and_bounded(monkeypatch, short_wait, gates):
    BufferedStream.shutdown_executor()
    BufferedStream.shutdown_executor()  # nothing left to shut down
    assert BufferedStream._threadpool is None

    monkeypatch.setattr(bs, "BUFFERED_STREAM_THREAD_POOL_SIZE", 2)
    first_gate, second_gate = gates(), gates()
    running = [BufferedStream(held(first_gate, ["a"])), BufferedStream(held(second_gate, ["b"]))]
    withdrawn = BufferedStream(iter(["never read"]))
    queued = BufferedStream(iter(["c"]))
    pool = BufferedStream.get_executor()
    assert pool is BufferedStream._threadpool
    wait_until(lambda: all(s._future.running() for s in running), WAIT)
    assert not withdrawn._future.running() and not queued._future.running()

    withdrawn.stop()
    assert withdrawn._future.cancelled()
    with pytest.raises(RequestStreamEmpty):
        next(withdrawn)

    first_gate.set()  # a worker comes free: the queued reader runs
    queued._future.result(timeout=WAIT)
    assert list(running[0]) == ["a"]
    assert list(queued) == ["c"]

    second_gate.set()
    BufferedStream.shutdown_executor()
    assert BufferedStream._threadpool is None and pool._shutdown
    assert BufferedStream.get_executor() is not pool


def test_buffered_subclasses_share_the_pool():
    class Sub(BufferedStream):
        pass

    stream = Sub(iter([1]))
    assert list(stream) == [1]
    assert BufferedStream._threadpool is not None
    assert "_threadpool" not in vars(Sub)


def test_buffered_stop_after_the_reader_finished_changes_nothing():
    stream = BufferedStream(iter([1, 2]), buffer_size=3)
    stream._future.result(timeout=WAIT)
    stream.stop()
    assert list(stream) == [1, 2]


# --------------------------------------------------------------------------
# BufferedStream: a reader whose consumer went away lets its worker go


@pytest.mark.parametrize("leave", ["stop", "with", "drop"])
def test_buffered_reader_ends_when_its_consumer_goes(leave):
    stream = BufferedStream(itertools.count(), buffer_size=1)  # endless: the reader fills up
    assert next(stream) == 0
    future = stream._future
    if leave == "stop":
        stream.stop()
    elif leave == "with":
        with stream:
            pass
    else:
        del stream
        gc.collect()
    assert future.result(timeout=WAIT) is None
    BufferedStream.shutdown_executor()  # does not wait for a reader nobody reads


# --------------------------------------------------------------------------
# Logs carry neither a credential nor a whole response

SECRET_RESPONSE = (
    'runner_items {\n  id: "item-1"\n  auto_annotation_request {\n'
    '    authorization_value: "pat-0123456789"\n'
    '    url: "rtsp://viewer:hunter2@cam.local/live?sig=abc"\n  }\n}\n' + "data: 'x'\n" * 2000
)


def unbuffered_failure(monkeypatch, error):
    monkeypatch.setenv("LOG_LEVEL", "DEBUG")
    with pytest.raises(type(error)):
        list(UnbufferedStream(failing([], error)))


def buffered_failure(monkeypatch, error):
    list(BufferedStream(failing([], error)))


@pytest.mark.parametrize(
    "fail, error",
    [
        (unbuffered_failure, ValueError(SECRET_RESPONSE)),
        (buffered_failure, ValueError(SECRET_RESPONSE)),
        (buffered_failure, CallError(GRPC_CODES.INTERNAL, SECRET_RESPONSE)),
    ],
)
def test_failure_logs_hide_credentials_and_cut_long_texts(log, monkeypatch, fail, error):
    # The exception that was being handled is shown the same way.
    error.__context__ = RuntimeError("while using token=tok-42")
    fail(monkeypatch, error)
    [record] = log.records
    text = record.getMessage()
    for secret in ("pat-0123456789", "hunter2", "sig=abc", "tok-42"):
        assert secret not in text
    assert 'authorization_value: "***"' in text and "rtsp://***@cam.local/live?***" in text
    assert len(text) < len(SECRET_RESPONSE) / 4
    assert "(truncated, total" in text
    assert "During handling of the above exception" in text and "RuntimeError: " in text


# --------------------------------------------------------------------------
# Exit

EXIT_SCENARIOS = {
    "reader waiting for room": """
        import itertools
        from vantorel_protocol.utils.buffered_stream import BufferedStream

        stream = BufferedStream(itertools.count(), buffer_size=1)
        assert next(stream) == 0
        print("reading", flush=True)
    """,
    "daemon consumers in mid-read": """
        import itertools, threading, time
        from vantorel_protocol.utils import buffered_stream as bs
        from vantorel_protocol.utils.constants import RequestStreamEmpty

        bs.SINGLE_BUFFER_WAIT_SECONDS = 0.001

        def slow():
            for i in itertools.count():
                time.sleep(0.001)
                yield i

        started = threading.Barrier(3)

        def buffered():
            stream = bs.BufferedStream(slow(), buffer_size=1)
            started.wait()
            while True:
                try:
                    next(stream)
                    time.sleep(0.005)
                except (RequestStreamEmpty, StopIteration):
                    pass

        def unbuffered():
            started.wait()
            for _ in bs.UnbufferedStream(slow()):
                pass

        for body in (buffered, unbuffered):
            threading.Thread(target=body, daemon=True).start()
        started.wait()
        print("reading", flush=True)
    """,
}


@pytest.mark.parametrize("scenario", list(EXIT_SCENARIOS))
def test_process_exits_cleanly_while_streams_are_read(scenario):
    for _ in range(3):
        result = run_child(EXIT_SCENARIOS[scenario], timeout=30)
        assert (result.returncode, result.stdout, result.stderr) == (0, "reading\n", "")
