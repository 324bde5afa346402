"""The stand-in platform itself: generated API, SDK and local platform server."""
import abc
import http.server
import json
import logging
import queue
import signal
import subprocess
import threading
import time

import grpc
import pytest
from google.protobuf import json_format

from childproc import PYTHON, child_env, exit_scenario_output, run_child
from platform_calls import HandCall
from vantorel.client.base import BaseClient
from vantorel.client.input import Inputs
from vantorel.utils.logging import clear_logger_context, logger, set_logger_context
from vantorel_grpc.grpc.api import resources_pb2, service_pb2
from vantorel_grpc.grpc.api.status import status_code_pb2, status_pb2
from vantorel_platform import METHOD_ANNOTATIONS, METHOD_METRICS, Exchange, builders

TIMEOUT = 10


@pytest.fixture
def hand_call(platform_server, platform_token):
    calls = []

    def make(runner_id, credential=f"Key {platform_token}"):
        call = HandCall(platform_server.base_url, credential, runner_id)
        calls.append(call)
        return call

    yield make
    for call in calls:
        call.close()


def output_post(item_id):
    return service_pb2.PostRunnerItemOutputsRequest(
        runner_id="r1", runner_item_id=item_id,
        status=status_pb2.Status(code=status_code_pb2.SUCCESS, description="Success"),
        runner_item_outputs=[resources_pb2.RunnerItemOutput(
            multi_output_response=resources_pb2.MultiOutputResponse(
                status=status_pb2.Status(code=status_code_pb2.SUCCESS)))])


def test_work_call_serves_item_and_records_the_runners_posts(platform_server, hand_call):
    platform_server.enqueue("r1", builders.runner_item("item-1"))
    call = hand_call("r1")

    response = call.next_response()
    assert response.status.code == status_code_pb2.SUCCESS
    assert [item.id for item in response.runner_items] == ["item-1"]
    metadata = dict(call.call.initial_metadata())
    assert response.status.req_id == metadata["req_id"]
    assert "tracing-span-info" in metadata

    call.send(output_post("item-1"))
    call.end_requests()
    assert list(call.call) == []  # the platform ends the call once the runner is done
    assert call.call.code() == grpc.StatusCode.OK

    [start, post] = platform_server.requests(runner_id="r1")
    assert start.request.status.code == status_code_pb2.RUNNER_STREAM_START
    assert post.request.runner_item_id == "item-1"
    assert start.call_id == post.call_id
    assert post.metadata_value("x-request-id") == "runner-by-hand"
    # The credential is checked, never kept.
    assert post.metadata_value("authorization") == "Key <redacted>"
    assert platform_server.posts("r1", "item-1") == [post]
    assert platform_server.pending("r1") == 0


def test_work_call_waits_for_work_and_plays_scripts(platform_server, hand_call):
    call = hand_call("r1")
    platform_server.wait_for(lambda: platform_server.requests(runner_id="r1"))
    seen = []

    def script(work_call):
        work_call.send_initial_metadata([("tracing-span-info", "span-x")])
        work_call.send(builders.work_response(builders.runner_item("s-1"), req_id="own"))
        seen.append(work_call.recv(timeout=TIMEOUT).runner_item_id)
        with pytest.raises(TimeoutError):
            work_call.recv(timeout=0.05)
        work_call.abort(grpc.StatusCode.UNAVAILABLE, "going away")

    platform_server.enqueue("r1", script)  # queued while the call already waits
    response = call.next_response()
    assert response.status.req_id == "own"
    assert dict(call.call.initial_metadata()) == {"tracing-span-info": "span-x"}
    call.send(output_post("s-1"))
    with pytest.raises(grpc.RpcError) as error:
        call.next_response()
    assert error.value.code() == grpc.StatusCode.UNAVAILABLE
    assert error.value.details() == "going away"
    assert seen == ["s-1"]
    assert platform_server.script_errors == []


