"""A platform for benchmarks: a gRPC server in its own process that answers
work calls from responses built before the run, so that the client under
measurement, not the platform, is the limit.

    PYTHONPATH=build/python /usr/bin/python3 bench/support/fast_platform.py [--threads 16]

Prints the bound port (127.0.0.1) as its first line, then takes commands on
standard input and answers on standard output, one JSON object a line:

  {"op": "work", "runner": R, "items": N, "inputs": K, "marks": [a, b], "pid": P}
      builds N work responses for runner R, each one UNARY_UNARY item of K
      text inputs, and queues them; answers {"op": "queued", "runner": R}.
      With "stream": S, "input_bytes": B, "posts": Q, each item is instead a
      STREAMING_STREAMING item of S requests (one text input of B bytes
      each) and the stream's end, and must get Q posts, each SUCCESS and
      naming the item; an item's count goes up when its call's request side
      ends, and an item with other posts counts as wrong.
      When the count of R's posts (of R's items, for streams) reaches a
      mark, the platform samples the time, the CPU seconds, page faults and
      RSS of process P and its own CPU seconds, in all and per thread (a
      thread near a whole core is a serial path that may pace the platform
      whatever its total);
      it says {"op": "mark", "runner": R, "index": i} at each and, after
      the last, {"op": "result", "runner": R, "samples": [...], "failures": F,
      "wrong_items": W, ...} (F: posts that were not SUCCESS; W: stream items
      whose posts were not the ones expected).
      With "hold_after": H, only the first H items are handed out until
      {"op": "release", "runner": R} comes (an instrument switched on between).
  {"op": "release", "runner": R}
      hands out R's items held back by "hold_after".
  {"op": "quit"}
      stops the server and exits.

Calls must carry ("authorization", "Key <token>") or ("authorization",
"Bearer <token>") with the token of VANTOREL_PLATFORM_TOKEN. A work call
opens with the runner's start message (status RUNNER_STREAM_START) naming
its runner id R, takes R's next response (waiting while none is queued),
sends it after the initial metadata, then reads the runner's posts until it
ends its request side; a stream item's call sends all its responses at once
(each request, then RUNNER_STREAM_END), then reads the posts until the
request side ends. Every work call then ends with OK. A call whose runner id
is "control-" + R carries no work and stays open until the client leaves.
"""

import argparse
import hmac
import json
import os
import sys
import threading
import time
from collections import deque
from concurrent import futures
from dataclasses import dataclass

import grpc
import psutil

from vantorel_grpc.grpc.api import resources_pb2, service_pb2, service_pb2_grpc
from vantorel_grpc.grpc.api.status import status_code_pb2, status_pb2

CONTROL_PREFIX = "control-"
MAX_MESSAGE_BYTES = 256 * 1024 * 1024
START = status_code_pb2.RUNNER_STREAM_START
SUCCESS = status_code_pb2.SUCCESS
STREAM_END = status_code_pb2.RUNNER_STREAM_END
# Posts below this size are parsed to check their status.
_PARSE_BELOW = 64 * 1024
# Slice of the waits that must notice a call the client has left.
_POLL = 0.25

_out_lock = threading.Lock()


def say(obj):
    with _out_lock:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


def page_faults(pid):
    """Minor plus major page faults of process `pid` so far (every thread)."""
    with open(f"/proc/{pid}/stat") as stat:
        # The fields after the command name, which is in parentheses and may hold blanks.
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[7]) + int(fields[9])  # minflt, majflt


def work_response(runner_id, index, inputs):
    """A serialized MultiRunnerItemResponse with one item, and the initial
    metadata of its call."""
    item = resources_pb2.RunnerItem(
        id=f"{runner_id}-{index}",
        processing_info=resources_pb2.ProcessingInfo(runner_method_type=resources_pb2.UNARY_UNARY),
        post_model_outputs_request=resources_pb2.PostModelOutputsRequest(inputs=[
            resources_pb2.Input(data=resources_pb2.Data(text=resources_pb2.Text(raw=f"x{i}")))
            for i in range(inputs)
        ]),
    )
    req_id = f"req-{runner_id}-{index}"
    response = service_pb2.MultiRunnerItemResponse(
        status=status_pb2.Status(code=SUCCESS, req_id=req_id), runner_items=[item])
    metadata = (("req_id", req_id), ("tracing-span-info", f"span-{index}"))
    return response.SerializeToString(), metadata


