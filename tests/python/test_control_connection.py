"""The control connection against the local platform server."""
import logging
import re
import threading

import pytest

from log_records import has_frame, traceback_of
from waiting import wait_until
from runners import make_runner
from vantorel_grpc.grpc.api.status import status_code_pb2
from vantorel_platform.server import METHOD_WORK
from vantorel_protocol import register_item_abort_callback


@pytest.fixture
def fast_pauses(cancellation_state, monkeypatch):
    br = cancellation_state
    for name in ("_CONTROL_RECONNECT_PAUSE", "_CONTROL_ERROR_PAUSE", "_CONTROL_NO_STUB_PAUSE"):
        monkeypatch.setattr(br, name, 0.05)
    return br


@pytest.fixture
def control(platform_server, platform_client_kwargs, fast_pauses):
    """A runner whose control connection runs on its own thread."""
    runner = make_runner(platform_client_kwargs)
    thread = threading.Thread(target=fast_pauses._start_control_connection, args=(runner,),
                              name="control-connection", daemon=True)
    thread.start()
    yield runner, thread
    runner.stop()
    thread.join(10)
    assert not thread.is_alive()


def control_starts(platform):
    return [r for r in platform.requests(METHOD_WORK, "control-runner-1")
            if r.request.status.code == status_code_pb2.RUNNER_STREAM_START]


def test_cancellation_reaches_the_abort_callback(platform_server, control, caplog):
    runner, _ = control
    seen = []
    done = threading.Event()

    def on_abort(item_id):
        seen.append((item_id, threading.current_thread().name))
        if len(seen) == 2:
            done.set()

    register_item_abort_callback(on_abort)
    platform_server.wait_for(lambda: platform_server.control_calls("runner-1"))
    with caplog.at_level(logging.INFO, logger="vantorel"):
        platform_server.cancel("runner-1", "item-1")
        platform_server.cancel("runner-1", "item-1")  # a repeat within the window
        platform_server.cancel("runner-1", "item-2")
        assert done.wait(10)
    assert [s[0] for s in seen] == ["item-1", "item-2"]
    assert all(name.startswith("abort-") for _, name in seen)
    lines = [r.getMessage() for r in caplog.records]
    assert lines.count("Cancellation received on control connection for item_id: item-1") == 2

    (start,) = control_starts(platform_server)
    req = start.request
    assert (req.runner_id, req.runner_replica_id, req.nodepool_id, req.compute_cluster_id) == (
        "control-runner-1", runner.runner_replica_id, "nodepool-1", "cluster-1")
    assert req.user_app_id == runner.user_app_id and not req.runner_item_outputs
    assert (req.status.description, req.status.internal_details) == ("Control connection", "")
    assert re.fullmatch(r"runner-control-[0-9a-f]{32}", start.metadata_value("x-request-id"))
    assert runner._active_streams  # the open control call is registered


# A call that the platform ends is no stop of the runner's: an error, even
# CANCELLED, keeps its warning with the frames that raised it.
@pytest.mark.parametrize("code", [None, "UNAVAILABLE", "CANCELLED"])
def test_connection_comes_back_after_the_platform_drops_it(platform_server, control, code,
                                                            caplog):
    import grpc

    platform_server.wait_for(lambda: platform_server.control_calls("runner-1"))
    with caplog.at_level(logging.INFO, logger="vantorel"):
        platform_server.drop_control("runner-1",
                                     code=None if code is None else grpc.StatusCode[code])
        platform_server.wait_for(lambda: len(control_starts(platform_server)) == 2)
    first, second = control_starts(platform_server)
    assert first.metadata_value("x-request-id") != second.metadata_value("x-request-id")
    warnings = [r for r in caplog.records
                if r.getMessage() == "Control connection gRPC error, reconnecting in 5s..."]
    assert len(warnings) == (code is not None)
    if warnings:
        assert warnings[0].levelname == "WARNING"
        assert has_frame(traceback_of(warnings[0]), "__next__", "return self._next()")


def test_stop_ends_the_control_thread(platform_server, control, caplog):
    runner, thread = control
    platform_server.wait_for(lambda: runner._active_streams)
    with caplog.at_level(logging.DEBUG, logger="vantorel"):
        runner.stop()
        thread.join(10)
    assert not thread.is_alive() and not runner._active_streams
    lines = [(r.levelname, r.getMessage()) for r in caplog.records]
    # The stop's own cancellation of the call is no error.
    assert [line for line in lines if line[0] in ("WARNING", "ERROR")] == []
    assert lines[-1] == ("INFO", "Control connection stopped")


def test_waits_for_a_stub(platform_server, platform_client_kwargs, fast_pauses):
    runner = make_runner(platform_client_kwargs)
    stub, runner.stub = runner.stub, None
    thread = threading.Thread(target=fast_pauses._start_control_connection, args=(runner,),
                              daemon=True)
    thread.start()
    try:
        assert not platform_server.control_calls("runner-1")
        runner.stub = stub
        platform_server.wait_for(lambda: platform_server.control_calls("runner-1"))
    finally:
        runner.stop()
        thread.join(10)


def test_call_opened_after_the_stop_took_its_snapshot_is_cancelled(platform_server,
                                                                   platform_client_kwargs,
                                                                   fast_pauses):
    runner = make_runner(platform_client_kwargs)
    register = runner._register_stream

    def register_after_the_stop(call):
        runner.stop()  # its snapshot of the registered calls misses this one
        register(call)

    runner._register_stream = register_after_the_stop
    thread = threading.Thread(target=fast_pauses._start_control_connection, args=(runner,),
                              daemon=True)
    thread.start()
    thread.join(5)
    assert not thread.is_alive()
    assert not runner._active_streams


ESTABLISHED = "Control connection established, listening for cancellations..."
GRPC_ERROR = "Control connection gRPC error, reconnecting in 5s..."


def test_established_only_once_the_platform_answers(platform_server, platform_client_kwargs,
                                                    fast_pauses, caplog):
    import grpc
    import socket

    from vantorel_grpc.grpc.api import service_pb2_grpc

    runner = make_runner(platform_client_kwargs)
    reachable = runner.stub
    # A port bound but not listening: every connection attempt is refused.
    with socket.socket() as closed, caplog.at_level(logging.INFO, logger="vantorel"):
        closed.bind(("127.0.0.1", 0))
        channel = grpc.insecure_channel("127.0.0.1:%d" % closed.getsockname()[1])
        runner.stub = service_pb2_grpc.PlatformStub(channel)
        thread = threading.Thread(target=fast_pauses._start_control_connection, args=(runner,),
                                  daemon=True)
        thread.start()
        try:
            wait_until(lambda: caplog.messages.count(GRPC_ERROR) >= 2)
            assert ESTABLISHED not in caplog.messages
            runner.stub = reachable
            wait_until(lambda: ESTABLISHED in caplog.messages)
            # Answered, with no cancellation yet.
            assert platform_server.control_calls("runner-1")
        finally:
            runner.stop()
            thread.join(10)
            channel.close()
    assert not thread.is_alive()