def test_streaming_exchange_sends_every_response(platform_server, hand_call):
    first = builders.runner_item("st-1", method=resources_pb2.STREAMING_STREAMING)
    platform_server.enqueue("r1", Exchange(responses=[
        builders.work_response(first),
        builders.work_response(first),
        builders.status_response(status_code_pb2.RUNNER_STREAM_END),
    ]))
    call = hand_call("r1")
    codes = [call.next_response().status.code for _ in range(3)]
    assert codes == [status_code_pb2.SUCCESS, status_code_pb2.SUCCESS,
                     status_code_pb2.RUNNER_STREAM_END]
    call.end_requests()
    assert list(call.call) == [] and call.call.code() == grpc.StatusCode.OK


@pytest.mark.parametrize("runner_ends, code", [
    ("requests", grpc.StatusCode.OK),
    ("nothing", grpc.StatusCode.UNAVAILABLE),  # the platform aborts the call
    ("call", grpc.StatusCode.CANCELLED),
])
def test_the_end_of_a_work_call_is_recorded(platform_server, hand_call, runner_ends, code):
    responses = [builders.work_response(builders.runner_item("e-1"))]
    abort = (grpc.StatusCode.UNAVAILABLE, "going away") if runner_ends == "nothing" else None
    platform_server.enqueue("r1", Exchange(responses=responses, abort=abort))
    call = hand_call("r1")
    call.next_response()
    if runner_ends == "requests":
        call.end_requests()
    elif runner_ends == "call":
        call.call.cancel()
    (ended,) = platform_server.wait_for(
        lambda: [c for c in platform_server.calls if c.ended.is_set()])
    assert ended.code == code


def test_idle_polls_end_after_idle_poll_end(platform_server, hand_call):
    # As a real platform's long poll: a call that no entry reached ends with
    # OK and no response; the next call serves what was queued meanwhile.
    platform_server.idle_poll_end = 0.3
    idle = hand_call("r1")
    with pytest.raises(StopIteration):
        idle.next_response()
    assert idle.call.code() == grpc.StatusCode.OK
    platform_server.enqueue("r1", builders.runner_item("next"))
    assert [item.id for item in hand_call("r1").next_response().runner_items] == ["next"]


def test_control_connection_carries_cancellations_until_dropped(platform_server, hand_call):
    platform_server.enqueue("r1", builders.runner_item("never-on-control"))
    call = hand_call("control-r1")
    platform_server.wait_for(lambda: platform_server.control_calls("r1"))

    assert platform_server.cancel("r1", "item-7") == 1
    response = call.next_response()
    [item] = response.runner_items
    assert item.id == "item-7"
    assert item.processing_info.status.code == status_code_pb2.RUNNER_ITEM_CANCELLED

    assert platform_server.drop_control("r1") == 1
    assert list(call.call) == [] and call.call.code() == grpc.StatusCode.OK
    platform_server.wait_for(lambda: not platform_server.control_calls("r1"))
    assert platform_server.pending("r1") == 1  # the control call took no work
    assert platform_server.cancel("r1", "item-8") == 0


@pytest.mark.parametrize("credential", [None, "Key wrong", "Bearer wrong", "wrong"])
def test_calls_without_the_token_are_refused(platform_server, hand_call, platform_token,
                                             credential):
    platform_server.enqueue("r1", builders.runner_item("item-1"))
    call = hand_call("r1", credential=credential)
    with pytest.raises(grpc.RpcError) as error:
        call.next_response()
    assert error.value.code() == grpc.StatusCode.UNAUTHENTICATED
    assert platform_server.pending("r1") == 1
    assert platform_server.requests() == []
    assert platform_server.rejected_calls == 1

    inputs = Inputs(user_id="u", app_id="a", pat="wrong", base_url=platform_server.base_url)
    with pytest.raises(grpc.RpcError) as error:
        inputs.STUB.PostRunnerReplicaTaskMetrics(
            service_pb2.PostRunnerReplicaTaskMetricsRequest())
    assert error.value.code() == grpc.StatusCode.UNAUTHENTICATED


def test_bearer_token_is_accepted(platform_server, hand_call, platform_token):
    platform_server.enqueue("r1", builders.runner_item("item-1"))
    call = hand_call("r1", credential=f"Bearer {platform_token}")
    assert call.next_response().runner_items[0].id == "item-1"


@pytest.mark.parametrize("url", [
    "http://10.1.2.3:8080",
    "http://192.168.0.1:80",
    "http://example.com:80",
    "http://0.0.0.0:80",
    "ftp://127.0.0.1:21",
    "http://127.0.0.1:80/api",
])
def test_base_url_refused(url):
    with pytest.raises(ValueError):
        BaseClient(user_id="u", base=url, pat="p")


