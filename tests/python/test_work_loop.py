"""The work loop end to end against the local platform server."""
import json
import os
import signal
import subprocess
import threading
import time

import grpc
import pytest

from childproc import (child_env, ending, faults_side_by_side, left_within, run_child,
                       signal_and_wait, start_child)
from hanging_call import FirstCallHangs, HangingCall
from log_records import has_frame, traceback_of
import runners
from runners import EchoRunner, input_texts, make_runner, outputs_of, posts_of, text_output
from waiting import wait_until
from vantorel_grpc.grpc.api import resources_pb2, service_pb2
from vantorel_grpc.grpc.api.status import status_code_pb2
from vantorel_platform.builders import cancelled_item, runner_item, status_response, work_response
from vantorel_platform.server import METHOD_WORK, Exchange
from vantorel_protocol import base_runner, get_item_id

UNARY, GENERATE, STREAM = (resources_pb2.UNARY_UNARY, resources_pb2.UNARY_STREAMING,
                           resources_pb2.STREAMING_STREAMING)


class RecordingRunner(EchoRunner):
    """Echoes, and records each hook call: (hook, input texts, item id seen)."""

    def __init__(self, *args, **kwargs):
        self.calls = []
        self.calls_lock = threading.Lock()
        super().__init__(*args, **kwargs)

    def record(self, hook, request):
        with self.calls_lock:
            self.calls.append((hook, input_texts(request), get_item_id()))

    def runner_item_predict(self, request):
        self.record("predict", request)
        if any(t == "boom" for t in input_texts(request)):
            raise RuntimeError("model failed")
        return super().runner_item_predict(request)

    def runner_item_generate(self, request):
        self.record("generate", request)
        for text in input_texts(request):
            for word in text.split():
                yield text_output(word.upper())

    def runner_item_stream(self, request_iterator):
        for item in request_iterator:
            self.record("stream", item)
            yield self.runner_item_predict(item)


def serving(platform_client_kwargs, runner_cls=RecordingRunner, **kwargs):
    return runners.serving(platform_client_kwargs, runner_cls, **kwargs)


@pytest.fixture(autouse=True)
def quick_waits(monkeypatch, cancellation_state):
    monkeypatch.setattr(base_runner, "TIME_BEFORE_RETRY", 0.05)
    monkeypatch.setattr(base_runner, "TIME_TO_WAIT_FOR_DELETION", 0.1)
    monkeypatch.setattr(base_runner, "_READ_WAIT_SECONDS", 0.2)
    monkeypatch.setattr(base_runner, "_READ_GRACE_SECONDS", 0.1)
    monkeypatch.setenv("VANTOREL_CONTROL_CHANNEL_ENABLE", "false")
    monkeypatch.setattr(base_runner, "VANTOREL_CONTROL_CHANNEL_ENABLE", False)


def test_one_item_of_each_method_type(platform_server, platform_client_kwargs):
    items = [runner_item("u-1", UNARY, ["a b"]), runner_item("g-1", GENERATE, ["x y z"])]
    stream_item = runner_item("s-1", STREAM, ["first"])
    platform_server.enqueue("runner-1", *items, Exchange(responses=[
        work_response(stream_item),
        work_response(runner_item("s-1", STREAM, ["second"])),
        status_response(status_code_pb2.RUNNER_STREAM_END),
    ]))
    with serving(platform_client_kwargs) as runner:
        (unary,) = posts_of(platform_server, "u-1")
        generated = posts_of(platform_server, "g-1", 3)
        streamed = posts_of(platform_server, "s-1", 2)

    assert outputs_of(unary) == ["A B"]
    assert (unary.runner_id, unary.nodepool_id, unary.compute_cluster_id) == (
        "runner-1", "nodepool-1", "cluster-1")
    assert unary.user_app_id == runner.user_app_id and unary.runner_replica_id == ""
    assert (unary.status.code, unary.status.description) == (status_code_pb2.SUCCESS, "Success")
    assert [outputs_of(p) for p in generated] == [["X"], ["Y"], ["Z"]]
    assert [outputs_of(p) for p in streamed] == [["FIRST"], ["SECOND"]]
    assert [c[0] for c in runner.calls] == ["predict", "generate", "stream", "predict", "stream",
                                            "predict"]
    # The model saw the item's id on its own thread.
    assert {c[2] for c in runner.calls if c[0] == "predict"} == {"u-1", "s-1"}

    starts = [r for r in platform_server.requests(METHOD_WORK, "runner-1")
              if r.request.status.code == status_code_pb2.RUNNER_STREAM_START]
    start = starts[0]
    assert start.request.runner_replica_id == runner.runner_replica_id
    assert start.request.runner_item_id == "" and start.request.status.description == "Success"
    assert start.metadata_value("x-request-id").endswith("-p")
    assert len([k for k, _ in start.metadata if k != "user-agent"]) == 2


def test_predict_item_is_chunked_and_merged(platform_server, platform_client_kwargs, monkeypatch):
    monkeypatch.setenv("VANTOREL_MAX_BATCH_SIZE", "4")
    texts = [f"t{i}" for i in range(10)]
    platform_server.enqueue("runner-1", runner_item("u-10", UNARY, texts))
    with serving(platform_client_kwargs) as runner:
        (post,) = posts_of(platform_server, "u-10")
    assert [len(c[1]) for c in runner.calls] == [4, 4, 2]
    assert outputs_of(post) == [t.upper() for t in texts]
    assert runner.input_semaphore._value == 4


@pytest.mark.parametrize("replaced", ["the instance's class", "the class's methods"])
def test_permits_go_through_a_replaced_semaphore(platform_server, platform_client_kwargs,
                                                 monkeypatch, replaced):
    # The dispatch calls the module's own semaphore directly: a semaphore of
    # another class, or methods replaced on its class, must still be called.
    monkeypatch.setenv("VANTOREL_MAX_BATCH_SIZE", "4")
    calls = []
    own = base_runner.MultiAcquireSemaphore
    acquire, release = own.acquire, own.release

    def recording_acquire(self, n=1):
        calls.append(("acquire", n))
        return acquire(self, n)

    def recording_release(self, n=1):
        calls.append(("release", n))
        return release(self, n)

    class Recording(own):
        pass

    subclass = replaced == "the instance's class"
    monkeypatch.setattr(Recording if subclass else own, "acquire", recording_acquire)
    monkeypatch.setattr(Recording if subclass else own, "release", recording_release)

    class Runner(RecordingRunner):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            if subclass:
                self.input_semaphore = Recording(4)

    platform_server.enqueue("runner-1", runner_item("u-11", UNARY, [f"t{i}" for i in range(10)]))
    with serving(platform_client_kwargs, Runner) as runner:
        posts_of(platform_server, "u-11")
    assert calls == [("acquire", 4), ("release", 4), ("acquire", 4), ("release", 4),
                     ("acquire", 2), ("release", 2)]
    assert runner.input_semaphore._value == 4


def test_generate_item_of_several_chunks(platform_server, platform_client_kwargs, monkeypatch):
    monkeypatch.setenv("VANTOREL_MAX_BATCH_SIZE", "2")
    platform_server.enqueue("runner-1", runner_item("g-5", GENERATE, ["a b c", "d", "e f", "g", "h"]))
    with serving(platform_client_kwargs, num_parallel_polls=2) as runner:
        posts = posts_of(platform_server, "g-5", 4)
        platform_server.wait_for(lambda: runner.input_semaphore._value == 2)
    # Chunks [a b c, d], [e f, g], [h], advanced sweep by sweep and merged in
    # chunk order; the item never waits for permits it holds itself.
    assert [outputs_of(p) for p in posts] == [["A", "E", "H"], ["B", "F"], ["C", "G"], ["D"]]
    assert [len(c[1]) for c in runner.calls] == [2, 2, 1]
    assert runner.input_semaphore._waiter_count == 0


def test_statuses_errors_and_the_runner_goes_on(platform_server, platform_client_kwargs, caplog):
    two = work_response(runner_item("two-a"), runner_item("two-b"))
    unknown = runner_item("odd-1", method=0)
    platform_server.enqueue(
        "runner-1",
        status_response(status_code_pb2.RUNNER_NEEDS_RETRY),
        status_response(status_code_pb2.RUNNER_STREAM_END),  # before any item: a quiet end
        status_response(status_code_pb2.CONN_DOES_NOT_EXIST),
        status_response(status_code_pb2.FAILURE),
        work_response(),  # SUCCESS without items: no work
        two,
        unknown,
        runner_item("boom-1", UNARY, ["boom"]),
        runner_item("ok-1", UNARY, ["fine"]),
    )
    with serving(platform_client_kwargs):
        (ok,) = posts_of(platform_server, "ok-1")
        # Each item comes on a call of its own, whose posts the platform
        # records on a thread of its own: a later call's post may be recorded
        # first, so every failure is waited for.
        for item_id in ("", "odd-1", "boom-1"):
            posts_of(platform_server, item_id)
        failures = [r.request for r in platform_server.posts("runner-1")
                    if r.request.status.code == status_code_pb2.RUNNER_PROCESSING_FAILED]
    assert outputs_of(ok) == ["FINE"]
    by_item = {f.runner_item_id: f for f in failures}
    assert set(by_item) == {"", "odd-1", "boom-1"}
    assert by_item[""].status.details.startswith(
        "More than one item is not supported currently. Please contact ")
    assert by_item["boom-1"].status.description == "Failed to process with runner"
    assert by_item["boom-1"].status.details == "model failed"
    # The failure carries the hook's output for the status.
    out = by_item["boom-1"].runner_item_outputs[0]
    assert out.multi_output_response.status == by_item["boom-1"].status
    lines = [r.getMessage() for r in caplog.records]
    assert any(line.startswith("Runner got a CONN_DOES_NOT_EXIST status") for line in lines)
    assert "No work to do. Waiting then starting a new request..." in lines


class FailingModel(RecordingRunner):
    """Each hook fails in its own frame; generate only after its first output."""

    def runner_item_predict(self, request):
        raise RuntimeError("model failed")

    def runner_item_generate(self, request):
        yield text_output("first")
        raise RuntimeError("model failed")

    def runner_item_stream(self, request_iterator):
        for _ in request_iterator:
            raise RuntimeError("model failed")
        yield


@pytest.mark.parametrize("method, hook, outputs_before", [
    (UNARY, "runner_item_predict", 0),
    (GENERATE, "runner_item_generate", 1),
    (STREAM, "runner_item_stream", 0),
])
def test_a_failing_hook_is_posted_and_logged_with_its_frame(
        platform_server, platform_client_kwargs, caplog, method, hook, outputs_before):
    platform_server.enqueue("runner-1", runner_item("fail-1", method, ["x"]))
    with serving(platform_client_kwargs, FailingModel):
        *outputs, failure = posts_of(platform_server, "fail-1", outputs_before + 1)
    assert [outputs_of(p) for p in outputs] == [["first"]] * outputs_before
    status = failure.status
    assert (status.code, status.description, status.details) == (
        status_code_pb2.RUNNER_PROCESSING_FAILED, "Failed to process with runner", "model failed")
    # The model's own frame, down to its failing line.
    raised = 'raise RuntimeError("model failed")'
    stack = list(status.stack_trace)
    assert has_frame("\n".join(stack), hook, raised), stack
    assert stack[0] == "Traceback (most recent call last):"
    assert stack[-2:] == ["RuntimeError: model failed", ""]
    (record,) = [r for r in caplog.records if r.getMessage() == "Failed to process with runner"]
    assert has_frame(traceback_of(record), hook, raised)


# A StopIteration raised by the host's code is the host's error, never the
# end of the runner's outputs: the item gets one failure post that names it,
# and the runner goes on. Rows that say "generator" are the reference: the
# interpreter itself makes their StopIteration an error.
class Stopping(RecordingRunner):
    """Raises StopIteration where `stop_in` says, for items whose text is "stop"."""
    stop_in = None

    def stops(self, where, request):
        return self.stop_in == where and "stop" in input_texts(request)

    def runner_item_predict(self, request):
        self.record("predict", request)
        if self.stops("predict", request):
            raise StopIteration("from the model")
        if self.stops("predict next()", request):
            next(iter([]))
        return super().runner_item_predict(request)

    def runner_item_generate(self, request):
        if self.stops("generate function", request):
            raise StopIteration("from the model")
        if self.stops("generate generator", request):
            return self.stopping_generator(request)
        return super().runner_item_generate(request)

    def stopping_generator(self, request):
        yield text_output("first")
        raise StopIteration("from the model")

    def runner_item_stream(self, request_iterator):
        if self.stop_in == "stream function" and not self.calls:  # the first item only
            self.record("stream", service_pb2.RunnerItem())
            raise StopIteration("from the model")
        return self.stream_generator(request_iterator)

    def stream_generator(self, request_iterator):
        seen = []
        for item in request_iterator:
            seen += input_texts(item)
            if self.stops("stream generator", item):
                raise StopIteration("from the model")
            yield self.runner_item_predict(item)
        if self.stop_in == "stream past its requests" and "stop" in seen:
            next(request_iterator)

    def _truncate_runner_item_output(self, result):
        if self.stop_in == "truncation" and result.multi_output_response.outputs[0].data.text.raw == "STOP":
            raise StopIteration("from the model")
        return super()._truncate_runner_item_output(result)


