"""An answered item's life: an answer the hook has given reaches a platform
that reads it whatever stops the runner, calls the platform has ended never
wait behind silent ones, and start() never returns with a poll thread still
serving."""
import os
import resource
import subprocess
import threading
import time

import grpc
import pytest

from childproc import ending, start_child
from runners import EchoRunner, make_runner, outputs_of, posts_of, serving
from vantorel_grpc.grpc.api import resources_pb2
from vantorel_platform.builders import runner_item, work_response
from vantorel_platform.server import Routed
from vantorel_protocol import base_runner
from waiting import wait_until

TESTS = os.path.dirname(__file__)
UNARY = resources_pb2.UNARY_UNARY
GENERATE = resources_pb2.UNARY_STREAMING
STREAM = resources_pb2.STREAMING_STREAMING
BIG = 20 << 20

# The platform in a process of its own, reading at full speed: it serves the
# items named on its command line (predict, generate or stream), reads every
# post, prints "post <item id> <bytes of its outputs>" for each, and ends
# each call once the runner ends its requests. Item "stalls" is served by a
# call that stops reading right after handing the item out.
PLATFORM = """
import sys, threading
from vantorel_grpc.grpc.api import resources_pb2
from vantorel_grpc.grpc.api.status import status_code_pb2
from vantorel_platform import LocalPlatform
from vantorel_platform.builders import runner_item, status_response, work_response
from vantorel_platform.server import Exchange, Received, Routed

METHODS = {{"predict": resources_pb2.UNARY_UNARY, "generate": resources_pb2.UNARY_STREAMING,
           "stream": resources_pb2.STREAMING_STREAMING}}

def listener(record):
    if isinstance(record, Received) and record.request.runner_item_id:
        size = sum(len(o.data.text.raw) for out in record.request.runner_item_outputs
                   for o in out.multi_output_response.outputs)
        print("post", record.request.runner_item_id, size, flush=True)

platform = LocalPlatform(token={token!r}, listener=listener)
print(platform.start(), flush=True)
for spec in {items!r}:
    item_id, kind = spec.split(":")
    item = runner_item(item_id, METHODS[kind], ["x"])
    if item_id == "stalls":
        platform.read_posts = False
        def stalls(call, item=item):
            call.send(work_response(item, req_id=call.req_id))
            threading.Event().wait(60)
        platform.enqueue("runner-1", stalls)
    elif item_id == "boom":  # start() raises what the primary poll thread meets
        platform.enqueue("runner-1", Routed(item, primary=True))
    elif kind == "stream":
        platform.enqueue("runner-1", Exchange(responses=[
            work_response(item), status_response(status_code_pb2.RUNNER_STREAM_END)]))
    else:
        platform.enqueue("runner-1", item)
sys.stdin.readline()
platform.stop(1)
"""

# The host: serves until its stop, which comes `delay` seconds after the hook
# gave its answer of `size` bytes for item "big" (a predict hook's return, a
# generate or stream hook's yield, after which a "working" hook goes on for
# 0.3 s and yields once more). `how`: "stop" (from a thread), "sigterm",
# "exit" (the host's main code returns while start() serves on a daemon
# thread), or "error" (the hook of item "boom", on the other poll thread,
# raises SystemExit). Prints "done" as it leaves.
HOST = """
import os, signal, sys, threading, time
sys.path.insert(0, {tests!r})
from runners import EchoRunner, text_output
from vantorel_protocol import base_runner

base_runner._ANSWER_WAIT_SECONDS = {bound}
SIZE, HOW, DELAY, WORKING = {size}, {how!r}, {delay}, {working}
given = threading.Event()

def stop_later():
    given.wait(60)
    time.sleep(DELAY)  # the moment of the stop, not a synchronisation
    if HOW == "stop":
        runner.stop()
    elif HOW == "sigterm":
        os.kill(os.getpid(), signal.SIGTERM)

class Host(EchoRunner):
    def runner_item_predict(self, request):
        if request.id == "boom":
            given.wait(60)
            time.sleep(DELAY)
            raise SystemExit(3)
        if request.id in ("big", "stalls"):
            answer = text_output("y" * SIZE)
            given.set()
            return answer
        return super().runner_item_predict(request)

    def answer(self):
        yield text_output("y" * SIZE)
        given.set()
        if WORKING:
            time.sleep(0.3)  # still working when the stop comes
            yield text_output("late")

    def runner_item_generate(self, request):
        yield from self.answer()

    def runner_item_stream(self, request_iterator):
        next(request_iterator)
        yield from self.answer()

runner = Host("runner-1", "nodepool-1", "cluster-1", user_id="u", base_url={base_url!r},
              pat={pat!r}, num_parallel_polls=2 if HOW == "error" else 1)
threading.Thread(target=stop_later, daemon=True).start()
if HOW == "exit":
    threading.Thread(target=runner.start, daemon=True).start()
    given.wait(60)
    time.sleep(DELAY)
else:
    try:
        runner.start()
    except SystemExit as e:
        print("start() ended by SystemExit", e.code, flush=True)
print("done", flush=True)
"""