@dataclass(frozen=True)
class StreamItem:
    """One STREAMING_STREAMING item: its serialized responses in the order
    they go out, its call's initial metadata and the posts it must get."""
    item_id: str
    responses: tuple
    metadata: tuple
    posts: int


def stream_item(runner_id, index, requests, input_bytes, posts):
    item_id = f"{runner_id}-{index}"
    req_id = f"req-{runner_id}-{index}"
    status = status_pb2.Status(code=SUCCESS, req_id=req_id)
    responses = tuple(service_pb2.MultiRunnerItemResponse(status=status, runner_items=[
        resources_pb2.RunnerItem(
            id=item_id,
            processing_info=resources_pb2.ProcessingInfo(
                runner_method_type=resources_pb2.STREAMING_STREAMING),
            post_model_outputs_request=resources_pb2.PostModelOutputsRequest(inputs=[
                resources_pb2.Input(data=resources_pb2.Data(text=resources_pb2.Text(
                    raw=f"{request}".ljust(input_bytes, "x"))))
            ]),
        )
    ]).SerializeToString() for request in range(requests))
    end = service_pb2.MultiRunnerItemResponse(
        status=status_pb2.Status(code=STREAM_END, req_id=req_id)).SerializeToString()
    metadata = (("req_id", req_id), ("tracing-span-info", f"span-{index}"))
    return StreamItem(item_id, responses + (end,), metadata, posts)


class Watch:
    """The marks of one runner id and the samples taken at them."""

    def __init__(self, runner_id, marks, pid):
        self.runner_id = runner_id
        self.marks = sorted(marks)
        self.client = psutil.Process(pid)
        self.samples = []
        self.failures = 0
        self.wrong_items = 0
        self.post_bytes = 0

    def sample(self, me, post):
        client = self.client.cpu_times()
        server = me.cpu_times()
        threads = {str(t.id): t.user_time + t.system_time for t in me.threads()}
        self.samples.append({
            "t": time.perf_counter(),
            "client_cpu": client.user + client.system,
            "client_rss": self.client.memory_info().rss,
            "client_faults": page_faults(self.client.pid),
            "server_cpu": server.user + server.system,
            "server_threads": threads,
        })
        self.post_bytes = sum(output.ByteSize() for output in post.runner_item_outputs)
        say({"op": "mark", "runner": self.runner_id, "index": len(self.samples) - 1})
        if len(self.samples) == len(self.marks):
            say({"op": "result", "runner": self.runner_id, "samples": self.samples,
                 "failures": self.failures, "wrong_items": self.wrong_items,
                 "post_bytes": self.post_bytes})