def streamed_item(item_id, text):
    return Exchange(responses=[work_response(runner_item(item_id, STREAM, [text])),
                               status_response(status_code_pb2.RUNNER_STREAM_END)])


def enqueue_bad_then_good(platform, method, texts):
    """Item "bad-1" with `texts` (a stream item takes the first), then "good-1"."""
    if method == STREAM:
        platform.enqueue("runner-1", streamed_item("bad-1", texts[0]),
                         streamed_item("good-1", "after"))
    else:
        platform.enqueue("runner-1", runner_item("bad-1", method, texts),
                         runner_item("good-1", method, ["after"]))


@pytest.mark.parametrize("stop_in, method, texts, details, outputs_before", [
    ("predict", UNARY, ["stop"], "generator raised StopIteration", 0),
    ("predict", UNARY, ["stop"] + ["t"] * 8, "generator raised StopIteration", 0),
    ("predict", UNARY, ["t"] * 4 + ["stop"] + ["t"] * 4, "generator raised StopIteration", 0),
    ("predict", UNARY, ["t"] * 8 + ["stop"], "generator raised StopIteration", 0),
    ("predict next()", UNARY, ["stop"], "generator raised StopIteration", 0),
    ("generate function", GENERATE, ["stop"], "generator raised StopIteration", 0),
    ("generate function", GENERATE, ["t"] * 4 + ["stop"], "generator raised StopIteration", 0),
    ("generate generator", GENERATE, ["stop"], "generator raised StopIteration", 1),
    ("stream function", STREAM, ["stop"], "from the model", 0),
    ("stream generator", STREAM, ["stop"], "generator raised StopIteration", 0),
    ("stream past its requests", STREAM, ["stop"], "generator raised StopIteration", 1),
    ("truncation", UNARY, ["stop"], "from the model", 0),
], ids=["predict", "predict, first chunk", "predict, later chunk", "predict, last chunk",
        "predict, next() on an exhausted iterator", "generate as a function",
        "generate as a function, later chunk", "generate, its own generator",
        "stream as a function", "stream, its own generator",
        "stream, next() past its requests", "overridden truncation"])
def test_a_hooks_stop_iteration_fails_its_item(platform_server, platform_client_kwargs,
                                               monkeypatch, caplog, stop_in, method, texts,
                                               details, outputs_before):
    monkeypatch.setenv("VANTOREL_MAX_BATCH_SIZE", "4")
    monkeypatch.setattr(Stopping, "stop_in", stop_in)
    enqueue_bad_then_good(platform_server, method, texts)
    with serving(platform_client_kwargs, Stopping) as runner:
        good = posts_of(platform_server, "good-1")
        *outputs, failure = posts_of(platform_server, "bad-1", outputs_before + 1)
        # Nothing more comes for the failed item, and every permit is back.
        wait_until(lambda: runner.input_semaphore._value == 4)
    assert len(platform_server.posts("runner-1", "bad-1")) == outputs_before + 1
    assert all(p.status.code == status_code_pb2.SUCCESS for p in outputs)
    assert outputs_of(good[0]) == ["AFTER"]
    status = failure.status
    assert (status.code, status.description, status.details) == (
        status_code_pb2.RUNNER_PROCESSING_FAILED, "Failed to process with runner", details)
    stack = "\n".join(status.stack_trace)
    assert {"StopIteration", "StopIteration: from the model"} & set(status.stack_trace), stack
    if details.startswith("generator"):
        assert "The above exception was the direct cause of the following exception" in stack
    assert [r.getMessage() for r in caplog.records].count("Failed to process with runner") == 1


# The host's code that the poll loop calls outside the output sequence: its
# StopIteration is an error like any other there. Raised while the call is
# opened, the pass posts a failure (no item read yet); raised by the hook
# that builds a failure post or by the clean-up, it ends the poll loop and
# comes out of start(); raised by an abort callback, it is logged.
class StoppingOnce(RecordingRunner):
    stop_in = None

    def __init__(self, *args, **kwargs):
        self.raised = threading.Event()
        super().__init__(*args, **kwargs)

    def stop_once(self, where):
        if self.stop_in == where and not self.raised.is_set():
            self.raised.set()
            raise StopIteration("from the host")

    def runner_item_predict(self, request):
        if "stop" in input_texts(request) and self.stop_in == "output for status":
            raise RuntimeError("model failed")
        return super().runner_item_predict(request)

    def get_runner_item_output_for_status(self, status):
        self.stop_once("output for status")
        return super().get_runner_item_output_for_status(status)

    def _register_stream(self, stream):
        self.stop_once("register")
        super()._register_stream(stream)

    def _unregister_stream(self, stream):
        super()._unregister_stream(stream)
        self.stop_once("unregister")

    def check_admission(self):
        self.stop_once("admission")
        return super().check_admission()


@pytest.mark.parametrize("stop_in, polls, ends_start", [
    ("register", 1, False),
    ("output for status", 1, True),
    ("unregister", 1, True),
    ("admission", 2, True),
    ("abort callback", 1, False),
])
def test_the_hosts_stop_iteration_outside_the_outputs(platform_server, platform_client_kwargs,
                                                      monkeypatch, caplog, stop_in, polls,
                                                      ends_start):
    monkeypatch.setattr(StoppingOnce, "stop_in", stop_in)
    runner = make_runner(platform_client_kwargs, StoppingOnce, num_parallel_polls=polls)
    if stop_in == "abort callback":
        def callback(item_id):
            runner.raised.set()
            raise StopIteration("from the host")
        base_runner.register_item_abort_callback(callback)
        platform_server.enqueue("runner-1", work_response(cancelled_item("bad-1")))
    else:
        platform_server.enqueue("runner-1", runner_item("bad-1", UNARY, ["stop"]))
    if stop_in != "register":
        platform_server.enqueue("runner-1", runner_item("good-1", UNARY, ["after"]))
    errors, item_ids_after = [], []

    def start():
        try:
            runner.start()
        except BaseException as error:  # noqa: B902 - reported to the test
            errors.append(error)
        item_ids_after.append(get_item_id())

    thread = threading.Thread(target=start)
    thread.start()
    try:
        assert runner.raised.wait(15)
        if stop_in == "register":
            # Queued once the failed pass's call has ended: the next pass's
            # call may reach the platform before it, and the platform hands
            # its next item to whichever call asks first, a call the runner
            # no longer reads included.
            posts_of(platform_server, "")
            (failed,) = [c for c in platform_server.calls_of("runner-1") if c.call_id in {
                p.call_id for p in platform_server.posts("runner-1", "")}]
            assert failed.ended.wait(15)
            platform_server.enqueue("runner-1", runner_item("good-1", UNARY, ["after"]))
        if not ends_start:
            assert outputs_of(posts_of(platform_server, "good-1")[0]) == ["AFTER"]
        elif stop_in == "admission":
            # The primary poll thread serves on; start() reports the other's end.
            assert outputs_of(posts_of(platform_server, "good-1")[0]) == ["AFTER"]
        else:
            thread.join(15)
            assert not thread.is_alive()
    finally:
        runner.stop()
        thread.join(30)
    assert not thread.is_alive()
    assert [type(e) for e in errors] == ([StopIteration] if ends_start else [])
    # The clean-up went to its end: the serving thread holds no item id.
    assert item_ids_after == [None]
    if ends_start:
        assert errors[0].args == ("from the host",)
    posts = platform_server.posts("runner-1", "bad-1")
    lines = [r.getMessage() for r in caplog.records]
    if stop_in == "register":
        # Before the item was read: the failure names no item (the platform
        # may hand the item to the next call, which serves it).
        # Waited for: the next call's posts may arrive before the first call's.
        (failure,) = posts_of(platform_server, "")
        assert failure.status.details == "from the host"
        assert [outputs_of(p.request) for p in posts] in ([], [["STOP"]])
    elif stop_in in ("unregister", "admission"):
        # Served by the primary poll thread; after the clean-up's error the
        # queued output still went out.
        assert [outputs_of(p) for p in posts_of(platform_server, "bad-1")] == [["STOP"]]
    elif stop_in == "abort callback":
        wait_until(lambda: "Abort callback raised exception for item_id bad-1" in
                   [r.getMessage() for r in caplog.records])
    else:
        assert posts == []
    # A pass that failed before reading its item drains it: no call is left
    # waiting for responses that nobody reads.
    wait_until(lambda: not base_runner._calls_in_flight, 10)


# A hook that gives back nothing or the wrong type fails its item once.
class Misanswering(RecordingRunner):
    answer = None

    def runner_item_predict(self, request):
        if input_texts(request) == ["bad"]:
            return self.answer
        return super().runner_item_predict(request)

    def runner_item_generate(self, request):
        if input_texts(request) == ["bad"]:
            return self.answer
        return super().runner_item_generate(request)

    def runner_item_stream(self, request_iterator):
        if not self.calls:  # the first item only
            self.record("stream", service_pb2.RunnerItem())
            return self.answer
        return super().runner_item_stream(request_iterator)


class GivesNoIterator:
    """Iterable by its looks only: iter() refuses what its __iter__ gives."""

    def __iter__(self):
        return None


def bad_fails_once_and_good_is_served(platform, client_kwargs, method, texts):
    """Serves "bad-1" with `texts`, then "good-1", with a Misanswering runner."""
    enqueue_bad_then_good(platform, method, texts)
    with serving(client_kwargs, Misanswering):
        (good,) = posts_of(platform, "good-1")
    assert outputs_of(good) == ["AFTER"]
    (failure,) = posts_of(platform, "bad-1")
    assert failure.status.code == status_code_pb2.RUNNER_PROCESSING_FAILED
    assert len(platform.posts("runner-1", "bad-1")) == 1
    return failure


@pytest.mark.parametrize("method", [UNARY, GENERATE, STREAM], ids=["predict", "generate", "stream"])
@pytest.mark.parametrize("answer", [None, 5, GivesNoIterator],
                         ids=["None", "an int", "an __iter__ giving no iterator"])
def test_a_hook_answering_the_wrong_type_fails_its_item_once(platform_server,
                                                             platform_client_kwargs,
                                                             monkeypatch, method, answer):
    monkeypatch.setattr(Misanswering, "answer", answer() if isinstance(answer, type) else answer)
    failure = bad_fails_once_and_good_is_served(platform_server, platform_client_kwargs, method,
                                                ["bad"])
    hook = {UNARY: "runner_item_predict", GENERATE: "runner_item_generate",
            STREAM: "runner_item_stream"}[method]
    given = type(Misanswering.answer).__name__
    expected = "RunnerItemOutput" if method == UNARY else "an iterable of RunnerItemOutput"
    assert failure.status.details == f"{hook} returned {given}; expected {expected}"


# The merged output of a split predict item is its first chunk's: a chunk
# answering None fails the item wherever it stands, and loses no outputs.
@pytest.mark.parametrize("texts", [["bad", "a", "b"], ["a", "bad", "b"], ["a", "b", "bad"]],
                         ids=["first chunk", "middle chunk", "last chunk"])
def test_a_chunk_answering_none_fails_its_predict_item(platform_server, platform_client_kwargs,
                                                       monkeypatch, texts):
    monkeypatch.setenv("VANTOREL_MAX_BATCH_SIZE", "1")
    monkeypatch.setattr(Misanswering, "answer", None)
    bad_fails_once_and_good_is_served(platform_server, platform_client_kwargs, UNARY, texts)


# A wrong answer names its hook and what it gave, in the failure's details
# and in the ERROR record's traceback; the item's status is the usual failure.
class WrongAnswers(RecordingRunner):
    """Gives `answer` where a RunnerItemOutput belongs, for the "bad" input only."""
    answer = None

    def runner_item_predict(self, request):
        if "bad" in input_texts(request):
            return self.answer
        return super().runner_item_predict(request)

    def runner_item_generate(self, request):
        if "bad" in input_texts(request):
            yield text_output("first")
            yield self.answer
        else:
            yield from super().runner_item_generate(request)

    def runner_item_stream(self, request_iterator):
        for item in request_iterator:
            yield self.answer if "bad" in input_texts(item) else self.runner_item_predict(item)


HOOKS = [(UNARY, ["bad"], "runner_item_predict returned"),
         (UNARY, ["bad", "a", "b"], "runner_item_predict returned"),  # the first of three chunks
         (GENERATE, ["bad"], "runner_item_generate yielded"),
         (STREAM, ["bad"], "runner_item_stream yielded")]
WRONG = [(None, "NoneType"), (42, "int"), (resources_pb2.RunnerItem(), "RunnerItem")]


# A generator's None that no output precedes in the merge is skipped (below).
@pytest.mark.parametrize("method, texts, hook, answer, given", [
    (*h, *w) for h in HOOKS for w in WRONG if not (h[0] == GENERATE and w[0] is None)])
