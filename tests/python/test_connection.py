"""Connection refresh and the registry of open calls."""
import logging
import os
import threading
import time

import pytest

from childproc import run_child
from runners import make_runner
from vantorel_protocol import base_runner


class FakeAuthHelper:
    """Stands in for the SDK's helper: counts creations and can be made to
    block or fail."""

    def __init__(self, real, gate=None, error=None):
        self.real = real
        self.metadata = real.metadata
        self.gate = gate
        self.error = error
        self.calls = 0
        self.entered = threading.Event()

    def get_stub_and_channel(self):
        self.calls += 1
        self.entered.set()
        if self.gate is not None:
            self.gate.wait(10)
        if self.error is not None:
            raise self.error
        return self.real.get_stub_and_channel()


@pytest.fixture
def runner(platform_client_kwargs):
    return make_runner(platform_client_kwargs)


def messages(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "vantorel"]


def test_stale_stub_is_replaced_once_under_concurrency(runner):
    old = runner.stub
    gate = threading.Event()
    runner.auth_helper = helper = FakeAuthHelper(runner.auth_helper, gate=gate)
    runner._conn_error_count = 7
    threads = [threading.Thread(target=runner._update_stub, args=(old,)) for _ in range(4)]
    for t in threads:
        t.start()
    assert helper.entered.wait(10)
    gate.set()
    for t in threads:
        t.join(30)
    assert helper.calls == 1
    # A new channel is no proof that the platform answers: the error budget
    # is renewed by responses only.
    assert runner.stub is not old and runner._conn_error_count == 7
    # A caller whose stub was already replaced returns without a refresh.
    runner._update_stub(current_active_stub=old)
    assert helper.calls == 1
    # No argument: always a new connection.
    current = runner.stub
    runner._update_stub()
    assert helper.calls == 2 and runner.stub is not current


def test_a_stopping_runner_makes_no_new_channel(runner):
    runner.auth_helper = helper = FakeAuthHelper(runner.auth_helper)
    stub = runner.stub
    runner.stop()
    runner._update_stub()
    runner._update_stub(current_active_stub=stub)
    assert helper.calls == 0 and runner.stub is stub


@pytest.mark.parametrize(
    "error, level, message, stops",
    [
        (ValueError("no credentials"), "ERROR", "Failed to create new gRPC channel", False),
        # The SDK's own connect time-out is not the refresh's time-out.
        (TimeoutError("connect timed out"), "ERROR", "Failed to create new gRPC channel", False),
        (RuntimeError("cannot schedule new futures after interpreter shutdown"), "ERROR",
         "Failed to create new gRPC channel due to interpreter shutdown", True),
    ],
)
def test_failed_refresh_is_logged_and_changes_nothing(runner, caplog, error, level, message, stops):
    old = runner.stub
    runner._conn_error_count = 5
    runner.auth_helper = FakeAuthHelper(runner.auth_helper, error=error)
    with caplog.at_level(logging.INFO, logger="vantorel"):
        runner._update_stub()
    assert (level, message) in messages(caplog)
    (record,) = [r for r in caplog.records if r.getMessage() == message]
    assert record.exc_info[1] is error
    assert runner.stub is old and runner._conn_error_count == 5
    assert runner.is_stop is stops


def test_slow_refresh_times_out_and_late_pair_is_dropped(runner, caplog, monkeypatch):
    monkeypatch.setattr(base_runner, "GRPC_STREAM_READ_MESSAGE_TIMEOUT", 0.2)
    old = runner.stub
    gate = threading.Event()
    runner.auth_helper = helper = FakeAuthHelper(runner.auth_helper, gate=gate)
    with caplog.at_level(logging.INFO, logger="vantorel"):
        runner._update_stub()
    gate.set()
    assert ("WARNING", "Timed out creating new gRPC channel after 0 seconds.") in messages(caplog)
    assert runner.stub is old and helper.calls == 1
    assert not runner._stub_update_lock.locked()


HANGING_REFRESH = """
import sys, threading, time
sys.path.insert(0, {tests!r})
from runners import EchoRunner
from vantorel_protocol import base_runner

runner = EchoRunner("runner-1", "nodepool-1", "cluster-1", user_id="u", base_url={base_url!r},
                    pat={pat!r})

class Hanging:
    metadata = runner.auth_helper.metadata

    def get_stub_and_channel(self):
        threading.Event().wait()

runner.auth_helper = Hanging()
base_runner.GRPC_STREAM_READ_MESSAGE_TIMEOUT = 0.1
runner._update_stub()
print("exiting", time.monotonic(), flush=True)
"""


def test_a_hanging_creation_does_not_hold_up_exit(platform_client_kwargs):
    script = HANGING_REFRESH.format(tests=os.path.dirname(__file__), **platform_client_kwargs)
    result = run_child(script, timeout=20)
    ended = time.monotonic()
    assert result.returncode == 0, result.stderr
    assert "Timed out creating new gRPC channel after 0 seconds." in result.stderr
    (exiting,) = [line for line in result.stdout.splitlines() if line.startswith("exiting")]
    assert ended - float(exiting.split()[1]) < 2


def test_a_pair_of_the_wrong_shape_is_a_failure(runner, caplog):
    class OneItem:
        metadata = runner.auth_helper.metadata

        def get_stub_and_channel(self):
            return (object(),)

    old = runner.stub
    runner.auth_helper = OneItem()
    runner._update_stub()
    assert ("ERROR", "Failed to create new gRPC channel") in messages(caplog)
    assert runner.stub is old


def test_call_registry(runner):
    call = object()
    runner._register_stream(call)
    runner._register_stream(call)
    assert runner._active_streams == {call}
    runner._unregister_stream(call)
    runner._unregister_stream(call)  # not registered: silent
    assert runner._active_streams == set()