# (kind of item, answer size, how the runner stops, seconds after the answer,
# the hook still working after its yield)
ROWS = [
    ("predict", BIG, "stop", 0.03, False),
    ("predict", BIG, "stop", 0.1, False),
    ("predict", BIG, "sigterm", 0.03, False),
    ("predict", BIG, "exit", 0.0, False),
    ("predict", BIG, "error", 0.03, False),
    ("generate", BIG, "stop", 0.0, False),
    ("stream", BIG, "stop", 0.0, True),
    ("stream", BIG, "stop", 0.02, False),
    ("stream", BIG, "sigterm", 0.0, True),
    ("stream", BIG, "exit", 0.0, True),
    ("stream", BIG, "error", 0.0, True),
    ("predict", 1024, "stop", 0.0, False),
    ("stream", 1024, "exit", 0.0, True),
]


def platform_process(token, *items):
    child = start_child(PLATFORM.format(token=token, items=list(items)), stdin=subprocess.PIPE)
    port = int(child.stdout.readline())
    posts = []
    reading = threading.Thread(target=lambda: posts.extend(child.stdout), daemon=True)
    reading.start()
    return child, port, posts


def host_process(port, token, how, size, delay, working, bound=10.0):
    code = HOST.format(tests=TESTS, base_url=f"http://127.0.0.1:{port}", pat=token, how=how,
                       size=size, delay=delay, working=working, bound=bound)
    return start_child(code)


@pytest.mark.parametrize("kind, size, how, delay, working", ROWS,
                         ids=[f"{k}-{s >> 20 and f'{s >> 20}MB' or '1KB'}-{h}-{int(d * 1000)}ms"
                              f"{'-working' if w else ''}" for k, s, h, d, w in ROWS])
def test_a_given_answer_reaches_the_platform_whatever_stops_the_runner(
        platform_token, kind, size, how, delay, working):
    items = [f"big:{kind}"] + (["boom:predict"] if how == "error" else [])
    platform, port, posts = platform_process(platform_token, *items)
    with ending(platform):
        with ending(host_process(port, platform_token, how, size, delay, working)) as host:
            out, err = host.communicate(timeout=60)
        assert host.returncode == 0, err[-3000:]
        assert "done" in out, out
        if how == "error":
            assert "start() ended by SystemExit 3" in out
        wait_until(lambda: any(line.startswith("post big") for line in posts), 10)
        platform.stdin.close()
        platform.wait(10)
    big = [line.split() for line in posts if line.startswith("post big")]
    assert [int(fields[2]) for fields in big][:1] == [size], (big, err[-3000:])


def test_an_answer_the_platform_stops_reading_is_given_up_at_the_bound(platform_token):
    """The one bound, shortened: the stop gives the stalled answer up with a
    warning naming the item and its size, and returns."""
    platform, port, posts = platform_process(platform_token, "stalls:predict")
    with ending(platform):
        code = HOST.format(tests=TESTS, base_url=f"http://127.0.0.1:{port}", pat=platform_token,
                           how="stop", size=BIG, delay=0.05, working=False, bound=1.0)
        with ending(start_child(code)) as host:
            started = time.monotonic()
            out, err = host.communicate(timeout=60)
            took = time.monotonic() - started
    assert host.returncode == 0, err[-3000:]
    assert "done" in out
    warnings = [line for line in err.splitlines()
                if "WARNING" in line and "The answer of item stalls" in line]
    assert len(warnings) == 1, err[-3000:]
    assert "bytes) made no progress for 1.0 s" in warnings[0]
    assert int(warnings[0].split("item stalls (")[1].split()[0]) > BIG
    assert took < 15