def test_a_wrong_answer_names_its_hook(platform_server, platform_client_kwargs, monkeypatch, caplog,
                                       method, texts, hook, answer, given):
    if len(texts) > 1:
        monkeypatch.setenv("VANTOREL_MAX_BATCH_SIZE", "1")
    monkeypatch.setattr(WrongAnswers, "answer", answer)
    enqueue_bad_then_good(platform_server, method, texts)
    with serving(platform_client_kwargs, WrongAnswers):
        posts_of(platform_server, "good-1")
        *outputs, failure = posts_of(platform_server, "bad-1", 2 if method == GENERATE else 1)
    assert len(platform_server.posts("runner-1", "bad-1")) == len(outputs) + 1
    expected = f"{hook} {given}; expected RunnerItemOutput"
    assert (failure.status.code, failure.status.description, failure.status.details) == (
        status_code_pb2.RUNNER_PROCESSING_FAILED, "Failed to process with runner", expected)
    (record,) = [r for r in caplog.records if r.getMessage() == "Failed to process with runner"]
    assert record.levelname == "ERROR"
    assert traceback_of(record).endswith(f"TypeError: {expected}\n")


def test_a_generators_lone_none_is_skipped_with_a_warning(platform_server, platform_client_kwargs,
                                                          monkeypatch, caplog):
    monkeypatch.setattr(WrongAnswers, "answer", None)
    enqueue_bad_then_good(platform_server, GENERATE, ["bad"])
    with serving(platform_client_kwargs, WrongAnswers):
        posts_of(platform_server, "good-1")
    assert [outputs_of(p) for p in posts_of(platform_server, "bad-1")] == [["first"]]
    assert [(r.levelname, r.getMessage()) for r in caplog.records if "yielded" in r.getMessage()] == [
        ("WARNING", "runner_item_generate yielded None; expected RunnerItemOutput. Skipped.")]


class WrongFailureOutput(RecordingRunner):
    def runner_item_predict(self, request):
        raise RuntimeError("model failed")

    def get_runner_item_output_for_status(self, status):
        return None


def test_a_wrong_output_for_a_failure_names_its_hook(platform_server, platform_client_kwargs):
    # As any error of that hook: nothing is posted, and the poll thread ends
    # with the error, out of start().
    platform_server.enqueue("runner-1", runner_item("bad-1", UNARY, ["x"]))
    runner = make_runner(platform_client_kwargs, WrongFailureOutput, num_parallel_polls=1)
    try:
        with pytest.raises(TypeError) as raised:
            runner.start()
    finally:
        runner.stop()
    assert str(raised.value) == (
        "get_runner_item_output_for_status returned NoneType; expected RunnerItemOutput")
    assert platform_server.posts("runner-1", "bad-1") == []


def the_first_call_odd(original, odd):
    """`original`, but `odd` in its place for the first call."""
    calls = []

    def replaced(*args, **kwargs):
        calls.append(None)
        return (odd if len(calls) == 1 else original)(*args, **kwargs)
    return replaced


class NoIteratorCall:
    """A work call that is no iterator, as a replaced stub might give."""

    def done(self):
        return True

    def cancel(self):
        return False

    def add_done_callback(self, callback):
        callback(self)


class OddStub:
    """The runner's stub, whose first work call is a NoIteratorCall."""

    def __init__(self, stub):
        self.stub = stub
        self.ProcessRunnerItems = the_first_call_odd(stub.ProcessRunnerItems,
                                                     lambda *args, **kwargs: NoIteratorCall())

    def __getattr__(self, name):
        return getattr(self.stub, name)


class OddStubRunner(RecordingRunner):
    def _update_stub(self, current_active_stub=None):
        super()._update_stub(current_active_stub)
        if not isinstance(self.stub, OddStub):
            self.stub = OddStub(self.stub)


# What the host gives the runner to advance (its stream wrapper's __enter__
# and __iter__, its stub's work call) is checked as next() and iter() check
# it: a pass that gets no iterator fails like any other pass, and the runner
# serves on. Wrong only once, so that the next items show it.
@pytest.mark.parametrize("replace, gives, details", [
    *[(on, value, f"'{type(value).__name__}' object is not an iterator")
      for on in ("the class", "a subclass") for value in (None, 42, [])],
    ("__iter__", None, "iter() returned non-iterator of type 'NoneType'"),
    ("the stub", None, None),
], ids=["__enter__ of the class gives None", "__enter__ of the class gives 42",
        "__enter__ of the class gives []", "__enter__ of a subclass gives None",
        "__enter__ of a subclass gives 42", "__enter__ of a subclass gives []",
        "__iter__ gives None", "the stub's work call is no iterator"])
def test_an_object_that_is_no_iterator_fails_only_its_pass(platform_server, platform_client_kwargs,
                                                           monkeypatch, replace, gives, details):
    wrapper = base_runner.UnbufferedStream
    runner_cls = RecordingRunner
    if replace == "the class":
        monkeypatch.setattr(wrapper, "__enter__",
                            the_first_call_odd(wrapper.__enter__, lambda self: gives))
    elif replace == "a subclass":
        monkeypatch.setattr(base_runner, "UnbufferedStream", type("Odd", (wrapper,), {
            "__enter__": the_first_call_odd(wrapper.__enter__, lambda self: gives)}))
    elif replace == "__iter__":
        monkeypatch.setattr(wrapper, "__iter__",
                            the_first_call_odd(wrapper.__iter__, lambda self: gives))
    else:
        runner_cls = OddStubRunner
    before_its_first_read = replace in ("the class", "a subclass")
    if not before_its_first_read:
        enqueue_bad_then_good(platform_server, UNARY, ["first"])
    with serving(platform_client_kwargs, runner_cls):
        if before_its_first_read:
            # The failure names no item. Work is queued once the failed call
            # has ended: the platform would hand it to that call, unread.
            (failure,) = posts_of(platform_server, "")
            assert failure.status.details == details
            (record,) = platform_server.posts("runner-1", "")
            (call,) = [c for c in platform_server.calls if c.call_id == record.call_id]
            assert call.client_done.wait(10)
            enqueue_bad_then_good(platform_server, UNARY, ["first"])
        assert outputs_of(posts_of(platform_server, "good-1")[0]) == ["AFTER"]
        (bad,) = posts_of(platform_server, "bad-1")
    if replace == "__iter__":
        assert (bad.status.code, bad.status.details) == (status_code_pb2.RUNNER_PROCESSING_FAILED,
                                                         details)
    else:
        # The stub's odd call never reached the platform: the next call serves the item.
        assert outputs_of(bad) == ["FIRST"]
    assert len(platform_server.posts("runner-1", "bad-1")) == 1
    assert len(platform_server.posts("runner-1", "")) == (1 if before_its_first_read else 0)


class ClosingBadly(RecordingRunner):
    """Its generator for the text "bad" yields what cannot be posted, and for
    "first" one good output; closed, it raises as `close_error` says. The
    text "boom" fails its hook."""
    close_error = None

    def closing_badly(self, first):
        if self.close_error == "a bare except":
            swallowed = False
            while True:
                try:
                    yield first
                except:  # noqa: E722 - careless model code swallows GeneratorExit
                    if swallowed:  # once is enough to show it
                        raise
                    swallowed = True
        try:
            yield first
        finally:
            raise ValueError("from the model's finally")

    def runner_item_generate(self, request):
        texts = input_texts(request)
        if texts == ["boom"]:
            raise RuntimeError("model failed")
        if texts in (["bad"], ["first"]):
            return self.closing_badly(5 if texts == ["bad"] else text_output("FIRST"))
        return super().runner_item_generate(request)

    def runner_item_stream(self, request_iterator):
        if not self.calls:  # the first item only
            self.record("stream", service_pb2.RunnerItem())
            return self.closing_badly(5)
        return super().runner_item_stream(request_iterator)


# An item fails while its hook's generator is open; the clean-up closes the
# generator, whose close raises. The item has its one failure post for what
# failed it, the close's error is logged once with its item, the permits
# come back and the runner serves on.
@pytest.mark.parametrize("method, close_error, texts, details, polls", [
    (GENERATE, "a bare except", ["bad"], None, 1),
    (GENERATE, "a finally", ["bad"], None, 1),
    (GENERATE, "a finally", ["bad"], None, 2),
    (STREAM, "a bare except", ["bad"], None, 1),
    (STREAM, "a finally", ["bad"], None, 1),
    (GENERATE, "a finally", ["first", "boom"], "model failed", 1),
], ids=["generate, a bare except", "generate, a finally", "generate, a finally, 2 polls",
        "stream, a bare except", "stream, a finally", "generate, another chunk's hook fails"])
def test_a_generator_whose_close_raises_fails_only_its_item(
        platform_server, platform_client_kwargs, monkeypatch, caplog, method, close_error, texts,
        details, polls):
    monkeypatch.setenv("VANTOREL_MAX_BATCH_SIZE", "1")
    monkeypatch.setattr(ClosingBadly, "close_error", close_error)
    enqueue_bad_then_good(platform_server, method, texts)
    with serving(platform_client_kwargs, ClosingBadly, num_parallel_polls=polls) as runner:
        assert outputs_of(posts_of(platform_server, "good-1")[0]) == ["AFTER"]
        (failure,) = posts_of(platform_server, "bad-1")
        wait_until(lambda: runner.input_semaphore._value == 1)
    assert failure.status.code == status_code_pb2.RUNNER_PROCESSING_FAILED
    if details:
        assert failure.status.details == details
    assert len(platform_server.posts("runner-1", "bad-1")) == 1
    (logged,) = [r for r in caplog.records if r.getMessage() ==
                 "Exception while closing the model's outputs for item bad-1"]
    error = logged.exc_info[1]
    assert (type(error), str(error)) == ({
        "a bare except": (RuntimeError, "generator ignored GeneratorExit"),
        "a finally": (ValueError, "from the model's finally")}[close_error])
    if close_error == "a finally":  # the interpreter gives the other no frame
        assert has_frame(traceback_of(logged), "closing_badly",
                         'raise ValueError("from the model\'s finally")')


def test_value_error_of_the_model_fails_only_its_item(platform_server, platform_client_kwargs,
                                                      caplog):
    class Picky(RecordingRunner):
        def runner_item_predict(self, request):
            if input_texts(request) == ["bad"]:
                raise ValueError("not a valid input")
            return super().runner_item_predict(request)

    platform_server.enqueue("runner-1", runner_item("bad-1", UNARY, ["bad"]),
                            runner_item("good-1", UNARY, ["good"]))
    with serving(platform_client_kwargs, Picky):
        (failed,) = posts_of(platform_server, "bad-1")
        (good,) = posts_of(platform_server, "good-1")
    assert (failed.status.code, failed.status.description, failed.status.details) == (
        status_code_pb2.RUNNER_PROCESSING_FAILED, "Failed to process with runner",
        "not a valid input")
    assert outputs_of(good) == ["GOOD"]
    assert ("ERROR", "Failed to process with runner") in [
        (r.levelname, r.getMessage()) for r in caplog.records]


def test_other_grpc_errors_are_retried_without_counting(platform_server, platform_client_kwargs,
                                                        caplog):
    platform_server.enqueue(
        "runner-1",
        Exchange(abort=(grpc.StatusCode.INTERNAL, "platform trouble")),
        Exchange(abort=(grpc.StatusCode.RESOURCE_EXHAUSTED, "platform busy")),
        runner_item("after-errors", UNARY, ["ok"]),
    )
    with serving(platform_client_kwargs):
        (post,) = posts_of(platform_server, "after-errors")
        records = list(caplog.records)  # before the stop
    lines = [(r.levelname, r.getMessage()) for r in records]
    assert outputs_of(post) == ["OK"]
    assert [r.request.runner_item_id for r in platform_server.posts("runner-1")] == ["after-errors"]
    assert lines.count(("ERROR", "Encountered a non-recoverable gRPC error")) == 2
    # Logged with the frames of the client library that raised it.
    assert all(has_frame(traceback_of(r), "__next__", "return self._next()") for r in records
               if r.getMessage() == "Encountered a non-recoverable gRPC error")
    # Not counted against the connection-error budget.
    assert not [line for line in lines if line[1].startswith("Encountered a recoverable")]


class EnteredStream(base_runner.UnbufferedStream):
    """The stream wrapper, counting its entries and exits."""
    entered = exited = 0

    def __enter__(self):
        EnteredStream.entered += 1
        return super().__enter__()

    def __exit__(self, *exc_info):
        EnteredStream.exited += 1
        return super().__exit__(*exc_info)