def test_base_url_never_echoes_credentials_in_errors():
    with pytest.raises(ValueError) as error:
        BaseClient(user_id="u", base="http://user:hunter2@127.0.0.1:80", pat="p")
    assert "hunter2" not in str(error.value)


@pytest.mark.parametrize("url, target, secure", [
    ("http://127.0.0.1:5000", "127.0.0.1:5000", False),
    ("http://127.8.9.10:5000", "127.8.9.10:5000", False),
    ("http://localhost:5000", "localhost:5000", False),
    ("http://[::1]:5000", "[::1]:5000", False),
    ("https://platform.example.com", "platform.example.com:443", True),
    ("https://platform.example.com:8443/", "platform.example.com:8443", True),
])
def test_base_url_accepted(url, target, secure):
    client = BaseClient(user_id="u", app_id="a", base=url, token="t0k3n")
    endpoint = client.auth_helper.endpoint
    assert (endpoint.target, endpoint.secure) == (target, secure)
    assert client.base == url
    assert client.user_app_id == resources_pb2.UserAppIDSet(user_id="u", app_id="a")
    assert client.auth_helper.metadata[0] == ("authorization", "Bearer t0k3n")
    assert "t0k3n" not in repr(client.auth_helper)


def test_base_client_needs_a_credential(monkeypatch):
    monkeypatch.delenv("VANTOREL_PAT", raising=False)
    monkeypatch.delenv("VANTOREL_SESSION_TOKEN", raising=False)
    with pytest.raises(ValueError):
        BaseClient(user_id="u", base="http://127.0.0.1:1")
    monkeypatch.setenv("VANTOREL_PAT", "from-env")
    client = BaseClient(user_id="u", base="http://127.0.0.1:1")
    assert client.auth_helper.metadata == [("authorization", "Key from-env")]


def test_base_client_is_a_first_base_beside_a_request_handler():
    class Runner(BaseClient, http.server.BaseHTTPRequestHandler, abc.ABC):
        def __init__(self):
            BaseClient.__init__(self, user_id="u", app_id="", base="http://127.0.0.1:1",
                                pat="p", token=None)

    runner = Runner()
    assert runner.user_app_id.user_id == "u"
    first, second = (runner.auth_helper.get_stub_and_channel()[1] for _ in range(2))
    assert first is not second
    first.close()
    second.close()


@pytest.mark.parametrize("value, level, warned", [
    ("bogus", "INFO", True),
    ("10", "INFO", True),
    (" debug ", "DEBUG", False),
    ("WARNING", "WARNING", False),
])
def test_log_level_names_a_value_that_is_no_level(value, level, warned):
    child = run_child("import logging; from vantorel.utils.logging import logger; "
                      "print(logging.getLevelName(logger.level))", env=child_env(LOG_LEVEL=value))
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == [level]
    warning = f"WARNING MainThread [req_id=- orig_req_id=-] LOG_LEVEL={value!r} is not a logging level"
    assert (warning in child.stderr) == warned, child.stderr


def test_generated_api_layout():
    assert service_pb2.RunnerItem is resources_pb2.RunnerItem
    assert service_pb2.RunnerItemOutput is resources_pb2.RunnerItemOutput
    assert 0 not in {resources_pb2.UNARY_UNARY, resources_pb2.UNARY_STREAMING,
                     resources_pb2.STREAMING_STREAMING, status_code_pb2.SUCCESS}
    flags = [resources_pb2.TAG, resources_pb2.BOUNDING_BOX, resources_pb2.POLYGON]
    assert all(flag and flag & (flag - 1) == 0 for flag in flags) and len(set(flags)) == 3