# ----------------------------------------------------------------------
# Drained calls never wait behind one another.


class AnswersFirst(EchoRunner):
    """Its stream hook answers the first request and returns, leaving the
    call's later requests unread (the drain reads them)."""

    def runner_item_stream(self, request_iterator):
        yield self.runner_item_predict(next(request_iterator))


def silent_call(item_id, release):
    def script(call):
        call.send(work_response(runner_item(item_id, STREAM, ["a"]), req_id=call.req_id))
        call.send(work_response(runner_item(item_id, STREAM, ["b"]), req_id=call.req_id))
        call.read_until_end()
        release.wait(60)
    return script


def ended_at_once(item_id):
    """Sends the item and one more 64 KB request, reads the answer and ends
    the call at once: one response is left for the runner to read."""
    def script(call):
        call.send(work_response(runner_item(item_id, STREAM, ["a"]), req_id=call.req_id))
        call.send(work_response(runner_item(item_id, STREAM, ["b" * 65536]), req_id=call.req_id))
        call.read_until_end()
    return script


def rss_mib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * resource.getpagesize() / (1 << 20)


def test_calls_the_platform_ended_leave_at_once_behind_silent_ones(platform_server,
                                                                   platform_client_kwargs):
    release = threading.Event()
    count = 400
    platform_server.enqueue("runner-1", silent_call("silent-0", release),
                            silent_call("silent-1", release),
                            *(ended_at_once(f"e-{i}") for i in range(count)))
    most_threads = 0
    try:
        with serving(platform_client_kwargs, AnswersFirst):
            posts_of(platform_server, "e-50", timeout=60)
            wait_until(lambda: len(base_runner._calls_in_flight) <= 3, 5)
            before = rss_mib()

            def all_posted():
                nonlocal most_threads
                most_threads = max(most_threads, len([t for t in threading.enumerate()
                                                      if t.name.startswith("drain-")]))
                return platform_server.posts("runner-1", f"e-{count - 1}")
            wait_until(all_posted, 120)
            last = time.monotonic()
            # The two silent calls stay; every call the platform ended has left.
            wait_until(lambda: len(base_runner._calls_in_flight) <= 2, 5)
            assert time.monotonic() - last < 1.5
            grown = rss_mib() - before
            assert not release.is_set()
    finally:
        release.set()
    assert most_threads <= 3, most_threads  # two readers and their keeper
    assert grown < 10, grown


# ----------------------------------------------------------------------
# The drain's own edges.


def test_the_keeper_ends_once_idle(platform_server, platform_client_kwargs):
    release = threading.Event()
    platform_server.enqueue("runner-1", silent_call("s", release))
    with serving(platform_client_kwargs, AnswersFirst):
        posts_of(platform_server, "s")
        wait_until(lambda: base_runner._calls_in_flight, 5)
        release.set()
        wait_until(lambda: not base_runner._calls_in_flight, 5)
        # Idle for 5 s, the drain threads end: the keeper too.
        wait_until(lambda: not [t for t in threading.enumerate() if t.name.startswith("drain-")], 8)


@pytest.mark.parametrize("limit", [float("inf"), 1e10, 1e300, 10 ** 400])
def test_a_huge_drain_limit_is_no_practical_limit(platform_server, platform_client_kwargs,
                                                  monkeypatch, limit):
    monkeypatch.setattr(base_runner, "_DRAIN_LIMIT_SECONDS", limit)
    release = threading.Event()
    platform_server.enqueue("runner-1", silent_call("s", release))
    try:
        with serving(platform_client_kwargs, AnswersFirst):
            posts_of(platform_server, "s")
            (call,) = [c for c in platform_server.calls_of("runner-1") if c.start is not None]
            # Not cancelled at a floor of a second or two: held until the platform ends it.
            assert not call.ended.wait(2.5)
            release.set()
            assert call.ended.wait(5)
            wait_until(lambda: not base_runner._calls_in_flight, 5)
    finally:
        release.set()
    assert call.code == grpc.StatusCode.OK