# Every work call's responses are read through base_runner.UnbufferedStream:
# with LOG_LEVEL=DEBUG it logs the call's failure before the runner handles
# it, whether it is the package's own class or one put in its place.
@pytest.mark.parametrize("wrapper", ["own", "replaced"])
@pytest.mark.parametrize("level", ["DEBUG", "INFO"])
def test_a_work_calls_failure_passes_through_the_stream_wrapper(platform_server,
                                                                platform_client_kwargs,
                                                                monkeypatch, caplog, wrapper,
                                                                level):
    monkeypatch.setenv("LOG_LEVEL", level)
    if wrapper == "replaced":
        monkeypatch.setattr(EnteredStream, "entered", 0)
        monkeypatch.setattr(EnteredStream, "exited", 0)
        monkeypatch.setattr(base_runner, "UnbufferedStream", EnteredStream)
    platform_server.enqueue("runner-1", Exchange(abort=(grpc.StatusCode.INTERNAL, "platform trouble")),
                            runner_item("after", UNARY, ["ok"]))
    with serving(platform_client_kwargs):
        (post,) = posts_of(platform_server, "after")
        records = list(caplog.records)
    assert outputs_of(post) == ["OK"]
    messages = [r.getMessage() for r in records if r.levelname == "ERROR"]
    logged = [m for m in messages if "platform trouble" in m]
    assert len(logged) == (1 if level == "DEBUG" else 0), messages
    assert messages.count("Encountered a non-recoverable gRPC error") == 1
    if wrapper == "replaced":
        assert EnteredStream.entered >= 2 and EnteredStream.exited >= 2


def recording_registry(cls, calls):
    """`cls`'s registry methods wrapped so that each call appends (change, call)
    to `calls`, by name."""
    def recording(name, change):
        own = getattr(cls, name)

        def replaced(self, call):
            calls.append((change, call))
            own(self, call)
        return replaced
    return {"_register_stream": recording("_register_stream", "register"),
            "_unregister_stream": recording("_unregister_stream", "unregister")}


# Registry methods of a subclass, or replaced on the base class itself, see
# every work call opened and ended.
@pytest.mark.parametrize("replaced_on", ["a subclass", "the base class"])
def test_overridden_registry_methods_see_each_call(platform_server, platform_client_kwargs,
                                                   monkeypatch, replaced_on):
    calls = []
    methods = recording_registry(RecordingRunner, calls)
    runner_cls = RecordingRunner
    if replaced_on == "a subclass":
        runner_cls = type("Registering", (RecordingRunner,), methods)
    else:
        for name, method in methods.items():
            monkeypatch.setattr(base_runner.BaseRunner, name, method)
    platform_server.enqueue("runner-1", runner_item("u-1", UNARY, ["a"]))
    with serving(platform_client_kwargs, runner_cls):
        posts_of(platform_server, "u-1")
        wait_until(lambda: len(calls) >= 2)
    (first, second) = calls[:2]
    assert (first[0], second[0]) == ("register", "unregister") and first[1] is second[1]


def counting(cls, name, calls):
    """`cls`'s `name` wrapped so that each call appends `name` to `calls`."""
    own = getattr(cls, name)

    def replaced(self, *args):
        calls.append(name)
        return own(self, *args)
    return replaced


# The package's own stream wrapper is read without its method calls only
# while its class still has its own methods: one replaced on the class
# itself, before the runner starts or while it serves, is called for every
# later work call (__iter__ for every work call that brings an item, once
# its first response is read). __new__ is the next test's.
@pytest.mark.parametrize("name,when", [
    *[(name, "before the start") for name in
      ("__init__", "__iter__", "__next__", "__enter__", "__exit__", "stop")],
    ("__next__", "while serving"),
    ("__exit__", "while serving"),
])
def test_methods_replaced_on_the_stream_wrapper_class_are_called(
        platform_server, platform_client_kwargs, monkeypatch, name, when):
    wrapper = base_runner.UnbufferedStream
    calls, registry = [], []
    Registering = type("Registering", (RecordingRunner,),
                       recording_registry(RecordingRunner, registry))

    def registered():
        return sum(1 for change, _ in registry if change == "register")

    if when == "before the start":
        monkeypatch.setattr(wrapper, name, counting(wrapper, name, calls))
    with serving(platform_client_kwargs, Registering):
        if when == "while serving":
            platform_server.enqueue("runner-1", runner_item("first", UNARY, ["first"]))
            assert outputs_of(posts_of(platform_server, "first")[0]) == ["FIRST"]
            monkeypatch.setattr(wrapper, name, counting(wrapper, name, calls))
            # Work calls opened from now on; the one already reading (it may
            # take the next item) was opened before.
            registered_before = registered()
        for i in range(3):
            platform_server.enqueue("runner-1", runner_item(f"w-{i}", UNARY, [f"item {i}"]))
            assert outputs_of(posts_of(platform_server, f"w-{i}")[0]) == [f"ITEM {i}"]
    # Every work call has ended once the runner has stopped.
    if when == "while serving":
        assert len(calls) >= registered() - registered_before >= 2
    elif name == "__iter__":
        assert len(calls) == 3
    elif name == "__next__":
        assert len(calls) >= registered() >= 3
    else:
        assert len(calls) == registered() >= 3


# The interpreter cannot undo a class's __new__ (construction with arguments
# fails ever after), so it is replaced in a child of its own.
NEW_REPLACED_ON_THE_WRAPPER = """
import sys
sys.path.insert(0, {tests!r})
from runners import EchoRunner, serving
from waiting import wait_until
from vantorel_protocol import base_runner

made, registered, answered = [], [], []

class Runner(EchoRunner):
    def _register_stream(self, call):
        registered.append(call)
        super()._register_stream(call)

    def runner_item_predict(self, request):
        answered.append(request)
        return super().runner_item_predict(request)

own_new = base_runner.UnbufferedStream.__new__
base_runner.UnbufferedStream.__new__ = staticmethod(
    lambda cls, *args: made.append(cls) or own_new(cls))
with serving({client!r}, Runner):
    wait_until(lambda: len(answered) == 3)
print(len(made), len(registered))
"""


def test_new_replaced_on_the_stream_wrapper_class_is_called(platform_server,
                                                            platform_client_kwargs):
    platform_server.enqueue("runner-1", *(runner_item(f"n-{i}", UNARY, ["a"]) for i in range(3)))
    code = NEW_REPLACED_ON_THE_WRAPPER.format(tests=os.path.dirname(__file__),
                                              client=platform_client_kwargs)
    result = run_child(code, env=child_env(VANTOREL_CONTROL_CHANNEL_ENABLE="false"))
    assert result.returncode == 0, result.stderr
    made, registered = map(int, result.stdout.split())
    assert made == registered >= 3


# A monkeypatch restored by hand (`original = C.m; C.m = patched; ...;
# C.m = original`) leaves the class its own method: the runner serves every
# item as before. An alias of the runner's stop in a subclass stops it.
@pytest.mark.parametrize("cls, name", [
    *[(base_runner.UnbufferedStream, name) for name in
      ("__init__", "__iter__", "__next__", "__enter__", "__exit__", "stop")],
    *[(base_runner.BaseRunner, name) for name in
      ("_register_stream", "_unregister_stream", "_truncate_runner_item_output")],
], ids=lambda value: value if isinstance(value, str) else value.__name__)
def test_methods_restored_by_hand_serve_as_before(platform_server, platform_client_kwargs,
                                                  monkeypatch, cls, name):
    own = cls.__dict__[name]
    original = getattr(cls, name)
    monkeypatch.setattr(cls, name, lambda *args: original(*args))
    setattr(cls, name, original)
    assert cls.__dict__[name] is own
    items = [runner_item("u-1", UNARY, ["a b"]), runner_item("g-1", GENERATE, ["c d"]),
             streamed_item("s-1", "e"), runner_item("u-2", UNARY, ["f"])]
    platform_server.enqueue("runner-1", *items)

    class Halting(RecordingRunner):
        halt = base_runner.BaseRunner.stop

    with serving(platform_client_kwargs, Halting) as runner:
        posts = {item_id: posts_of(platform_server, item_id, count)
                 for item_id, count in (("u-1", 1), ("g-1", 2), ("s-1", 1), ("u-2", 1))}
        runner.halt()
        assert runner.is_stop
    assert {item_id: [outputs_of(p) for p in item_posts] for item_id, item_posts in posts.items()} == {
        "u-1": [["A B"]], "g-1": [["C"], ["D"]], "s-1": [["E"]], "u-2": [["F"]]}
    assert len(platform_server.posts("runner-1")) == 5


# A work call that the platform cancels while the runner serves is an error
# of the connection, logged as such and answered by a new channel.
def test_a_call_cancelled_by_the_platform_is_logged_and_reconnected(platform_server,
                                                                    platform_client_kwargs,
                                                                    caplog):
    platform_server.enqueue(
        "runner-1", Exchange(abort=(grpc.StatusCode.CANCELLED, "platform cancelled")),
        runner_item("after-cancel", UNARY, ["ok"]))
    with serving(platform_client_kwargs) as runner:
        channel = runner.channel
        posts_of(platform_server, "after-cancel")
        records = list(caplog.records)  # before the stop
    lines = [(r.levelname, r.getMessage()) for r in records]
    assert ("ERROR", "gRPC error in receive_iterator") in lines
    assert ("INFO", "Successfully created new gRPC channel.") in lines
    assert runner.channel is not channel


def test_a_deadline_on_the_call_is_a_time_out_caused_by_the_call_error(
        platform_server, platform_client_kwargs, caplog):
    platform_server.enqueue(
        "runner-1", Exchange(abort=(grpc.StatusCode.DEADLINE_EXCEEDED, "too late")),
        runner_item("after-deadline", UNARY, ["ok"]))
    with serving(platform_client_kwargs):
        posts_of(platform_server, "after-deadline")
        (record,) = [r for r in caplog.records if r.getMessage() == "Exception in receive_iterator"]
    error = record.exc_info[1]
    assert str(error) == "Deadline exceeded while waiting for message from gRPC stream."
    assert error.__cause__.code() == grpc.StatusCode.DEADLINE_EXCEEDED
    # The cause is printed with the frames that raised it.
    assert has_frame(traceback_of(record), "__next__", "return self._next()")


def test_a_response_from_the_platform_renews_the_error_budget(platform_server,
                                                              platform_client_kwargs):
    platform_server.enqueue("runner-1", runner_item("renew-1", UNARY, ["x"]))
    runner = make_runner(platform_client_kwargs, RecordingRunner, num_parallel_polls=1)
    runner._conn_error_count, runner._last_successful_conn_time = 50, 0.0
    thread = threading.Thread(target=runner.start)
    thread.start()
    try:
        posts_of(platform_server, "renew-1")
        renewed = (runner._conn_error_count, runner._last_successful_conn_time > 0)
    finally:
        runner.stop()
        thread.join(30)
    assert renewed == (0, True)


def test_cancellation_on_the_work_stream(platform_server, platform_client_kwargs):
    aborted = threading.Event()
    base_runner.register_item_abort_callback(lambda item_id: aborted.set())
    platform_server.enqueue("runner-1", work_response(cancelled_item("c-1")),
                            runner_item("after-c", UNARY, ["next"]))
    with serving(platform_client_kwargs):
        assert aborted.wait(15)
        posts_of(platform_server, "after-c")
    assert not platform_server.posts("runner-1", "c-1")
    assert "c-1" in base_runner._recently_aborted_ids_set


def test_cancellation_on_the_control_connection_stops_a_stream(platform_server,
                                                               platform_client_kwargs,
                                                               monkeypatch):
    monkeypatch.setattr(base_runner, "VANTOREL_CONTROL_CHANNEL_ENABLE", True)
    monkeypatch.setattr(base_runner, "_CONTROL_RECONNECT_PAUSE", 0.05)
    release = threading.Event()

    class Endless(RecordingRunner):
        def runner_item_generate(self, request):
            for i in range(1000):
                if i == 5:
                    release.wait(15)
                yield text_output(str(i))

    platform_server.enqueue("runner-1", runner_item("long-1", GENERATE, ["x"]),
                            runner_item("after-long", UNARY, ["ok"]))
    with serving(platform_client_kwargs, Endless):
        posts_of(platform_server, "long-1", 5)
        platform_server.wait_for(lambda: platform_server.control_calls("runner-1"))
        platform_server.cancel("runner-1", "long-1")
        wait_until(lambda: "long-1" in base_runner._recently_aborted_ids_set)
        release.set()
        posts_of(platform_server, "after-long")
    # Outputs stop within one check interval of the cancellation.
    assert len(platform_server.posts("runner-1", "long-1")) < 20