def test_upload_annotations_returns_the_refused_ones(platform_server, platform_client_kwargs):
    inputs = Inputs(user_id="u", app_id="a", **platform_client_kwargs)
    batch = [resources_pb2.Annotation(input_id="in", task_id=f"t{i}",
                                      status=status_pb2.Status(
                                          code=status_code_pb2.ANNOTATION_SUCCESS))
             for i in range(4)]
    assert inputs.upload_annotations(batch) == []

    platform_server.fail_annotations(lambda a: a.task_id in ("t1", "t3"))
    failed = inputs.upload_annotations(batch, show_log=True)
    assert [a.task_id for a in failed] == ["t1", "t3"]
    assert len(platform_server.annotations()) == 8
    record = platform_server.requests(METHOD_ANNOTATIONS)[-1]
    assert record.request.user_app_id == inputs.user_app_id
    assert record.metadata_value("authorization") == "Key <redacted>"

    platform_server.set_unary_reply(METHOD_ANNOTATIONS,
                                    error=(grpc.StatusCode.UNAVAILABLE, "down"))
    with pytest.raises(grpc.RpcError) as error:
        inputs.upload_annotations(batch)
    assert error.value.code() == grpc.StatusCode.UNAVAILABLE


def test_an_upload_the_platform_holds_ends_at_its_deadline(platform_server,
                                                           platform_client_kwargs,
                                                           monkeypatch):
    from vantorel.client import input as input_module

    monkeypatch.setattr(input_module, "UPLOAD_TIMEOUT_SECONDS", 0.3)
    inputs = Inputs(user_id="u", app_id="a", **platform_client_kwargs)
    release = threading.Event()
    platform_server.hold_annotations(release)
    errors = []

    def upload():
        try:
            inputs.upload_annotations([resources_pb2.Annotation(input_id="in")])
        except grpc.RpcError as error:
            errors.append(error.code())

    uploader = threading.Thread(target=upload)
    uploader.start()
    try:
        uploader.join(TIMEOUT)
        assert not uploader.is_alive(), "the upload waited past its deadline"
        assert errors == [grpc.StatusCode.DEADLINE_EXCEEDED]
        assert len(platform_server.annotations()) == 1  # recorded, never answered
    finally:
        release.set()
        uploader.join(TIMEOUT)
    platform_server.hold_annotations(None)
    assert inputs.upload_annotations([resources_pb2.Annotation(input_id="in")]) == []


def test_task_metrics_are_recorded(platform_server, platform_client_kwargs):
    inputs = Inputs(user_id="u", app_id="a", **platform_client_kwargs)
    request = service_pb2.PostRunnerReplicaTaskMetricsRequest(
        user_app_id=inputs.user_app_id,
        runner_replica_task_metrics=[resources_pb2.RunnerReplicaTaskMetrics(
            task_id="t1", frames_processed=3, current_frame_drop_chance=0.125)])
    # No metadata of the caller's own: the client's stub adds the credential.
    assert inputs.STUB.PostRunnerReplicaTaskMetrics(request).status.code == status_code_pb2.SUCCESS
    [metrics] = platform_server.metrics()
    assert (metrics.task_id, metrics.frames_processed) == ("t1", 3)

    platform_server.set_unary_reply(METHOD_METRICS, status=status_code_pb2.FAILURE)
    assert inputs.STUB.PostRunnerReplicaTaskMetrics(request).status.code == status_code_pb2.FAILURE
    platform_server.set_unary_reply(METHOD_METRICS, error=(grpc.StatusCode.INTERNAL, "boom"))
    with pytest.raises(grpc.RpcError):
        inputs.STUB.PostRunnerReplicaTaskMetrics(request)
    assert len(platform_server.metrics()) == 3


def test_restart_on_the_same_port_ends_open_calls_and_keeps_queued_work(platform_server,
                                                                       hand_call):
    port = platform_server.port
    waiting = hand_call("r1")
    platform_server.wait_for(lambda: platform_server.requests(runner_id="r1"))

    platform_server.stop()
    with pytest.raises(grpc.RpcError):
        waiting.next_response()
    platform_server.enqueue("r1", builders.runner_item("after-restart"))

    assert platform_server.start(port) == port
    call = hand_call("r1")
    assert call.next_response().runner_items[0].id == "after-restart"


def test_a_wait_for_a_call_that_sent_nothing_returns_as_it_opens(platform_server, hand_call):
    hand_call(None)
    began = time.monotonic()
    [call] = platform_server.wait_for(lambda: platform_server.calls, timeout=30)
    assert time.monotonic() - began < 15, "the wait saw the call only at its time-out"
    assert call.start is None