class BenchPlatform(service_pb2_grpc.PlatformServicer):
    def __init__(self, token):
        self._keys = (f"Key {token}".encode(), f"Bearer {token}".encode())
        self._cond = threading.Condition()
        self._queues = {}
        self._held = {}
        self._counts = {}
        self._watches = {}
        self._stopping = False
        self._me = psutil.Process()

    # Commands of the benchmark.

    def queue_work(self, runner_id, items, inputs, marks, pid, stream=0, input_bytes=0, posts=1,
                   hold_after=None):
        if stream:
            responses = [stream_item(runner_id, i, stream, input_bytes, posts)
                         for i in range(items)]
        else:
            responses = [work_response(runner_id, i, inputs) for i in range(items)]
        held = []
        if hold_after is not None:
            responses, held = responses[:hold_after], responses[hold_after:]
        with self._cond:
            self._watches[runner_id] = Watch(runner_id, marks, pid)
            self._counts.setdefault(runner_id, 0)
            self._queues.setdefault(runner_id, deque()).extend(responses)
            self._held[runner_id] = held
            self._cond.notify_all()

    def release(self, runner_id):
        with self._cond:
            self._queues.setdefault(runner_id, deque()).extend(self._held.pop(runner_id, ()))
            self._cond.notify_all()

    def stop(self):
        with self._cond:
            self._stopping = True
            self._cond.notify_all()

    # The service.

    def handler(self):
        """The work call's handler (the other methods are not served). It
        passes bytes both ways: the responses are serialized when queued, and
        a post is parsed only when its contents matter."""
        return grpc.method_handlers_generic_handler("vantorel.api.Platform", {
            "ProcessRunnerItems": grpc.stream_stream_rpc_method_handler(self.ProcessRunnerItems),
        })

    def _authenticated(self, context):
        values = [value for key, value in context.invocation_metadata() if key == "authorization"]
        if len(values) != 1:
            return False
        given = values[0].encode("utf-8", "surrogateescape")
        key_ok = hmac.compare_digest(given, self._keys[0])
        bearer_ok = hmac.compare_digest(given, self._keys[1])
        return key_ok or bearer_ok

    def _take(self, runner_id, context):
        with self._cond:
            while True:
                queue = self._queues.get(runner_id)
                if queue:
                    return queue.popleft()
                if self._stopping or not context.is_active():
                    return None
                self._cond.wait(_POLL)

    def _next_count(self, runner_id):
        with self._cond:
            count = self._counts[runner_id] = self._counts.get(runner_id, 0) + 1
            return count, self._watches.get(runner_id)

    def _count(self, runner_id, raw):
        count, watch = self._next_count(runner_id)
        if watch is None:
            return
        # A failure carries no output, so only small posts can be failures:
        # large ones are parsed only at the marks, which keeps the platform's
        # CPU off the large outputs it receives.
        post = None
        if len(raw) < _PARSE_BELOW or count in watch.marks:
            post = service_pb2.PostRunnerItemOutputsRequest.FromString(raw)
            if post.status.code != SUCCESS:
                with self._cond:
                    watch.failures += 1
        if count in watch.marks:
            watch.sample(self._me, post)

    def _count_stream(self, runner_id, item, posts):
        """Counts a stream item once its call's request side has ended: its
        posts (all small, so all parsed) must be the ones it expects."""
        count, watch = self._next_count(runner_id)
        if watch is None:
            return
        right = len(posts) == item.posts and all(
            post.status.code == SUCCESS and post.runner_item_id == item.item_id for post in posts)
        if not right:
            with self._cond:
                watch.wrong_items += 1
        if count in watch.marks:
            last = posts[-1] if posts else service_pb2.PostRunnerItemOutputsRequest()
            watch.sample(self._me, last)

    def _serve_stream(self, runner_id, item, request_iterator, context):
        context.send_initial_metadata(item.metadata)
        yield from item.responses
        parse = service_pb2.PostRunnerItemOutputsRequest.FromString
        posts = [parse(raw) for raw in request_iterator]
        self._count_stream(runner_id, item, posts)

    def ProcessRunnerItems(self, request_iterator, context):
        if not self._authenticated(context):
            context.abort(grpc.StatusCode.UNAUTHENTICATED, "missing or invalid credentials")
        raw = next(request_iterator, None)
        if raw is None:
            return
        first = service_pb2.PostRunnerItemOutputsRequest.FromString(raw)
        if first.status.code != START or not first.runner_id:
            context.abort(grpc.StatusCode.INVALID_ARGUMENT,
                          "a call must start with the runner's RUNNER_STREAM_START message")
        runner_id = first.runner_id
        if runner_id.startswith(CONTROL_PREFIX):
            left = threading.Event()
            context.add_callback(left.set)
            while not left.wait(_POLL * 4):
                if self._stopping:
                    return
            return
        entry = self._take(runner_id, context)
        if entry is None:
            return
        if isinstance(entry, StreamItem):
            yield from self._serve_stream(runner_id, entry, request_iterator, context)
            return
        response, metadata = entry
        context.send_initial_metadata(metadata)
        yield response
        for post in request_iterator:
            self._count(runner_id, post)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=16)
    args = parser.parse_args()
    token = os.environ.get("VANTOREL_PLATFORM_TOKEN")
    if not token:
        raise SystemExit("set VANTOREL_PLATFORM_TOKEN")
    platform = BenchPlatform(token)
    pool = futures.ThreadPoolExecutor(max_workers=args.threads, thread_name_prefix="bench-rpc")
    server = grpc.server(pool, options=[
        ("grpc.so_reuseport", 0),
        ("grpc.max_receive_message_length", MAX_MESSAGE_BYTES),
        ("grpc.max_send_message_length", MAX_MESSAGE_BYTES),
    ])
    server.add_generic_rpc_handlers((platform.handler(),))
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    print(port, flush=True)
    try:
        for line in sys.stdin:
            if not line.strip():
                continue
            command = json.loads(line)
            if command["op"] == "work":
                platform.queue_work(command["runner"], command["items"], command["inputs"],
                                    command["marks"], command["pid"], command.get("stream", 0),
                                    command.get("input_bytes", 0), command.get("posts", 1),
                                    command.get("hold_after"))
                say({"op": "queued", "runner": command["runner"]})
            elif command["op"] == "release":
                platform.release(command["runner"])
            elif command["op"] == "quit":
                break
    finally:
        platform.stop()
        server.stop(None).wait(10)
        pool.shutdown(wait=False)


if __name__ == "__main__":
    main()