# The two ways a served item ends early. A cancel on the control connection
# runs the abort callback at once, and the outputs go on being posted until
# the next check (every tenth output of a streamed item). The end of the work
# call drops every output after it, and the callback runs only if a check
# comes before the generator ends. Either way the generator runs to its end.
@pytest.mark.parametrize("how, outputs, called, posted", [
    ("control", 5, True, 5),
    ("control", 30, True, None),
    ("end of the call", 5, False, 3),
    ("end of the call", 30, True, 3),
])
def test_a_cancel_and_the_end_of_the_call(platform_server, platform_client_kwargs, monkeypatch,
                                          how, outputs, called, posted):
    if how == "control":
        monkeypatch.setattr(base_runner, "VANTOREL_CONTROL_CHANNEL_ENABLE", True)
        monkeypatch.setattr(base_runner, "_CONTROL_RECONNECT_PAUSE", 0.05)
    aborted = threading.Event()
    base_runner.register_item_abort_callback(lambda item_id: aborted.set())
    held, ran_out = threading.Event(), threading.Event()

    class Held(RecordingRunner):
        def runner_item_generate(self, request):
            for i in range(outputs):
                if i == 3:
                    held.wait(15)
                yield text_output(str(i))
            ran_out.set()

    item = runner_item("held-1", GENERATE, ["x"])

    def serve_then_end(call):
        call.send(work_response(item, req_id=call.req_id))
        platform_server.wait_for(lambda: len(platform_server.posts("runner-1", "held-1")) >= 3)

    platform_server.enqueue("runner-1", item if how == "control" else serve_then_end,
                            runner_item("after-1", UNARY, ["next"]))
    with serving(platform_client_kwargs, Held) as runner:
        posts_of(platform_server, "held-1", 3)
        if how == "control":
            platform_server.wait_for(lambda: platform_server.control_calls("runner-1"))
            platform_server.cancel("runner-1", "held-1")
            assert aborted.wait(15)
        else:
            wait_until(lambda: all(c.done() for c in runner._active_streams), 15)
        held.set()
        assert ran_out.wait(15)
        posts_of(platform_server, "after-1")
    # An abort is recorded before its callback is handed to the abort pool.
    assert ("held-1" in base_runner._recently_aborted_ids_set) == called
    assert not called or aborted.wait(15)
    if posted is not None:
        assert len(platform_server.posts("runner-1", "held-1")) == posted


class StopsReadingEarly(RecordingRunner):
    """Its stream hook leaves the item's later requests unread."""

    how = None

    def runner_item_stream(self, request_iterator):
        if self.how == "a function that reads one request":
            return [self.runner_item_predict(next(request_iterator))]
        return self.stream_generator(request_iterator)

    def stream_generator(self, request_iterator):
        for item in request_iterator:
            if self.how == "raises at its first request":
                raise RuntimeError("model failed")
            yield self.runner_item_predict(item)
            return


def stream_of_two(item_id):
    return Exchange(responses=[work_response(runner_item(item_id, STREAM, ["a"])),
                               work_response(runner_item(item_id, STREAM, ["b"])),
                               status_response(status_code_pb2.RUNNER_STREAM_END)])


# The client library reports a call done only once its responses are read:
# a call that a hook left unread would stay in _calls_in_flight for good.
@pytest.mark.parametrize("how", ["raises at its first request", "answers the first and returns",
                                 "a function that reads one request"])
def test_a_stream_hook_that_stops_reading_early_leaves_no_call_in_flight(
        platform_server, platform_client_kwargs, monkeypatch, how):
    monkeypatch.setattr(StopsReadingEarly, "how", how)
    items = [f"s-{i}" for i in range(20)]
    platform_server.enqueue("runner-1", *map(stream_of_two, items),
                            runner_item("after", UNARY, ["next"]))
    with serving(platform_client_kwargs, StopsReadingEarly):
        posts = [posts_of(platform_server, item_id) for item_id in items]
        posts_of(platform_server, "after")
        wait_until(lambda: not base_runner._calls_in_flight, 10)
    codes = {post.status.code for (post,) in posts}
    if how == "raises at its first request":
        assert codes == {status_code_pb2.RUNNER_PROCESSING_FAILED}
    else:
        assert codes == {status_code_pb2.SUCCESS}
        assert {tuple(outputs_of(post)) for (post,) in posts} == {("A",)}
    # Each call ended as the platform ends it once the runner's requests
    # end, never cancelled with its outputs.
    served = {record.call_id for record in platform_server.served if isinstance(record.entry, Exchange)}
    streamed = [c for c in platform_server.calls_of("runner-1") if c.call_id in served]
    assert len(streamed) == len(items)
    platform_server.wait_for(lambda: all(c.ended.is_set() for c in streamed))
    assert {c.code for c in streamed} == {grpc.StatusCode.OK}


def held_open(item_id, release, gap=None, answered=None):
    """A platform script: stream item `item_id` of two requests, the runner's
    posts until its requests end (then `answered` is set), and the call held
    open until `release` is set: silent (`gap` None) or sending one more
    request every `gap` seconds."""
    def script(call):
        call.send(work_response(runner_item(item_id, STREAM, ["a"]), req_id=call.req_id))
        call.send(work_response(runner_item(item_id, STREAM, ["b"]), req_id=call.req_id))
        call.read_until_end()
        if answered is not None:
            answered.set()
        while not release.wait(30 if gap is None else gap):
            call.send(work_response(runner_item(item_id, STREAM, ["more"]), req_id=call.req_id))
    return script


def drain_threads():
    return [t for t in threading.enumerate() if t.name.startswith(("drain-", "reader-"))]


HOLDS = {"stays silent": None, "keeps sending": 0.5, "floods every 10 ms": 0.01}


# The platform may keep a call open after the runner's answer (a client that
# keeps sending, a slow network): the poll threads serve on at once, and the
# call leaves _calls_in_flight once the platform ends it.
@pytest.mark.parametrize("polls", [1, 2])
@pytest.mark.parametrize("hold", list(HOLDS))
def test_a_call_the_platform_keeps_open_does_not_hold_the_poll_thread(
        platform_server, platform_client_kwargs, monkeypatch, hold, polls):
    monkeypatch.setattr(StopsReadingEarly, "how", "answers the first and returns")
    release = threading.Event()
    held = [f"s-{i}" for i in range(polls)]  # one for each poll thread
    platform_server.enqueue("runner-1", *(held_open(i, release, HOLDS[hold]) for i in held),
                            runner_item("after", UNARY, ["next"]))
    try:
        with serving(platform_client_kwargs, StopsReadingEarly, num_parallel_polls=polls):
            answers = [posts_of(platform_server, item_id) for item_id in held]
            answered = time.monotonic()
            posts_of(platform_server, "after")
            assert time.monotonic() - answered < 1
            assert base_runner._calls_in_flight  # the held calls are drained
            release.set()
            wait_until(lambda: not base_runner._calls_in_flight, 10)
    finally:
        release.set()
    assert [outputs_of(post) for (post,) in answers] == [["A"]] * polls


# A drain's time limit counts from the hand-off, whatever the platform sends:
# past it the call is cancelled and leaves _calls_in_flight. Calls held at
# once are drained by a bounded number of threads.
@pytest.mark.parametrize("hold", ["stays silent", "floods every 10 ms"])
def test_drained_calls_end_at_the_limit_on_bounded_threads(
        platform_server, platform_client_kwargs, monkeypatch, hold):
    monkeypatch.setattr(StopsReadingEarly, "how", "answers the first and returns")
    monkeypatch.setattr(base_runner, "_DRAIN_LIMIT_SECONDS", 0.5)
    release = threading.Event()
    held = [f"s-{i}" for i in range(40)]
    platform_server.enqueue("runner-1", *(held_open(i, release, HOLDS[hold]) for i in held),
                            runner_item("after", UNARY, ["next"]))
    most = 0
    try:
        with serving(platform_client_kwargs, StopsReadingEarly):
            def served():
                nonlocal most
                most = max(most, len([t for t in drain_threads() if t.name.startswith("drain-")]))
                return platform_server.posts("runner-1", "after")
            wait_until(served, 10)
            wait_until(lambda: not base_runner._calls_in_flight, 10)
            assert not release.is_set()
    finally:
        release.set()
    assert most <= 3, most  # two readers and their keeper
    assert all(len(posts_of(platform_server, i)) == 1 for i in held)
    calls = [c for c in platform_server.calls_of("runner-1") if c.start is not None]
    platform_server.wait_for(lambda: all(c.ended.is_set() for c in calls))
    cancelled = [c for c in calls if c.code == grpc.StatusCode.CANCELLED]
    assert len(cancelled) >= len(held)  # each held call, past its limit


# A stop cancels every drained call at once and ends the drain threads, and
# the answers given before it go out: start() returns with no drain thread
# left.
@pytest.mark.parametrize("polls", [1, 2])
def test_a_stop_ends_every_drain(platform_server, platform_client_kwargs, monkeypatch, polls):
    monkeypatch.setattr(StopsReadingEarly, "how", "answers the first and returns")
    release = threading.Event()
    held = [f"s-{i}" for i in range(4)]
    platform_server.enqueue("runner-1", *(held_open(i, release, 0.01) for i in held))
    runner = make_runner(platform_client_kwargs, StopsReadingEarly, num_parallel_polls=polls)
    serving_thread = threading.Thread(target=runner.start, daemon=True)
    serving_thread.start()
    try:
        for item_id in held:
            posts_of(platform_server, item_id)
        stopping = threading.Thread(target=runner.stop, daemon=True)
        stopping.start()
        stopping.join(5)
        serving_thread.join(5)
        assert not stopping.is_alive() and not serving_thread.is_alive()
        assert not [t for t in threading.enumerate() if t.name.startswith("drain-")]
        wait_until(lambda: not drain_threads(), 3)
        calls = [c for c in platform_server.calls_of("runner-1") if c.start is not None]
        platform_server.wait_for(lambda: all(c.ended.is_set() for c in calls), 3)
    finally:
        release.set()
    wait_until(lambda: not base_runner._calls_in_flight, 5)


class AnswersLarge(RecordingRunner):
    """Its stream hook yields one 20 MB answer to the first request and returns."""

    returned = None

    def runner_item_stream(self, request_iterator):
        next(request_iterator)
        yield text_output("x" * (20 << 20))
        self.returned.set()


# A stop right after a stream hook returned its answer lets that answer go
# out before it cancels the call, even one the platform then keeps open.
@pytest.mark.parametrize("polls", [1, 2])
@pytest.mark.parametrize("delay", [0, 0.01, 0.02, 0.05])
def test_a_stop_just_after_a_large_answer_loses_nothing(
        platform_server, platform_client_kwargs, monkeypatch, delay, polls):
    returned, release = threading.Event(), threading.Event()
    monkeypatch.setattr(AnswersLarge, "returned", returned)
    platform_server.enqueue("runner-1", held_open("big", release))
    runner = make_runner(platform_client_kwargs, AnswersLarge, num_parallel_polls=polls)
    serving_thread = threading.Thread(target=runner.start, daemon=True)
    serving_thread.start()
    try:
        assert returned.wait(15)
        time.sleep(delay)  # the moment of the stop, not a synchronisation
        stopped = time.monotonic()
        runner.stop()
        serving_thread.join(10)
        assert not serving_thread.is_alive()
        assert time.monotonic() - stopped < 5
        (post,) = posts_of(platform_server, "big", timeout=5)
    finally:
        release.set()
    assert len(outputs_of(post)[0]) == 20 << 20


# A model that streams until it is closed, whose call the platform ends: its
# outputs are drained, and a stop that comes meanwhile closes it.
@pytest.mark.parametrize("polls", [1, 2])
def test_a_stop_while_an_aborted_items_outputs_are_drained(platform_server, platform_client_kwargs,
                                                           polls):
    aborted, drained, closed = threading.Event(), threading.Event(), threading.Event()
    base_runner.register_item_abort_callback(lambda item_id: aborted.set())

    class Endless(RecordingRunner):
        def runner_item_generate(self, request):
            after_abort = 0
            try:
                while True:
                    if aborted.is_set():
                        after_abort += 1
                        if after_abort == 20:  # read by the drain, which posts nothing
                            drained.set()
                    threading.Event().wait(0.001)
                    yield text_output("x")
            finally:
                closed.set()

    platform_server.enqueue("runner-1", Exchange(
        responses=[work_response(runner_item("g-1", GENERATE, ["x"]))],
        abort=(grpc.StatusCode.ABORTED, "gone")))
    runner = make_runner(platform_client_kwargs, Endless, num_parallel_polls=polls)
    # Daemons: a stop that never returns fails the test instead of holding the run.
    serving_thread = threading.Thread(target=runner.start, daemon=True)
    serving_thread.start()
    try:
        assert drained.wait(15)
    finally:
        stopping = threading.Thread(target=runner.stop, daemon=True)
        stopping.start()
        stopping.join(5)
        serving_thread.join(5)
    assert not stopping.is_alive() and not serving_thread.is_alive()
    assert closed.is_set()


def test_reconnects_after_the_platform_drops_the_connection(platform_server,
                                                             platform_client_kwargs):
    platform_server.enqueue("runner-1", runner_item("before", UNARY, ["one"]))
    with serving(platform_client_kwargs):
        posts_of(platform_server, "before")
        port = platform_server.port
        platform_server.stop()
        platform_server.start(port)
        platform_server.enqueue("runner-1", runner_item("after", UNARY, ["two"]))
        (post,) = posts_of(platform_server, "after", timeout=30)
    assert outputs_of(post) == ["TWO"]