# A host that has opened a work call that sent nothing, one that waits for
# work and a control call, then leaves as `how` says: "return" from the main
# thread, or "stop" the platform first.
EXIT_WITH_OPEN_CALLS = """
import time
from platform_calls import HandCall
from vantorel_platform import LocalPlatform

platform = LocalPlatform(token="tok")
platform.start()
calls = [HandCall(platform.base_url, "Key tok", runner_id)
         for runner_id in (None, "r1", "control-r1")]
platform.wait_for(lambda: len(platform.calls) == 3 and platform.control_calls("r1")
                  and platform.requests(runner_id="r1"))
print("exiting", time.monotonic(), flush=True)
if {how!r} == "stop":
    platform.stop()
"""


@pytest.mark.parametrize("how", ["return", "stop"])
def test_open_calls_do_not_hold_the_hosts_exit(how):
    assert exit_scenario_output(EXIT_WITH_OPEN_CALLS.format(how=how), timeout=90,
                                max_exit_seconds=5) == []


def test_log_lines_carry_the_threads_request_context(capsys):
    def other_thread():
        logger.warning("line from the other thread")

    set_logger_context(req_id="req-abc", orig_req_id="runner-xyz")
    try:
        logger.warning("line with context")
        thread = threading.Thread(target=other_thread)
        thread.start()
        thread.join()
    finally:
        clear_logger_context()
    logger.warning("line after clearing")
    lines = {line.rsplit("] ", 1)[1]: line for line in capsys.readouterr().err.splitlines()}
    assert "req_id=req-abc orig_req_id=runner-xyz" in lines["line with context"]
    assert "req-abc" not in lines["line from the other thread"]
    assert "req-abc" not in lines["line after clearing"]
    assert isinstance(logger, logging.Logger)


def test_platform_process_serves_items_and_summarizes(tmp_path, platform_token):
    item = builders.runner_item("file-item")
    items = tmp_path / "items.jsonl"
    items.write_text("# queued at start\n" + json.dumps(
        {"runner_id": "r1", "item": json_format.MessageToDict(item)}) + "\n")
    env = child_env(VANTOREL_PLATFORM_TOKEN=platform_token)
    process = subprocess.Popen([PYTHON, "-m", "vantorel_platform", "--port", "0",
                                "--items", str(items)], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(line) for line in process.stdout],
                     daemon=True).start()
    call = None
    try:
        port = int(lines.get(timeout=TIMEOUT))
        call = HandCall(f"http://127.0.0.1:{port}", f"Key {platform_token}", "r1")
        assert call.next_response().runner_items[0].id == "file-item"
        call.send(output_post("file-item"))
        call.end_requests()
        list(call.call)
        summary = [lines.get(timeout=TIMEOUT) for _ in range(2)]
        assert summary[0].startswith("served runner=r1 ") and "item=file-item" in summary[0]
        assert summary[1].startswith("output runner=r1 ") and "status=SUCCESS" in summary[1]
        process.send_signal(signal.SIGTERM)
        assert process.wait(timeout=TIMEOUT) == 0
        err = process.stderr.read()
    finally:
        if call is not None:
            call.close()
        if process.poll() is None:
            process.kill()
            process.wait()
    assert platform_token not in err + "".join(summary)


STREAM_ITEM = builders.runner_item("stream-1", resources_pb2.STREAMING_STREAMING)


# The platform process's line for an entry names the item it serves, however
# the entry was queued.
@pytest.mark.parametrize("entry, shown", [
    (builders.runner_item("unary-1"), "item=unary-1 method=UNARY_UNARY"),
    (Exchange(responses=[builders.work_response(STREAM_ITEM),
                         builders.status_response(status_code_pb2.RUNNER_STREAM_END)]),
     "item=stream-1 method=STREAMING_STREAMING"),
    (builders.work_response(STREAM_ITEM), "item=stream-1 method=STREAMING_STREAMING"),
    (Exchange(responses=[builders.status_response(status_code_pb2.SUCCESS)]), "entry=Exchange"),
    (print, "entry=builtin_function_or_method"),
])
def test_served_line_names_the_item(entry, shown):
    from vantorel_platform.__main__ import summarize
    from vantorel_platform.server import Served

    assert summarize(Served(7, "r1", entry)) == f"served runner=r1 call=7 {shown}"