@pytest.mark.parametrize("limit", ["x", [1], float("nan"), -1])
def test_a_drain_limit_that_is_no_number_of_seconds_is_refused_by_name(
        platform_server, platform_client_kwargs, monkeypatch, caplog, limit):
    monkeypatch.setattr(base_runner, "_DRAIN_LIMIT_SECONDS", limit)
    release = threading.Event()
    platform_server.enqueue("runner-1", silent_call("s", release),
                            runner_item("after", UNARY, ["next"]))
    try:
        with serving(platform_client_kwargs, AnswersFirst):
            posts_of(platform_server, "s")
            # The poll thread serves on, and the call leaves when the platform ends it.
            assert outputs_of(posts_of(platform_server, "after")[0]) == ["NEXT"]
            release.set()
            wait_until(lambda: not base_runner._calls_in_flight, 5)
    finally:
        release.set()
    refused = [r.getMessage() for r in caplog.records if "_DRAIN_LIMIT_SECONDS" in r.getMessage()]
    assert refused and repr(limit) in refused[0], refused


# start() returns only once the drain threads have ended, however the stop
# came (several hosts side by side: the fault showed in one run of three).
SIGTERM_HOST = """
import os, signal, sys, threading
sys.path.insert(0, {tests!r})
from runners import EchoRunner

class AnswersFirst(EchoRunner):
    def runner_item_stream(self, request_iterator):
        yield self.runner_item_predict(next(request_iterator))

runner = AnswersFirst("runner-1", "nodepool-1", "cluster-1", user_id="u", base_url={base_url!r},
                      pat={pat!r}, num_parallel_polls=1)

def terminate():
    from vantorel_protocol import base_runner
    import time
    while not base_runner._calls_in_flight:
        time.sleep(0.005)
    os.kill(os.getpid(), signal.SIGTERM)

threading.Thread(target=terminate, daemon=True).start()
runner.start()
print("drain threads left:", [t.name for t in threading.enumerate() if t.name.startswith("drain-")],
      flush=True)
"""


def test_start_returns_after_sigterm_only_once_the_drain_threads_have_ended(platform_server,
                                                                          platform_client_kwargs):
    release = threading.Event()
    runs = 12
    # Enough for every host, however they share them out.
    platform_server.enqueue("runner-1", *(silent_call(f"s-{i}", release) for i in range(2 * runs)))
    code = SIGTERM_HOST.format(tests=TESTS, **platform_client_kwargs)
    try:
        children = [start_child(code) for _ in range(runs)]
        outs = [child.communicate(timeout=60) for child in children]
    finally:
        release.set()
    for child, (out, err) in zip(children, outs):
        assert child.returncode == 0, err[-2000:]
    assert [out.strip() for out, _ in outs] == ["drain threads left: []"] * runs


# ----------------------------------------------------------------------
# Whatever error ends start(), the runner has stopped first.


class ExitsOnBoom(EchoRunner):
    def runner_item_predict(self, request):
        if request.id == "boom":
            raise SystemExit(3)
        return super().runner_item_predict(request)


def test_start_ended_by_an_error_leaves_no_poll_thread_serving(platform_server,
                                                               platform_client_kwargs):
    runner = make_runner(platform_client_kwargs, ExitsOnBoom, num_parallel_polls=2)
    # start() raises what ends its primary poll thread.
    platform_server.enqueue("runner-1", Routed(runner_item("boom", UNARY, ["x"]), primary=True))
    ended = []

    def start():
        try:
            runner.start()
        except SystemExit as e:
            ended.append(e)

    serving_thread = threading.Thread(target=start)
    serving_thread.start()
    serving_thread.join(30)
    assert not serving_thread.is_alive() and ended
    assert runner.is_stop
    platform_server.enqueue("runner-1", runner_item("after", UNARY, ["late"]))
    with pytest.raises(TimeoutError):
        platform_server.wait_for(lambda: platform_server.posts("runner-1", "after"), 1.5)
    assert platform_server.pending("runner-1") == 1  # not even taken