@pytest.mark.parametrize(
    "later_code, merged_code",
    [
        (status_code_pb2.FAILURE, status_code_pb2.FAILURE),  # a later failure wins
        (0, status_code_pb2.SUCCESS),  # a later chunk without a status keeps the first's
    ],
)
def test_merged_output_status(platform_server, platform_client_kwargs, monkeypatch, later_code,
                              merged_code):
    monkeypatch.setenv("VANTOREL_MAX_BATCH_SIZE", "2")

    class LaterChunksDiffer(RecordingRunner):
        def runner_item_predict(self, request):
            texts = input_texts(request)
            return text_output(*texts, code=status_code_pb2.SUCCESS if "a" in texts else later_code)

    platform_server.enqueue("runner-1", runner_item("m-1", UNARY, ["a", "b", "c", "d", "e"]))
    with serving(platform_client_kwargs, LaterChunksDiffer):
        (post,) = posts_of(platform_server, "m-1")
    response = post.runner_item_outputs[0].multi_output_response
    assert outputs_of(post) == ["a", "b", "c", "d", "e"]
    assert response.status.code == merged_code


def test_output_above_the_size_limit_is_truncated(platform_server, platform_client_kwargs,
                                                  monkeypatch):
    monkeypatch.setattr(base_runner, "MAX_RUNNER_RESPONSE_SIZE", 4000)

    class Big(RecordingRunner):
        def runner_item_predict(self, request):
            return text_output("x" * 8000)

    platform_server.enqueue("runner-1", runner_item("big-1", UNARY, ["a"]))
    with serving(platform_client_kwargs, Big):
        (post,) = posts_of(platform_server, "big-1")
    response = post.runner_item_outputs[0].multi_output_response
    assert response.status.description == "Success (output truncated to fit size limit)"
    assert response.outputs[0].data.text.raw.endswith("[TRUNCATED - output exceeded size limit]")
    assert post.runner_item_outputs[0].ByteSize() <= 4000


def test_output_that_cannot_be_cut_enough_is_posted_as_a_failure(platform_server,
                                                                 platform_client_kwargs, monkeypatch):
    monkeypatch.setattr(base_runner, "MAX_RUNNER_RESPONSE_SIZE", 4000)

    class ManySmall(RecordingRunner):
        def runner_item_predict(self, request):
            return text_output(*["y" * 100] * 100)  # short texts are never cut

    platform_server.enqueue("runner-1", runner_item("many-1", UNARY, ["a"]))
    with serving(platform_client_kwargs, ManySmall):
        (post,) = posts_of(platform_server, "many-1")
    assert post.status.code == status_code_pb2.RUNNER_PROCESSING_FAILED
    assert post.status.description == "Output exceeds the maximum response size"
    assert "above the limit of 4000 bytes" in post.status.details


# An overriding truncation, of a subclass or replaced on the base class
# itself, is called; its own measurement stands only for the object it measured.
@pytest.mark.parametrize("replaced_on", ["a subclass", "the base class"])
def test_an_output_swapped_by_an_overriding_truncation_is_still_measured(
        platform_server, platform_client_kwargs, monkeypatch, replaced_on):
    monkeypatch.setattr(base_runner, "MAX_RUNNER_RESPONSE_SIZE", 4000)

    class Swapping(RecordingRunner):
        def _truncate_runner_item_output(self, result):
            return text_output("z" * 8000), False

    runner_cls = Swapping
    if replaced_on == "the base class":
        runner_cls = RecordingRunner
        monkeypatch.setattr(base_runner.BaseRunner, "_truncate_runner_item_output",
                            Swapping.__dict__["_truncate_runner_item_output"])
    platform_server.enqueue("runner-1", runner_item("swap-1", UNARY, ["a"]))
    with serving(platform_client_kwargs, runner_cls):
        (post,) = posts_of(platform_server, "swap-1")
    assert post.status.code == status_code_pb2.RUNNER_PROCESSING_FAILED
    assert "above the limit of 4000 bytes" in post.status.details


def test_large_outputs_go_out_whole_one_item_after_another(platform_server,
                                                           platform_client_kwargs):
    # Large enough that the poll thread waits for the library to take each post.
    size = 5 << 20

    class Large(RecordingRunner):
        def runner_item_predict(self, request):
            out = service_pb2.RunnerItemOutput()
            out.multi_output_response.status.code = status_code_pb2.SUCCESS
            mark = input_texts(request)[0].encode()
            out.multi_output_response.outputs.add().data.image.base64 = mark * (size // len(mark))
            return out

    ids = [f"large-{i}" for i in range(4)]
    platform_server.enqueue("runner-1", *[runner_item(i, UNARY, [f"<{i}>"]) for i in ids])
    with serving(platform_client_kwargs, Large):
        posts = {i: posts_of(platform_server, i, timeout=30) for i in ids}
    for i in ids:
        (post,) = posts[i]
        (data,) = [o.data.image.base64 for out in post.runner_item_outputs
                   for o in out.multi_output_response.outputs]
        mark = f"<{i}>".encode()
        assert data == mark * (size // len(mark)), i
        assert post.status.code == status_code_pb2.SUCCESS


def reader_threads():
    return [t for t in threading.enumerate() if t.name.startswith("reader-")]


def test_readers_keep_the_scheduling_policy_they_inherit(platform_server, platform_client_kwargs):
    # A reader that never preempted on wake-up (SCHED_BATCH) waited out a whole
    # time slice per response once every CPU was busy: half the loop's pace.
    platform_server.enqueue("runner-1", runner_item("p-1", UNARY, ["a"]))
    with serving(platform_client_kwargs, num_parallel_polls=2):
        posts_of(platform_server, "p-1")
        wait_until(reader_threads)
        policies = set()
        for reader in reader_threads():
            try:
                policies.add(os.sched_getscheduler(reader.native_id))
            except ProcessLookupError:  # the reader of an earlier runner, ending
                pass
        assert policies == {os.sched_getscheduler(0)}


def test_a_read_that_hangs_times_out_and_the_poll_thread_goes_on(
        platform_server, platform_client_kwargs, caplog):
    hanging = HangingCall()
    platform_server.enqueue("runner-1", runner_item("after-1", UNARY, ["later"]))
    runner = make_runner(platform_client_kwargs, RecordingRunner, num_parallel_polls=1)
    runner.stub = FirstCallHangs(hanging)
    thread = threading.Thread(target=runner.start, name="test-runner")
    thread.start()
    try:
        # The time-out reconnects, and the new connection serves the item.
        (post,) = posts_of(platform_server, "after-1")
        assert outputs_of(post) == ["LATER"]
        assert hanging.cancelled.is_set() and not hanging.read_ended.is_set()
    finally:
        runner.stop()
        hanging.release.set()
        thread.join(30)
    assert not thread.is_alive()
    lines = [r.getMessage() for r in caplog.records]
    assert any(line.startswith("Timed out getting message after ")
               and line.endswith("Stream active: False. Server may be slow or unresponsive.")
               for line in lines)
    assert "Receive stream timed out waiting for next message. Forcing retry." in lines
    # The abandoned read's worker ends once its read returns, like the others.
    assert hanging.read_ended.wait(10)
    wait_until(lambda: not reader_threads())


class RecordsLogContext(RecordingRunner):
    """Its stream hook records the log context's request id at each request."""

    def runner_item_stream(self, request_iterator):
        from vantorel.utils import logging as sdk_logging
        for item in request_iterator:
            self.record("stream", item)
            self.seen.append(sdk_logging._context.req_id)
            yield self.runner_item_predict(item)


# Every request of a stream gets the request id of its call's initial
# metadata as log context, or, when the metadata names none, an id made up
# for that request.
@pytest.mark.parametrize("metadata", ["the platform's", "without a request id"])
def test_each_request_of_a_stream_gets_the_calls_request_id(platform_server, platform_client_kwargs,
                                                             monkeypatch, metadata):
    if metadata == "without a request id":
        platform_server.initial_metadata = [("tracing-span-info", "span-x")]
    seen = []
    monkeypatch.setattr(RecordsLogContext, "seen", seen, raising=False)
    platform_server.enqueue("runner-1", Exchange(responses=[
        *(work_response(runner_item("s-1", STREAM, [text])) for text in ("a", "b", "c")),
        status_response(status_code_pb2.RUNNER_STREAM_END)]))
    with serving(platform_client_kwargs, RecordsLogContext):
        posts_of(platform_server, "s-1", count=3)
        wait_until(lambda: len(seen) == 3)
    (call,) = [c for c in platform_server.calls_of("runner-1") if c.start is not None
               and any(isinstance(r.entry, Exchange) and r.call_id == c.call_id
                       for r in platform_server.served)]
    if metadata == "the platform's":
        assert seen == [call.req_id] * 3
    else:
        assert all(req_id.startswith("unset-rpc-") for req_id in seen)
        assert len(set(seen)) == 3


SILENT_STREAM_CLIENT = """
import json, sys, threading
sys.path.insert(0, {tests!r})
from runners import EchoRunner
from waiting import wait_until
from vantorel_protocol import base_runner, get_item_id

ended, served = [], threading.Event()

class Runner(EchoRunner):
    def runner_item_predict(self, request):
        if get_item_id() == "after":
            served.set()
        return super().runner_item_predict(request)

    def runner_item_stream(self, request_iterator):
        item_id = get_item_id()
        try:
            for item in request_iterator:
                yield self.runner_item_predict(item)
        finally:
            ended.append(item_id)

runner = Runner("runner-1", "nodepool-1", "cluster-1", user_id="u", base_url={base_url!r},
                pat={pat!r}, num_parallel_polls=1)
thread = threading.Thread(target=runner.start, name="serving")
thread.start()
try:
    assert served.wait(60)
    wait_until(lambda: not base_runner._calls_in_flight, 20)
    wait_until(lambda: len([t for t in threading.enumerate() if t.name.startswith("reader-")]) <= 1, 20)
    print(json.dumps(sorted(ended)), flush=True)
finally:
    runner.stop()
    thread.join(30)
"""


def stream_client(item_id, late, hold, release, answers):
    """A platform script: a stream item whose client sends its first request,
    then its second one after `late` seconds (None: never). The runner's
    posts are kept in `answers` with their time since the first request; the
    call then ends, or (`hold`) stays open, silent, until `release`."""
    def script(call):
        call.send(work_response(runner_item(item_id, STREAM, ["a"]), req_id=call.req_id))
        sent = time.monotonic()
        if late is not None:
            release.wait(late)  # the client's own pace
            call.send(work_response(runner_item(item_id, STREAM, ["b"]), req_id=call.req_id))
        while (post := call.recv(timeout=20)) is not None:
            answers.setdefault(item_id, []).append((time.monotonic() - sent, post))
        if hold:
            release.wait(60)
    return script


# A client that stops sending after its first request gets what a late request
# gets, once the longest gap allowed (TIME_BETWEEN_STREAM_REQUESTS + 5 s)
# has passed: the item fails, and the poll thread serves on. The read given
# up leaves nothing behind: the call ends (by the platform, or cancelled
# once its drain limit passes while the platform holds it open), the hook's
# generator is closed, and the given-up reader ends.
def test_a_stream_client_silent_after_its_first_request(platform_server, platform_client_kwargs):
    release, answers = threading.Event(), {}
    cases = {"late": (1.5, False), "silent": (None, False), "silent-held-open": (None, True)}
    platform_server.enqueue("runner-1", *(stream_client(item_id, late, hold, release, answers)
                                          for item_id, (late, hold) in cases.items()),
                            runner_item("after", UNARY, ["next"]))
    script = SILENT_STREAM_CLIENT.format(tests=os.path.dirname(__file__), **platform_client_kwargs)
    env = child_env(VANTOREL_CONTROL_CHANNEL_ENABLE="false", VANTOREL_TIME_BETWEEN_STREAM_REQUESTS="1")
    try:
        result = run_child(script, timeout=90, env=env)
    finally:
        release.set()
    assert result.returncode == 0, result.stderr[-3000:]
    assert json.loads(result.stdout) == sorted(cases)
    assert outputs_of(posts_of(platform_server, "after")[0]) == ["NEXT"]
    failures = {}
    for item_id in cases:
        (first_at, first), (failed_at, failure) = answers[item_id]
        assert outputs_of(first) == ["A"]
        failures[item_id] = failure.status
        assert failure.status.code == status_code_pb2.RUNNER_PROCESSING_FAILED
        if item_id != "late":
            assert 5.5 < failed_at < 8, failed_at  # 1 s + 5 s after the first request
    assert failures["late"].description == (
        "Receive queue in runner timed out waiting on a request from customer. Please send "
        "requests faster to the API.")
    assert failures["late"].details == (
        "Timeout waiting for runner item after 1 seconds. This could indicate the user is "
        "sending a request stream too slowly between chunks.")
    for item_id in ("silent", "silent-held-open"):
        for field in ("code", "description", "details", "internal_details"):
            assert getattr(failures[item_id], field) == getattr(failures["late"], field)


ABANDONED_READ_AT_EXIT = """
import sys, threading, time
sys.path.insert(0, {tests!r})
from hanging_call import FirstCallHangs, HangingCall
from runners import EchoRunner
from vantorel_protocol import base_runner
base_runner._READ_WAIT_SECONDS = 0.2
base_runner._READ_GRACE_SECONDS = 0.1
base_runner.TIME_BEFORE_RETRY = 0.05

in_finalizer, exiting = threading.Event(), threading.Event()

class Finalized:
    def __del__(self):
        in_finalizer.set()
        exiting.wait(10)
        time.sleep(1)  # the exit goes on meanwhile, and takes the pool's lock
        print("finalized", flush=True)

runner = EchoRunner("runner-1", "nodepool-1", "cluster-1", user_id="u", base_url={base_url!r},
                    pat={pat!r}, num_parallel_polls=1)
hanging = HangingCall(lambda: RuntimeError(Finalized()))
runner.stub = FirstCallHangs(hanging)

def drive():
    assert hanging.cancelled.wait(30)
    hanging.release.set()  # the given-up read ends: its worker drops the error
    assert in_finalizer.wait(30)
    runner.stop()

threading.Thread(target=drive, name="drive").start()
runner.start()
exiting.set()
"""


# The worker of a given-up read drops its outcome, and so may run a finalizer
# that lets go of the GIL, while the exit takes the pool's lock with the GIL.
def test_an_abandoned_read_dropped_during_exit_does_not_hang_it(platform_client_kwargs):
    script = ABANDONED_READ_AT_EXIT.format(tests=os.path.dirname(__file__), **platform_client_kwargs)
    result = run_child(script, timeout=30, env=child_env(VANTOREL_CONTROL_CHANNEL_ENABLE="false"))
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["finalized"]


INTERRUPTED_WHILE_READING = """
import sys
sys.path.insert(0, {tests!r})
from runners import EchoRunner

class Runner(EchoRunner):
    def runner_item_stream(self, request_iterator):  # answers the first request only
        yield self.runner_item_predict(next(request_iterator))

runner = Runner("runner-1", "nodepool-1", "cluster-1", user_id="u", base_url={base_url!r},
                pat={pat!r}, num_parallel_polls={polls})
runner.start()
print("returned", flush=True)
"""


# The one poll thread, the main thread, waits on its work call: for a read
# (no work queued), draining a call after its item was cancelled, which the
# platform keeps open until the runner's requests end, or draining the
# requests that the model left unread from a platform that keeps the call
# open, or that floods it with requests. Each wait ends at once on Ctrl-C (the
# poll loop's own interrupt) and on SIGTERM; SIGTERM also with two poll threads.
@pytest.mark.parametrize("signum, polls", [(signal.SIGINT, 1), (signal.SIGTERM, 1),
                                           (signal.SIGTERM, 2)],
                         ids=["SIGINT", "SIGTERM", "SIGTERM-2-polls"])
@pytest.mark.parametrize("waiting, line", [
    ("for a read", "Loop iteration: 0"),
    ("draining", "Draining remaining request items after cancellation"),
    # The drain runs off the poll thread, which waits for its next work meanwhile.
    ("draining what the model left unread", "Loop iteration: 1"),
    ("draining a flood the model left unread", "Loop iteration: 1"),
])
def test_a_signal_while_the_main_thread_waits_on_its_call(platform_server, platform_client_kwargs,
                                                          waiting, line, signum, polls):
    release = threading.Event()

    if waiting == "draining":
        platform_server.enqueue("runner-1", Exchange(responses=[work_response(cancelled_item("c-1"))]))
    elif waiting == "draining what the model left unread":
        platform_server.enqueue("runner-1", held_open("s-1", release))
    elif waiting == "draining a flood the model left unread":
        platform_server.enqueue("runner-1", held_open("s-1", release, gap=0.01))
    code = INTERRUPTED_WHILE_READING.format(tests=os.path.dirname(__file__), polls=polls,
                                            **platform_client_kwargs)
    with ending(start_child(code, env=child_env(LOG_LEVEL="DEBUG"))) as child:
        for logged in child.stderr:
            if line in logged:
                break
        platform_server.wait_for(lambda: platform_server.requests(METHOD_WORK, "runner-1"))
        signalled = time.monotonic()
        try:
            out, err = signal_and_wait(child, signum, 20)
        finally:
            release.set()
        took = time.monotonic() - signalled
    assert child.returncode == 0, err
    assert took < 3, took
    assert ("Worker thread interrupted, exiting." in err) == (signum == signal.SIGINT)
    assert out.split() == ["returned"]


INTERRUPTED_WHILE_OPENING = """
import sys
sys.path.insert(0, {tests!r})
import grpc._channel
from runners import EchoRunner

def interrupt():
    print("opened", flush=True)
    sys.stdin.readline()
    raise KeyboardInterrupt

Runner = EchoRunner
if {where!r} == "inside the library":
    # The call is open and its requests flow, but the call object that the
    # runner would get back does not exist yet.
    start_consumer = grpc._channel._consume_request_iterator

    def opening(*args):
        start_consumer(*args)
        interrupt()

    grpc._channel._consume_request_iterator = opening
else:
    class Runner(EchoRunner):
        def _register_stream(self, call):
            super()._register_stream(call)
            interrupt()

runner = Runner("runner-1", "nodepool-1", "cluster-1", user_id="u", base_url={base_url!r},
                pat={pat!r}, num_parallel_polls=1)
runner.start()
print("returned", flush=True)
sys.stdin.readline()
"""


# Ctrl-C while the work call opens, before the pass has read anything on it:
# the item handed out on that call must not look served to the platform.
@pytest.mark.parametrize("where", ["inside the library", "registering the call"])
def test_ctrl_c_while_the_work_call_opens_cancels_it(platform_server, platform_client_kwargs,
                                                     where):
    platform_server.enqueue("runner-1", runner_item("opening-1", UNARY, ["a"]))
    code = INTERRUPTED_WHILE_OPENING.format(tests=os.path.dirname(__file__), where=where,
                                            **platform_client_kwargs)
    with ending(start_child(code, stdin=subprocess.PIPE)) as child:
        assert child.stdout.readline().strip() == "opened"
        platform_server.wait_for(lambda: platform_server.served)
        child.stdin.write("interrupt\n")
        child.stdin.flush()
        assert child.stdout.readline().strip() == "returned"
        (call,) = platform_server.calls_of("runner-1")
        assert call.ended.wait(20)
        out, err = child.communicate("exit\n", timeout=20)
    assert child.returncode == 0, err
    assert "Worker thread interrupted, exiting." in err
    assert call.code == grpc.StatusCode.CANCELLED
    assert platform_server.posts("runner-1") == []


# A Ctrl-C that lands in the start of a thread of the runner (start() waits
# for the new thread to run): the thread runs, and the stop at exit must
# find it, end it and join it.
INTERRUPTED_THREAD_START = """
import atexit, faulthandler, sys, threading
faulthandler.dump_traceback_later(30, exit=True)  # a hang shows its threads
sys.path.insert(0, {tests!r})
from runners import EchoRunner
atexit.register(lambda: print("left", sorted(t.name for t in threading.enumerate()
                                             if t.name.startswith({name!r})), flush=True))
start = threading.Thread.start

def interrupted_start(thread):
    start(thread)
    if thread.name.startswith({name!r}):
        raise KeyboardInterrupt

threading.Thread.start = interrupted_start
runner = EchoRunner("runner-1", "nodepool-1", "cluster-1", user_id="u", base_url={base_url!r},
                    pat={pat!r}, num_parallel_polls=1)
try:
    runner.start()
except KeyboardInterrupt:  # from start() itself, before the poll loop's handlers
    pass
"""


@pytest.mark.parametrize("name, control", [("reader-", "false"), ("control-connection", "true")])
def test_ctrl_c_while_a_runner_thread_starts(platform_server, platform_client_kwargs, name,
                                             control):
    code = INTERRUPTED_THREAD_START.format(tests=os.path.dirname(__file__), name=name,
                                           **platform_client_kwargs)
    result = run_child(code, timeout=40, env=child_env(VANTOREL_CONTROL_CHANNEL_ENABLE=control))
    assert (result.returncode, result.stdout) == (0, "left []\n"), result.stderr


SERVE_IN_CHILD = """
import faulthandler, os, signal, sys, threading, time
faulthandler.dump_traceback_later(45, exit=True)  # a hang shows its threads
sys.path.insert(0, {tests!r})
from runners import EchoRunner
from vantorel_protocol import base_runner

class Slow(EchoRunner):
    def runner_item_predict(self, request):
        print("predicting", flush=True)
        # Short sleeps, not an Event wait: there Ctrl-C can go unseen or release its lock twice.
        ends = time.monotonic() + {hold}
        while time.monotonic() < ends:
            time.sleep(0.05)
        return super().runner_item_predict(request)

runner = Slow("runner-1", "nodepool-1", "cluster-1", user_id="u", base_url={base_url!r},
              pat={pat!r}, num_parallel_polls={polls})
runner.start()
# An abort pool made after the stop keeps an idle worker until exit.
others = [t for t in threading.enumerate()
          if t is not threading.current_thread() and not t.name.startswith("abort-")]
for t in others:
    t.join(30)
print("threads", sorted(t.name for t in others if t.is_alive()), flush=True)
"""


@pytest.mark.parametrize(
    "signum, polls, status",
    [
        (signal.SIGTERM, 1, 0),
        (signal.SIGTERM, 3, 0),
        (signal.SIGINT, 3, 130),  # the interrupt reaches _long_poll_loop
        (signal.SIGINT, 1, 0),  # the inline poll loop handles it and returns
    ],
)
def test_signals_while_serving(platform_server, platform_client_kwargs, signum, polls, status):
    platform_server.enqueue("runner-1", runner_item("slow-1", UNARY, ["a"]))
    code = SERVE_IN_CHILD.format(tests=os.path.dirname(__file__), hold=0.5 if signum == signal.SIGTERM else 30,
                                 polls=polls, **platform_client_kwargs)
    with ending(start_child(code, env=child_env(VANTOREL_CONTROL_CHANNEL_ENABLE="false"))) as child:
        assert child.stdout.readline().strip() == "predicting"
        out, err = signal_and_wait(child, signum, 60)
    assert child.returncode == status, err
    if status == 0:
        assert out.strip().endswith("threads []"), out


# A host whose SIGINT handler does harm only where a signal must never be
# handled: it raises in a lock's __exit__ that gRPC's code runs, and notes
# every signal it is handed inside gRPC's code (its own or the threading code
# it calls). Once it is installed (before start(), or by the model while it
# serves its first item), the host is sent a signal every 2 ms while the
# runner serves on the main thread, then SIGTERM. A second runner may serve on a thread of its own
# meanwhile: its passes must not hand the main thread's held signals over.
HANDLED_INSIDE_GRPC = """
import faulthandler, os, signal, sys, threading, time
faulthandler.dump_traceback_later(45, exit=True)  # a hang shows its threads
sys.path.insert(0, {tests!r})
from runners import EchoRunner

inside_grpc = []


def host_handler(signum, frame):
    caller = frame
    while caller is not None and "/grpc/" not in caller.f_code.co_filename:
        caller = caller.f_back
    if caller is not None:
        inside_grpc.append(os.path.basename(frame.f_code.co_filename) + ":" + frame.f_code.co_name)
        if frame.f_code.co_name == "__exit__":
            raise KeyboardInterrupt


def signals():
    ends = time.monotonic() + 1.5
    while time.monotonic() < ends:
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(0.002)
    print("exiting", time.monotonic(), flush=True)
    os.kill(os.getpid(), signal.SIGTERM)


def install():
    signal.signal(signal.SIGINT, host_handler)
    threading.Thread(target=signals, daemon=True).start()


class Installing(EchoRunner):
    def runner_item_predict(self, request):
        if signal.getsignal(signal.SIGINT) is not host_handler:
            install()
        return super().runner_item_predict(request)


if {installed!r} == "before start":
    install()
runner = Installing({runner_id!r}, "nodepool-1", "cluster-1", user_id="u", base_url={base_url!r},
                    pat={pat!r}, num_parallel_polls=1)
if {second!r}:
    # Made here: its SIGTERM handler, chained to the first's, stops both.
    second = Installing({runner_id!r} + "-b", "nodepool-1", "cluster-1", user_id="u",
                        base_url={base_url!r}, pat={pat!r}, num_parallel_polls=1)
    serving_elsewhere = threading.Thread(target=second.start)
    serving_elsewhere.start()
runner.start()
print("inside gRPC", sorted(set(inside_grpc)), flush=True)
if {second!r}:
    serving_elsewhere.join(30)
"""


@pytest.mark.parametrize("installed, second", [("before start", False), ("by the model", False),
                                               ("before start", True)],
                         ids=["before start", "by the model", "a second runner on a thread"])
def test_no_signal_handler_runs_inside_grpc_code_on_the_main_thread(platform_server,
                                                                   platform_client_kwargs,
                                                                   installed, second):
    children = {}
    runner_ids = {}
    for index in range(4):
        runner_id = f"runner-{index}"
        runner_ids[runner_id] = [runner_id] + ([runner_id + "-b"] if second else [])
        for served_by in runner_ids[runner_id]:
            platform_server.enqueue(served_by, *(runner_item(f"{served_by}-{i}", UNARY, ["a"])
                                                 for i in range(3000)))
        # With the control connection, whose thread needs the channel's lock.
        children[runner_id] = start_child(HANDLED_INSIDE_GRPC.format(
            tests=os.path.dirname(__file__), runner_id=runner_id, installed=installed,
            second=second, **platform_client_kwargs),
            env=child_env(VANTOREL_CONTROL_CHANNEL_ENABLE="true"))
    left = left_within(3.0, ("Fatal Python error", "Exception ignored", "Exception in thread"))

    def judge(runner_id, child, out, err, ended):
        fault = left(runner_id, child, out, err, ended)
        served = [len(platform_server.posts(served_by)) for served_by in runner_ids[runner_id]]
        if fault is None and "inside gRPC []" not in out.splitlines() or min(served) < 10:
            fault = out, served, err[-3000:]
        return fault

    faults = faults_side_by_side(children, judge, 40)
    assert not faults, "\n".join(f"{runner_id}: {fault}" for runner_id, fault in faults.items())


# A host whose runner serves on the main thread with one poll thread (its
# passes hold signals back) while a host thread runs `scene` once the model
# has served an item, then stops the runner with SIGTERM. It reports any
# signal whose Python handler the serving changed.
SERVING_ON_THE_MAIN_THREAD = """
import faulthandler, os, signal, sys, threading, time
faulthandler.dump_traceback_later(45, exit=True)  # a hang shows its threads
sys.path.insert(0, {tests!r})
from runners import EchoRunner
from waiting import wait_until

serving = threading.Event()

class Serving(EchoRunner):
    def runner_item_predict(self, request):
        serving.set()
        return super().runner_item_predict(request)

{scene}

def host():
    serving.wait(30)
    try:
        scene()
        changed = [signum for signum in handlers if signal.getsignal(signum) != handlers[signum]]
        if changed:
            print("handlers changed", changed, flush=True)
    finally:
        os.kill(os.getpid(), signal.SIGTERM)

runner = Serving("runner-1", "nodepool-1", "cluster-1", user_id="u", base_url={base_url!r},
                 pat={pat!r}, num_parallel_polls=1)
handlers = {{signum: signal.getsignal(signum) for signum in signal.valid_signals()}}
host_thread = threading.Thread(target=host)
host_thread.start()
runner.start()
host_thread.join(30)
"""


def serve_on_the_main_thread(platform_server, platform_client_kwargs, scene):
    platform_server.enqueue("runner-1", *(runner_item(f"item-{i}", UNARY, ["a"])
                                          for i in range(3000)))
    code = SERVING_ON_THE_MAIN_THREAD.format(tests=os.path.dirname(__file__), scene=scene,
                                             **platform_client_kwargs)
    result = run_child(code, timeout=60, env=child_env(VANTOREL_CONTROL_CHANNEL_ENABLE="false"))
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()


# The child of a host thread's fork inherits whatever section the main thread
# was in; nothing in it would ever hand a held signal over. Each fork's child
# sleeps until SIGINT, sent 0.3 s after the fork, interrupts it.
FORK_AND_INTERRUPT = """
def scene():
    for _ in range(3):
        forked = time.monotonic()
        pid = os.fork()
        if pid == 0:
            try:
                # Short sleeps: a signal that lands just before one long sleep begins waits it out.
                ends = time.monotonic() + 5
                while time.monotonic() < ends:
                    time.sleep(0.05)
                os.write(1, b"slept on\\n")
            except KeyboardInterrupt:
                os.write(1, b"interrupted %.2f\\n" % (time.monotonic() - forked))
            os._exit(0)
        threading.Event().wait(0.3)  # the child runs on meanwhile
        os.kill(pid, signal.SIGINT)
        os.waitpid(pid, 0)
"""


def test_a_forked_child_starts_with_no_signal_held(platform_server, platform_client_kwargs):
    lines = serve_on_the_main_thread(platform_server, platform_client_kwargs, FORK_AND_INTERRUPT)
    assert len(lines) == 3 and all(line.startswith("interrupted") for line in lines), lines
    assert max(float(line.split()[1]) for line in lines) < 2.0, lines


# A handler that a library installs over the interpreter's (faulthandler's
# here, in front of a Python handler) sees each signal at once, as without
# the runner: three SIGUSR1 to the main thread make three dumps, and the
# Python handler runs once for each only when faulthandler chains to it.
FAULTHANDLER_IN_FRONT = """
import tempfile
handled = []
signal.signal(signal.SIGUSR1, lambda signum, frame: handled.append(signum))
dumps = tempfile.TemporaryFile()
# The main thread's stack alone: a dump of all threads reads the frames of
# threads that run on meanwhile, and may crash.
faulthandler.register(signal.SIGUSR1, file=dumps, all_threads=False, chain={chain})

def dumped():
    return os.pread(dumps.fileno(), 1 << 20, 0).count(b"Stack (most recent call first)")

def scene():
    for sent in range(1, 4):
        signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)
        try:  # each one seen before the next, so that none merges with it
            wait_until(lambda: dumped() >= sent and len(handled) >= {chain} * sent, 2)
        except AssertionError:
            pass
    print("dumps", dumped(), "handled", len(handled), flush=True)
"""


@pytest.mark.parametrize("chain", [True, False], ids=["chained", "alone"])
def test_a_library_handler_in_front_of_the_interpreters_sees_its_signals(
        platform_server, platform_client_kwargs, chain):
    lines = serve_on_the_main_thread(platform_server, platform_client_kwargs,
                                     FAULTHANDLER_IN_FRONT.format(chain=chain))
    assert lines == [f"dumps 3 handled {3 if chain else 0}"]


# The runner learns the interpreter's own handler, which it holds signals in
# front of, without touching a signal that the host or another process may
# send: every real-time signal keeps its handler and flags through the
# runner's construction and start().
REAL_TIME_SIGNALS_UNTOUCHED = """
import ctypes

class SigAction(ctypes.Structure):
    _fields_ = [("handler", ctypes.c_void_p), ("mask", ctypes.c_ulong * 16),
                ("flags", ctypes.c_int), ("restorer", ctypes.c_void_p)]

def real_time_dispositions():
    sigaction = ctypes.CDLL(None).sigaction
    found = {}
    for signum in range(signal.SIGRTMIN, signal.SIGRTMAX + 1):
        action = SigAction()
        sigaction(signum, None, ctypes.byref(action))
        found[signum] = (action.handler, hex(action.flags))
    return found

before = real_time_dispositions()

def scene():
    now = real_time_dispositions()
    print("changed", {signum: (before[signum], now[signum]) for signum in now
                      if now[signum] != before[signum]}, flush=True)
"""


def test_the_real_time_signals_keep_their_dispositions(platform_server, platform_client_kwargs):
    lines = serve_on_the_main_thread(platform_server, platform_client_kwargs,
                                     REAL_TIME_SIGNALS_UNTOUCHED)
    assert lines == ["changed {}"]


HANDLER_FRAMES = """
import faulthandler, json, signal, sys, threading
faulthandler.dump_traceback_later(60, exit=True)  # a hang shows its threads
sys.path.insert(0, {tests!r})
from runners import EchoRunner
from vantorel_protocol import base_runner
base_runner.TIME_DELAY_BETWEEN_THREAD_STARTS = 0.5

frames = []
signal.signal(signal.SIGUSR1, lambda signum, frame: frames.append(
    frame.f_code.co_filename + ":" + frame.f_code.co_name))
runner = EchoRunner("runner-1", "nodepool-1", "cluster-1", user_id="u", base_url={base_url!r},
                    pat={pat!r}, num_parallel_polls=3)

def report_serving():
    while len(getattr(getattr(runner, "pool", None), "_threads", ())) < 3:
        threading.Event().wait(0.01)
    print("serving", flush=True)

threading.Thread(target=report_serving, daemon=True).start()
runner.start()
print(json.dumps(frames), flush=True)
"""


# A handler that raises (Ctrl-C) must never run inside the bookkeeping of a
# lock that the main thread waits on: an event's lock could be left held, and
# the stop that follows would wait for it forever. So the main thread's waits
# (between thread starts, then for the poll threads) run handlers from their
# own checks, where the innermost Python frame is the caller of start().
def test_main_thread_runs_signal_handlers_outside_the_locks_it_waits_on(
        platform_client_kwargs):
    code = HANDLER_FRAMES.format(tests=os.path.dirname(__file__), **platform_client_kwargs)
    with ending(start_child(code, env=child_env(VANTOREL_CONTROL_CHANNEL_ENABLE="false"))) as child:
        assert child.stdout.readline().strip() == "serving"
        for _ in range(50):  # through the last pause and into the wait for the threads
            child.send_signal(signal.SIGUSR1)
            threading.Event().wait(0.02)
        out, err = signal_and_wait(child, signal.SIGTERM, 30)
    assert child.returncode == 0, err
    frames = json.loads(out)
    assert len(frames) >= 10 and set(frames) == {"<string>:<module>"}, frames


BUDGET = """
import sys, threading
sys.path.insert(0, {tests!r})
from runners import EchoRunner
from vantorel_protocol import base_runner
base_runner.TIME_BEFORE_RETRY = 0.0
base_runner.MAX_CONN_ERRORS = 3
runner = EchoRunner("runner-1", "nodepool-1", "cluster-1", user_id="u", base_url={base_url!r},
                    pat={pat!r}, num_parallel_polls=1)
runner.start()
print("returned", flush=True)
"""


# Each reconnect makes a new channel at once (channels connect lazily), yet
# the platform never answers: the budget runs out all the same.
@pytest.mark.parametrize("platform_state", ["down", "answering UNAVAILABLE"])
def test_error_budget_ends_the_process(platform_server, platform_client_kwargs, platform_state):
    if platform_state == "down":
        platform_server.stop()
    else:
        for _ in range(100):
            platform_server.enqueue("runner-1", Exchange(abort=(grpc.StatusCode.UNAVAILABLE, "down")))
    code = BUDGET.format(tests=os.path.dirname(__file__), **platform_client_kwargs)
    with ending(start_child(code, env=child_env(VANTOREL_CONTROL_CHANNEL_ENABLE="false",
                                                MAX_CONN_ERROR_INTERVAL_SEC="0"))) as child:
        out, err = child.communicate(timeout=20)
    assert child.returncode == 1, err
    assert "Exceeded max consecutive errors in the last 0 seconds. Exiting." in err
    assert "returned" not in out


LONG_WAIT = """
import sys, threading
sys.path.insert(0, {tests!r})
from runners import EchoRunner, text_output

class Long(EchoRunner):
    def runner_item_generate(self, request):
        try:
            for i in range(800):  # 40 s of outputs
                if i == 1:
                    print("generating", flush=True)
                threading.Event().wait(0.05)
                yield text_output(str(i))
        except GeneratorExit:
            print("closed", flush=True)
            raise

runner = Long("runner-1", "nodepool-1", "cluster-1", user_id="u", base_url={base_url!r},
              pat={pat!r}, num_parallel_polls={polls})
runner.start()
print("returned", flush=True)
"""


@pytest.mark.parametrize("polls", [1, 2])
@pytest.mark.parametrize("waiting_in", ["generate", "drain after an abort", "deletion wait"])
def test_sigterm_ends_long_waits_at_once(platform_server, platform_client_kwargs, waiting_in, polls):
    line = None
    if waiting_in == "generate":
        platform_server.enqueue("runner-1", runner_item("long-1", GENERATE, ["x"]))
    elif waiting_in == "drain after an abort":
        # The platform ends the call: the runner reads the model's outputs to their end.
        platform_server.enqueue("runner-1", Exchange(
            responses=[work_response(runner_item("long-1", GENERATE, ["x"]))],
            abort=(grpc.StatusCode.ABORTED, "gone")))
        line = "Draining remaining output items from stream after abort"
    else:
        platform_server.enqueue("runner-1", status_response(status_code_pb2.CONN_DOES_NOT_EXIST))
        line = "Runner got a CONN_DOES_NOT_EXIST status"
    code = LONG_WAIT.format(tests=os.path.dirname(__file__), polls=polls, **platform_client_kwargs)
    with ending(start_child(code, env=child_env(LOG_LEVEL="DEBUG"))) as child:
        if waiting_in != "deletion wait":
            assert child.stdout.readline().strip() == "generating"
        if line is not None:
            for logged in child.stderr:
                if line in logged:
                    break
        signalled = time.monotonic()
        out, err = signal_and_wait(child, signal.SIGTERM, 20)
        took = time.monotonic() - signalled
    assert child.returncode == 0, err
    assert took < 2, took
    assert out.split() == (["returned"] if waiting_in == "deletion wait" else ["closed", "returned"])
