"""Work-loop speed: a runner whose model does nothing against a bare grpc loop
that makes the same protocol steps with the same sync stub and messages (open
the call, send the start message, read the item and the initial metadata,
call the model, post the output, end the request side), one call per item.

Each client runs what a model-serving program runs: the runner is started
on the main thread, as README.md and examples/ do; the bare loop runs its
one poll loop on the main thread too (several: one thread each). The bare
loop is the fastest loop of the runner's steps: per item it opens the call
with a queue-fed request iterator, sends the start message, reads one
response, builds the output in the model, queues one post built on the poll
thread, ends the request side and polls again at once, keeping the call
referenced until it is done; nothing of an item outlives its pass, and it
runs on the heap thresholds that the runner's start() sets while it works
(32 MiB mmap, 128 MiB trim, 32 MiB top pad; without them glibc trims the heap
that a 16 MB item has just freed and faults it in again for the next, at a
seventh of the pace). On the large-output rows a third client, the waiting
loop, is the bare loop that waits for each call to end before it polls
again: not the runner's steps (the runner does not wait for its posts), a
second reference only.

Both run against bench/support/fast_platform.py, a platform in its own
process, with a warm heap on huge pages, that answers from pre-serialised
responses on 16 threads and takes posts as raw bytes (parsed only when small
or at a mark), so that it is not the limit: its CPU is printed per row, in
all and on its busiest thread, and a row whose busiest platform thread passed
PLATFORM_THREAD_LIMIT of a core is marked TOO BUSY. Each
client runs in a child process of its own; the platform samples the
child's CPU seconds, page faults, RSS and the time when its count of posts
crosses the end of the warm-up and the end of the run. Runner and bare runs
alternate (ABBA), three pairs a row by default; the ratios runner/bare are
printed as min/median/max over the pairs. On the 1 KB, 1 MB and stream rows
a third client, the pooled loop, is the bare loop with the runner's hand-over
of each read (`next(call)` on a one-worker ThreadPoolExecutor of its poll
loop, waited for in steps of the runner's read time limit); a second line
gives runner/pooled. On the 1 KB rows a fourth, the stepping loop, is the pooled
loop that also makes the runner's own per-item steps, each as cheaply as
Python makes it: the log context set at the pass's start and again for the
response's request id, the call's entry in the registry of open calls
(under its lock), the response's initial metadata searched for its request
id and trace span and the id stamped into its status, the answered
connection noted (under its lock, with the time), the item checked against
the recently cancelled ids, the item id's context set and reset, a permit
of a semaphore held across the model call, and the output measured against
the response size limit; a third line gives runner/stepping. On the chunked
rows the third, the measuring loop, is the bare loop that measures each
merged output (ByteSize()) before its post, as the runner's truncation must
to hold it against the response size limit (a walk over every output of the
item); a second line gives runner/measuring.

Rows of unary items: 1 KB, 1 MB, 8 MB and 16 MB outputs with 1 and 4 poll
threads, 48 MB with 4 (the sizes where glibc's thresholds decide the cost),
and items of 512 inputs that VANTOREL_MAX_BATCH_SIZE=8 splits into chunks of
8 (the runner's predict gets the chunks; the bare loop makes the same model
calls per chunk and posts the merged output). The rows "every CPU busy" serve 1 KB outputs
beside one busy-loop process per CPU, as on a host whose model keeps every
core busy: there a thread woken for each response waits for a CPU, and how
the scheduler treats it sets the pace. The row "host allocations, idle
client" serves 1 MiB outputs, waits until an idle runner has released its
heap (idle_release_wait()), then times a new host thread that builds and
drops 100 bytes objects of 1 MiB and of 6 MiB, against the same in a process
whose bare loop served the same items on glibc's own thresholds; runs
alternate.

The stream rows serve STREAMING_STREAMING items, with 1 and 4 poll threads:
each call carries one item as 4 requests (responses with status SUCCESS, each
one RunnerItem of one 1 KB text input), then a response whose status is
RUNNER_STREAM_END, all sent at once from pre-serialised bytes. The platform
ends the call with OK once the client ends its request side, checks then that
the item got the posts it should (each SUCCESS and naming the item: a row
fails otherwise) and counts the item: every figure of these rows is per item
(a call), not per post. Row "stream, 4 requests": the runner's stream hook,
a generator over its requests as a model team writes one, yields one 1 KB
output per request; the bare loop reads each response in turn on its poll
thread, posts one output per request with the streaming status (SUCCESS,
"Success"), ends its request side at RUNNER_STREAM_END and polls again at
once, keeping the call referenced until it is done. The pooled loop makes
the same steps with each read handed to its reader, as the runner hands
each read of a call (the item's and every later request's) to its poll
thread's reader: the reference that shows the runner's own steps. Row "stream ended early": the same items, but
the hook answers the first request and returns, leaving 3 requests and
RUNNER_STREAM_END unread; the bare loop posts its one output, ends its
request side, then reads and drops the call's remaining responses until the
call ends (the client library never completes a call whose responses stay
unread), and only then polls again. That drain is what the runner does once
it reads and drops the rest of such a call; a runner without that change
leaves these calls unread, and they accumulate, never done, in
`vantorel_protocol.base_runner._calls_in_flight`: there the row's runner
figures leave the drain out, and the row's before/after comparison measures
the cost of the drain.

Run by hand:
    PYTHONPATH=build/python /usr/bin/python3 bench/bench_work_loop.py [--quick] [--reps N]
        [--scale FACTOR] [--rows BEGINNING ...] [--perf DIR [--perf-call-graph MODE] [--perf-items N]]
--scale multiplies the items of every run (3 for windows of 5 s and more at
16 MB, where a short run still shows the arenas' warm-up).
--perf DIR records `perf record --call-graph fp` (see --perf-call-graph) of
every client, after its warm-up, into DIR/<row slug>-<kind>.data: one runner
and one bare run per selected row.
--burst serves a burst of large outputs instead of the rows: 200 items whose
outputs are 16 to 48 MiB (the same sizes every run), at 4 poll threads, then
leaves the client idle and prints its RSS right after the burst, its peak and
its RSS after --idle seconds (30 by default; shorter for trying things), as
min/median/max over --reps runs. --variant LABEL [bare] [NAME=VALUE ...]
(repeatable) runs the burst once per rep for each variant, in turn, with the
environment settings given (MALLOC_ARENA_MAX=8, for instance); "bare" runs
the hand-written loop instead of the runner, there on glibc's own thresholds
(what a hand-written loop keeps by default).
    PYTHONPATH=build/python /usr/bin/python3 bench/bench_work_loop.py --burst [--reps N]
        [--idle SECONDS] [--variant "LABEL [bare] [NAME=VALUE ...]" ...]
--callgrind counts the instructions per item of one run of each client of
every selected row under valgrind's callgrind (100 items, 40 for the chunked
rows; --callgrind-items N): slow, but the same from run to run; blind to
kernel work (page faults, system calls), which the timed rows include. The
platform holds the measured items back until the counting is on, so that
every one of them, and no other, falls inside the counted window.
"""
import argparse
import json
import os
import queue
import secrets
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from dataclasses import dataclass

PYTHON = "/usr/bin/python3"
HERE = os.path.dirname(os.path.abspath(__file__))
PLATFORM_SCRIPT = os.path.join(HERE, "support", "fast_platform.py")
# The platform's Python work (the copies of each post out of gRPC's buffers
# into bytes, under its GIL) runs on one thread; gRPC's own threads read the
# socket beside it, so its total may pass one core while no thread is the
# limit. Above this share of a core on any one of its threads, that thread,
# not the client, may set the pace.
PLATFORM_THREAD_LIMIT = 0.75


@dataclass(frozen=True)
class Row:
    name: str
    polls: int
    payload: int     # bytes of each Output the model returns (one per input)
    inputs: int      # inputs per work item
    items: int       # measured items per run
    batch: int = 0   # VANTOREL_MAX_BATCH_SIZE when set
    busy: bool = False  # one busy-loop process per CPU beside the client
    host: bool = False  # a host thread's allocations once the client is idle
    requests: int = 0   # STREAMING_STREAMING items of this many requests (inputs each), else unary
    early: bool = False  # the stream hook answers the first request and returns

    @property
    def slug(self):
        return (f"{self.payload}b-{self.inputs}in-{self.polls}t" + ("-busy" if self.busy else "")
                + (f"-stream{self.requests}" if self.requests else "")
                + ("-early" if self.early else ""))


ROWS = (
    Row("1 KB, 1 poll thread", 1, 1024, 1, 2000),
    Row("1 KB, 4 poll threads", 4, 1024, 1, 2000),
    Row("1 MB, 1 poll thread", 1, 1 << 20, 1, 400),
    Row("1 MB, 4 poll threads", 4, 1 << 20, 1, 600),
    Row("8 MB, 1 poll thread", 1, 8 << 20, 1, 200),
    Row("8 MB, 4 poll threads", 4, 8 << 20, 1, 300),
    Row("16 MB, 1 poll thread", 1, 16 << 20, 1, 150),
    Row("16 MB, 4 poll threads", 4, 16 << 20, 1, 200),
    Row("48 MB, 4 poll threads", 4, 48 << 20, 1, 80),
    Row("512 in, chunks of 8, 1 thread", 1, 64, 512, 500, batch=8),
    Row("512 in, chunks of 8, 4 threads", 4, 64, 512, 500, batch=8),
    Row("1 KB, 1 poll, every CPU busy", 1, 1024, 1, 1000, busy=True),
    Row("1 KB, 4 polls, every CPU busy", 4, 1024, 1, 1000, busy=True),
    Row("host allocations, idle client", 4, 1 << 20, 1, 200, host=True),
    Row("stream, 4 requests, 1 poll thread", 1, 1024, 1, 1000, requests=4),
    Row("stream, 4 requests, 4 poll threads", 4, 1024, 1, 1000, requests=4),
    Row("stream ended early, 1 poll thread", 1, 1024, 1, 1000, requests=4, early=True),
    Row("stream ended early, 4 poll threads", 4, 1024, 1, 1000, requests=4, early=True),
)

# Bytes of the one text input of each request of a stream item.
STREAM_INPUT = 1024
# The first column of the tables: the longest row name.
NAME_WIDTH = max(31, *(len(row.name) for row in ROWS))


# Outputs from this size on get the waiting loop beside the bare one.
LARGE_OUTPUT = 8 << 20

# ----------------------------------------------------------------------------
# The clients (run in a child process each)


def client_main(settings):
    from vantorel_grpc.grpc.api import service_pb2
    from vantorel_grpc.grpc.api.status import status_code_pb2

    payload = b"x" * settings["payload"]
    # A burst: each item's output is built afresh, in the size that the
    # item's index (the end of its id) picks, as a model makes new outputs.
    burst_sizes = settings.get("burst_sizes")
    success = status_code_pb2.SUCCESS

    def predict(request):
        out = service_pb2.RunnerItemOutput()
        response = out.multi_output_response
        response.status.code = success
        outputs = response.outputs
        data = payload
        if burst_sizes:
            index = int(request.id.rsplit("-", 1)[1])
            data = b"x" * burst_sizes[index % len(burst_sizes)]
        for _ in range(len(request.post_model_outputs_request.inputs)):
            outputs.add().data.image.base64 = data
        return out

    # The parent closes our stdin when the run is over. Either client runs on
    # the main thread, as a model-serving program runs its runner.
    runner = runner_client(settings, predict) if settings["kind"] == "runner" else None

    def end_at_eof():
        # "alloc" asks for the host's allocations; the end of input ends the run.
        for line in sys.stdin:
            if line.strip() == "alloc":
                print(json.dumps(host_allocations(settings["host"])), flush=True)
        if runner is not None:
            runner.stop()
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(0)

    threading.Thread(target=end_at_eof, name="bench-end", daemon=True).start()
    if runner is not None:
        runner.start()
    else:
        bare_client(settings, predict)
    threading.Event().wait()


def host_allocations(host):
    """A host thread's work beside the client: `count` bytes objects of each
    size built (every page written) and dropped, on a thread of its own, as a
    model's or a task's thread makes its buffers. Per size: seconds, and page
    faults per object on that thread."""
    import resource

    def faults():
        usage = resource.getrusage(resource.RUSAGE_THREAD)
        return usage.ru_minflt + usage.ru_majflt

    figures = {}

    def work():
        for size in host["sizes"]:
            began, faulted = time.perf_counter(), faults()
            for _ in range(host["count"]):
                data = b"\x01" * size
                del data
            figures[str(size)] = {"seconds": time.perf_counter() - began,
                                  "faults": (faults() - faulted) / host["count"]}

    thread = threading.Thread(target=work, name="host-work")
    thread.start()
    thread.join()
    return figures


def runner_client(settings, predict):
    from vantorel_grpc.grpc.api import service_pb2
    from vantorel_protocol import BaseRunner

    class NullRunner(BaseRunner):
        def get_runner_item_output_for_status(self, status):
            return service_pb2.RunnerItemOutput()

        def runner_item_predict(self, request):
            return predict(request)

        def runner_item_generate(self, request):
            return iter(())

        if settings.get("early"):
            def runner_item_stream(self, request_iterator):
                # Stops reading at its first request: the call's other
                # responses stay for the runner to deal with.
                for request in request_iterator:
                    yield predict(request)
                    return
        else:
            def runner_item_stream(self, request_iterator):
                for request in request_iterator:
                    yield predict(request)

    return NullRunner(settings["runner_id"], "nodepool", "cluster", user_id="u",
                      base_url=settings["base_url"], pat=settings["token"],
                      num_parallel_polls=settings["polls"])


def warm_heap():
    """glibc's thresholds as the runner's start() sets them for its process
    while it works (32 MiB mmap, 128 MiB trim, 32 MiB top pad), unless the
    environment sets its own: with glibc's defaults a loop that frees an
    item's buffers before the next trims its heap and faults 16 MB outputs
    in afresh for every item, a cost of the allocator's set-up that is not
    the loop's steps."""
    if any(name in os.environ for name in ("MALLOC_MMAP_THRESHOLD_", "MALLOC_TRIM_THRESHOLD_",
                                            "MALLOC_TOP_PAD_", "MALLOC_MMAP_MAX_", "GLIBC_TUNABLES")):
        return
    import ctypes
    libc = ctypes.CDLL(None)
    m_trim_threshold, m_top_pad, m_mmap_threshold = -1, -2, -3
    libc.mallopt(m_mmap_threshold, 32 << 20)
    libc.mallopt(m_trim_threshold, 128 << 20)
    libc.mallopt(m_top_pad, 32 << 20)


def bare_client(settings, predict):
    """The runner's protocol steps with nothing around them: poll loop 0 on
    the calling thread when it is the only one, else each on a thread of its
    own while the calling thread waits, as the runner does. The pooled loop
    ("pooled") reads each response as the runner does: `next(call)` on a
    one-worker pool of its poll loop, waited for in steps of the runner's
    read time limit. The stepping loop ("stepping") is the pooled loop that
    also makes the runner's own per-item steps (see the top of the file)."""
    import concurrent.futures
    import contextvars
    from vantorel.utils.logging import clear_logger_context, set_logger_context
    import grpc
    from vantorel.client.auth import AuthHelper
    from vantorel_grpc.grpc.api import resources_pb2, service_pb2
    from vantorel_grpc.grpc.api.status import status_code_pb2, status_pb2
    from vantorel_protocol import base_runner

    # The burst and the host's allocations compare with what a hand-written
    # loop keeps by default: glibc's own thresholds.
    if not settings.get("burst_sizes") and "host" not in settings:
        warm_heap()
    auth = AuthHelper(settings["base_url"], pat=settings["token"])
    stub, _channel = auth.get_stub_and_channel()
    runner_id = settings["runner_id"]
    user_app_id = resources_pb2.UserAppIDSet(user_id="u")
    replica_id = uuid.uuid4().hex
    req_key = base_runner.REQ_ID_METADATA_REQUEST_KEY
    total_timeout = base_runner.REQUEST_STREAM_TOTAL_TIMEOUT
    env_batch = os.environ.get("VANTOREL_MAX_BATCH_SIZE")
    max_batch = int(env_batch) if env_batch else settings["polls"]
    end = object()
    in_flight = set()
    stepping = settings["kind"] == "stepping"
    pooled = settings["kind"] == "pooled" or stepping
    waiting = settings["kind"] == "waiting"
    measuring = settings["kind"] == "measuring"
    streams = settings.get("stream", 0) > 0
    early = settings.get("early", False)
    stream_end = status_code_pb2.RUNNER_STREAM_END
    # The stepping loop's state, as the runner keeps its own.
    registry, registry_lock = set(), threading.Lock()
    answered = {"errors": 0, "at": 0.0}
    answered_lock = threading.Lock()
    recently_cancelled = set()
    item_context = contextvars.ContextVar("item_id", default=None)
    permits = threading.Semaphore(settings["polls"])
    span_key, response_key = base_runner.TRACING_METADATA_KEY, base_runner.REQ_ID_METADATA_KEY
    size_limit = base_runner.MAX_RUNNER_RESPONSE_SIZE
    read_wait = getattr(base_runner, "_READ_WAIT_SECONDS", 3.0)

    def read_pooled(reader, call):
        future = reader.submit(next, call)
        while True:
            try:
                return future.result(timeout=read_wait)
            except concurrent.futures.TimeoutError:
                continue

    def output_post(item_id, output):
        # The runner's status for a unary output and for each output of a stream alike.
        return service_pb2.PostRunnerItemOutputsRequest(
            user_app_id=user_app_id, runner_id=runner_id, nodepool_id="nodepool",
            compute_cluster_id="cluster", runner_item_id=item_id,
            status=status_pb2.Status(code=status_code_pb2.SUCCESS, description="Success"),
            runner_item_outputs=[output])

    def keep_until_done(call):
        # As the runner does: the call stays referenced until it is done,
        # and the loop does not wait for that.
        if not call.done():
            in_flight.add(call)
            call.add_done_callback(in_flight.discard)

    def serve_stream(call, send, item, reader):
        """A stream item's steps once its first request is read: one post
        per request, the next request read after each post, the request
        side ended at the stream's end. Ended early: one post, the request
        side ended, then the call's remaining responses read and dropped
        until it ends (without that read the client library never
        completes the call)."""
        while True:
            send.put(output_post(item.id, predict(item)))
            if early:
                break
            try:
                response = next(call) if reader is None else read_pooled(reader, call)
            except (StopIteration, grpc.RpcError):
                break
            if response.status.code == stream_end:
                break
            item = response.runner_items[0]
        send.put(end)
        if early:
            for _ in call:
                pass
            return
        keep_until_done(call)

    def serve(item):
        inputs = item.post_model_outputs_request.inputs
        if len(inputs) <= max_batch:
            return predict(item)
        template = resources_pb2.RunnerItem(id=item.id, processing_info=item.processing_info)
        merged = None
        for offset in range(0, len(inputs), max_batch):
            chunk = resources_pb2.RunnerItem()
            chunk.CopyFrom(template)
            chunk.post_model_outputs_request.inputs.extend(inputs[offset:offset + max_batch])
            output = predict(chunk)
            if merged is None:
                merged = output
            else:
                merged.multi_output_response.outputs.extend(output.multi_output_response.outputs)
        return merged

    def one_pass(is_primary, reader):
        # One item per call. Nothing of the item outlives its pass: the output
        # and its post go as soon as the post is queued and sent, so that the
        # next item's buffers reuse their memory, as the runner's pass lets its
        # own go.
        send = queue.SimpleQueue()
        send.put(service_pb2.PostRunnerItemOutputsRequest(
            user_app_id=user_app_id, runner_id=runner_id, runner_replica_id=replica_id,
            nodepool_id="nodepool", compute_cluster_id="cluster",
            status=status_pb2.Status(code=status_code_pb2.RUNNER_STREAM_START,
                                     description="Success", internal_details="")))
        req_id = "runner-" + uuid.uuid4().hex + ("-p" if is_primary else "")
        if stepping:
            clear_logger_context()
            set_logger_context(req_id=req_id, orig_req_id=req_id)
        call = stub.ProcessRunnerItems(iter(send.get, end),
                                       metadata=[(req_key, req_id), auth.metadata[0]],
                                       timeout=total_timeout, wait_for_ready=False)
        if stepping:
            with registry_lock:
                registry.add(call)
        try:
            response = next(call) if reader is None else read_pooled(reader, call)
            metadata = call.initial_metadata()
        except (StopIteration, grpc.RpcError):
            send.put(end)
            return
        item = response.runner_items[0]
        if streams:
            serve_stream(call, send, item, reader)
            return
        token = None
        if stepping:
            response_id = span = None
            for key, value in metadata or ():
                if key == response_key:
                    response_id = value
                if key == span_key:
                    span = value
            if not response.status.req_id and response_id:
                response.status.req_id = response_id
            set_logger_context(req_id=response_id, orig_req_id=req_id)
            with answered_lock:
                answered["errors"] = 0
                answered["at"] = time.time()
            if item.id in recently_cancelled:
                raise SystemExit("no item is cancelled here")
            token = item_context.set(item.id)
            with permits:
                output = serve(item)
        else:
            output = serve(item)
        if measuring or stepping:
            # As the runner's truncation does: the output's size against the limit.
            if output.ByteSize() > size_limit:
                raise SystemExit("no output is above the limit here")
        send.put(output_post(item.id, output))
        send.put(end)
        if stepping:
            with registry_lock:
                registry.discard(call)
            item_context.reset(token)
        if waiting:
            # Not the runner's steps: the next poll waits for this post.
            for _ in call:
                pass
            return
        keep_until_done(call)

    def one_thread(is_primary):
        reader = concurrent.futures.ThreadPoolExecutor(max_workers=1) if pooled else None
        while True:
            one_pass(is_primary, reader)

    polls = settings["polls"]
    if polls == 1:
        one_thread(True)
        return
    for i in range(polls):
        threading.Thread(target=one_thread, args=(i == 0,), name=f"bare-{i}", daemon=True).start()


# ----------------------------------------------------------------------------
# The parent: platform, runs, table


class Platform:
    def __init__(self, logdir):
        self.token = secrets.token_hex(16)
        # A warm heap: the platform parses and frees a large post per item,
        # and glibc's default thresholds would hand those pages back to the
        # kernel after each one and fault them in again for the next.
        # Transparent huge pages for its heap: a large post lands in memory
        # that a 4 KiB page fault at a time would cost the platform a tenth
        # of its CPU.
        env = dict(os.environ, VANTOREL_PLATFORM_TOKEN=self.token,
                   MALLOC_MMAP_THRESHOLD_=str(32 << 20), MALLOC_TRIM_THRESHOLD_=str(64 << 20),
                   GLIBC_TUNABLES="glibc.malloc.hugetlb=1")
        self.proc = subprocess.Popen([PYTHON, PLATFORM_SCRIPT, "--threads", "16"], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     stderr=open(os.path.join(logdir, "platform.log"), "w"))
        self.port = int(self.proc.stdout.readline())
        self.base_url = f"http://127.0.0.1:{self.port}"
        self._messages = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self._messages.put(json.loads(line))
        self._messages.put(None)

    def send(self, command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()

    def expect(self, runner_id, op, timeout):
        deadline = time.monotonic() + timeout
        while True:
            try:
                message = self._messages.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise TimeoutError(f"{runner_id}: no {op!r} within {timeout} s") from None
            if message is None:
                raise RuntimeError("the benchmark platform exited")
            if message.get("runner") == runner_id and message["op"] == op:
                return message

    def close(self):
        try:
            self.send({"op": "quit"})
            self.proc.wait(15)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()


@dataclass
class Result:
    rate: float          # items/s
    cpu_per_1000: float  # client CPU seconds per 1,000 items
    faults: float        # client page faults per item
    platform_cores: float
    platform_thread: float  # cores of the platform's busiest thread
    rss_mib: float
    post_bytes: int


def run_client(platform, row, kind, items, warm, logdir, run_id, perf_dir=None, perf_graph="fp",
               callgrind_out=None):
    runner_id = f"{kind}-{row.slug}-{run_id}"
    settings = {"kind": kind, "runner_id": runner_id, "polls": row.polls, "payload": row.payload,
                "base_url": platform.base_url, "token": platform.token,
                "stream": row.requests, "early": row.early}
    work = {"op": "work", "runner": runner_id, "items": warm + items, "inputs": row.inputs,
            "marks": [warm, warm + items]}
    if row.requests:
        # Marks count items (calls whose request side ended), not posts.
        work.update(stream=row.requests, input_bytes=STREAM_INPUT,
                    posts=1 if row.early else row.requests)
    if callgrind_out:
        # Counting starts once the warm-up's items are done; the measured
        # ones wait until it has started, or those served meanwhile would
        # count as measured without their instructions.
        work["hold_after"] = warm
    env = dict(os.environ)
    env.pop("VANTOREL_MAX_BATCH_SIZE", None)
    if row.batch:
        env["VANTOREL_MAX_BATCH_SIZE"] = str(row.batch)
    log = open(os.path.join(logdir, f"{runner_id}.log"), "w")
    command = [PYTHON, os.path.abspath(__file__), "--client", json.dumps(settings)]
    if callgrind_out:
        # Counting starts at the end of the warm-up and stops at the end of the run.
        command = ["valgrind", "--tool=callgrind", "--instr-atstart=no",
                   f"--callgrind-out-file={callgrind_out}"] + command
    child = subprocess.Popen(command, env=env, stdin=subprocess.PIPE, stdout=log, stderr=log)
    perf = None
    try:
        platform.send(dict(work, pid=child.pid))
        platform.expect(runner_id, "queued", 120)
        if perf_dir or callgrind_out:
            platform.expect(runner_id, "mark", 600)
        if perf_dir:
            perf = subprocess.Popen(["perf", "record", "--call-graph", perf_graph, "-p", str(child.pid),
                                     "-o", os.path.join(perf_dir, f"{row.slug}-{kind}.data")],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if callgrind_out:
            callgrind_control("on", child.pid)
            platform.send({"op": "release", "runner": runner_id})
        result = platform.expect(runner_id, "result", 1800 if callgrind_out else 300)
        if callgrind_out:
            callgrind_control("off", child.pid)
    finally:
        if perf is not None:
            perf.send_signal(signal.SIGINT)
            perf.wait(60)
        end_client(child, log)
    check_posts(runner_id, result)
    first, last = result["samples"]
    wall = last["t"] - first["t"]
    return Result(rate=items / wall,
                  cpu_per_1000=(last["client_cpu"] - first["client_cpu"]) / items * 1000,
                  faults=(last["client_faults"] - first["client_faults"]) / items,
                  platform_cores=(last["server_cpu"] - first["server_cpu"]) / wall,
                  platform_thread=busiest_thread(first, last) / wall,
                  rss_mib=last["client_rss"] / 2**20, post_bytes=result["post_bytes"])


def busiest_thread(first, last):
    """CPU seconds of the platform thread that used the most between two samples."""
    before = first.get("server_threads", {})
    return max((cpu - before.get(tid, 0.0) for tid, cpu in last.get("server_threads", {}).items()),
               default=0.0)


def end_client(child, log):
    """Closes the client's standard input, which ends it, and waits for it."""
    child.stdin.close()
    try:
        child.wait(20)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
    log.close()


def check_posts(runner_id, result):
    if result["failures"]:
        raise SystemExit(f"{runner_id}: {result['failures']} posts were not SUCCESS")
    if result.get("wrong_items"):
        raise SystemExit(f"{runner_id}: {result['wrong_items']} stream items did not get the posts "
                         f"expected (one per request answered, each SUCCESS and naming the item)")


def callgrind_control(state, pid):
    subprocess.run(["callgrind_control", "-i", state, str(pid)], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def callgrind_total(path):
    """The instructions a callgrind output file counted."""
    with open(path) as data:
        for line in data:
            if line.startswith("totals:"):
                return int(line.split()[1])
    raise ValueError(f"{path}: no totals")


def count_instructions(platform, rows, items_arg, logdir):
    """Instructions per item of the whole client process (every thread), counted by
    callgrind from the end of the warm-up to the end of the run, the measured
    items held back until the counting is on: a figure that does not move with
    the machine's load, unlike the timings."""
    print("instructions per item (callgrind, every thread of the client, after the warm-up)")
    print("callgrind counts user-space instructions only and is blind to kernel work: the page\n"
          "faults of a cold heap, system calls and waits cost time that these figures do not show")
    print(f"{'row':<{NAME_WIDTH}} {'runner':>12} {'bare':>12} {'ratio':>6}")
    for row in rows:
        items = items_arg or (40 if row.inputs > 1 else 100)
        counts = {}
        kinds = tuple(kind for kind in kinds_of(row) if kind != "waiting")
        for kind in kinds:
            out = os.path.join(logdir, f"callgrind-{row.slug}-{kind}.out")
            run_client(platform, row, kind, items, 30, logdir, "callgrind", callgrind_out=out)
            counts[kind] = callgrind_total(out) / items
        print(f"{row.name:<{NAME_WIDTH}} {counts['runner']:>12,.0f} {counts['bare']:>12,.0f}"
              f" {counts['runner'] / counts['bare']:>6.2f}", flush=True)
        for kind in kinds[2:]:
            print(f"{f'  runner / {kind} loop':<{NAME_WIDTH}} {counts['runner']:>12,.0f}"
                  f" {counts[kind]:>12,.0f} {counts['runner'] / counts[kind]:>6.2f}", flush=True)


def spread(values):
    return f"{min(values):.2f}/{statistics.median(values):.2f}/{max(values):.2f}"


def busy_loops():
    """One busy-loop process per CPU this process may use."""
    return [subprocess.Popen([PYTHON, "-c", "while True: pass"])
            for _ in range(len(os.sched_getaffinity(0)))]


def kinds_of(row):
    """The clients a row compares: the runner and the bare loop; on the 1 KB
    and 1 MB rows the pooled loop too, which makes the runner's hand-over of
    each read, and on the 1 KB rows the stepping loop, which makes the
    runner's own per-item steps as well, on the chunked rows the measuring
    loop, which measures each
    output before its post as the runner's truncation does, and on the
    large-output rows the waiting loop, which waits for each post before it
    polls again (not the runner's steps); the stream rows compare the runner
    with the bare and the pooled loops."""
    if row.requests:
        return ("runner", "bare", "pooled")
    if row.payload <= 1 << 10 and row.inputs == 1:
        return ("runner", "bare", "pooled", "stepping")
    if row.payload <= 1 << 20 and row.inputs == 1:
        return ("runner", "bare", "pooled")
    if row.batch:
        return ("runner", "bare", "measuring")
    if row.payload >= LARGE_OUTPUT:
        return ("runner", "bare", "waiting")
    return ("runner", "bare")


def bench_row(platform, row, args, logdir):
    items = max(50, row.items // 5) if args.quick else row.items
    items = round(items * args.scale)
    warm = max(30, items // 10)
    kinds = kinds_of(row)
    runs = []
    loops = busy_loops() if row.busy else []
    try:
        for rep in range(args.reps):
            # ABBA for two clients; three or four turn as well (ABC CBA BCA ACB CAB BAC),
            # so that each runs in each place as often.
            turn = (rep // 2) % len(kinds) if len(kinds) > 2 else 0
            order = kinds[turn:] + kinds[:turn]
            if rep % 2:
                order = order[::-1]
            got = {kind: run_client(platform, row, kind, items, warm, logdir, f"{rep}")
                   for kind in order}
            runs.append(got)
            sizes = {kind: r.post_bytes for kind, r in got.items()}
            if len(set(sizes.values())) != 1:
                raise SystemExit(f"{row.name}: the clients posted outputs of different sizes: {sizes}")
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()
    cores = max(r.platform_cores for got in runs for r in got.values())
    thread = max(r.platform_thread for got in runs for r in got.values())
    print_pair(row.name, [(got["runner"], got["bare"]) for got in runs], cores, thread)
    if "pooled" in kinds:
        print_pair("  runner / pooled loop", [(got["runner"], got["pooled"]) for got in runs],
                   cores, thread)
    if "stepping" in kinds:
        print_pair("  runner / stepping loop", [(got["runner"], got["stepping"]) for got in runs],
                   cores, thread)
    if "measuring" in kinds:
        print_pair("  runner / measuring loop", [(got["runner"], got["measuring"]) for got in runs],
                   cores, thread)
    if "waiting" in kinds:
        print_pair("  runner / waiting loop", [(got["runner"], got["waiting"]) for got in runs],
                   cores, thread)
    return cores, thread


def print_pair(name, pairs, cores, thread):
    """One line of the table: the runner against a reference loop, run by run."""
    med = statistics.median
    runner_rate = med(r.rate for r, _ in pairs)
    bare_rate = med(b.rate for _, b in pairs)
    runner_cpu = med(r.cpu_per_1000 for r, _ in pairs)
    bare_cpu = med(b.cpu_per_1000 for _, b in pairs)
    rate_ratio = spread([r.rate / b.rate for r, b in pairs])
    cpu_ratio = spread([r.cpu_per_1000 / b.cpu_per_1000 for r, b in pairs])
    runner_faults = med(r.faults for r, _ in pairs)
    bare_faults = med(b.faults for _, b in pairs)
    runner_rss = max(r.rss_mib for r, _ in pairs)
    bare_rss = max(b.rss_mib for _, b in pairs)
    busy = "  TOO BUSY" if thread > PLATFORM_THREAD_LIMIT else ""
    print(f"{name:<{NAME_WIDTH}} {runner_rate:>8,.0f} {bare_rate:>8,.0f}  {rate_ratio:<15}"
          f" {runner_cpu:>7.3f} {bare_cpu:>7.3f}  {cpu_ratio:<15}"
          f" {runner_faults:>7.1f} {bare_faults:>7.1f} {cores:>5.2f} {runner_rss:>7.1f} {bare_rss:>7.1f}"
          f" {thread:>5.2f}{busy}", flush=True)


# ----------------------------------------------------------------------------
# A host thread's allocations beside an idle client

HOST_SIZES = (1 << 20, 6 << 20)
HOST_COUNT = 100


def idle_release_wait():
    """Seconds after a client's last item by which an idle runner has given
    its heap back: its quiet time (2 s) passes within a poll thread's read
    wait, and the release comes at the end of that wait; one more wait and a
    second for margin."""
    from vantorel_protocol import base_runner
    return 2.0 + 2 * getattr(base_runner, "_READ_WAIT_SECONDS", 3.0) + 1.0


def run_host_client(platform, row, kind, items, idle, logdir, run_id):
    """Serves `items` items, waits `idle` seconds, then has a host thread of
    the client allocate; returns its figures per size."""
    runner_id = f"{kind}-{row.slug}-host-{run_id}"
    settings = {"kind": kind, "runner_id": runner_id, "polls": row.polls, "payload": row.payload,
                "base_url": platform.base_url, "token": platform.token,
                "host": {"sizes": HOST_SIZES, "count": HOST_COUNT}}
    env = dict(os.environ)
    env.pop("VANTOREL_MAX_BATCH_SIZE", None)
    log = open(os.path.join(logdir, f"{runner_id}.log"), "w")
    child = subprocess.Popen([PYTHON, os.path.abspath(__file__), "--client", json.dumps(settings)],
                             env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log,
                             text=True)
    try:
        platform.send({"op": "work", "runner": runner_id, "items": items, "inputs": row.inputs,
                       "marks": [1, items], "pid": child.pid})
        platform.expect(runner_id, "queued", 120)
        result = platform.expect(runner_id, "result", 300)
        threading.Event().wait(idle)
        child.stdin.write("alloc\n")
        child.stdin.flush()
        line = child.stdout.readline()
    finally:
        end_client(child, log)
        child.stdout.close()
    check_posts(runner_id, result)
    if not line:
        raise SystemExit(f"{runner_id}: the client ended before its host allocations")
    return json.loads(line)


def bench_host_allocations(platform, row, args, logdir):
    """The host thread's allocations beside an idle runner against the same
    in a process whose hand-written loop served the same items, alternated."""
    items = max(50, row.items // 5) if args.quick else row.items
    idle = idle_release_wait()
    print(f"{row.name}: after {items} items of {row.payload >> 20} MiB at {row.polls} poll "
          f"threads and {idle:g} s idle (past the runner's idle release), a new host thread "
          f"builds and drops\n{HOST_COUNT} bytes objects of each size; ms for all of them "
          f"(median), ratio runner/bare min/median/max, page faults per object (median)")
    print(f"{'size':<{NAME_WIDTH}} {'runner':>8} {'bare':>8}  {'ratio':<15} {'run flt':>7}"
          f" {'bareflt':>7}")
    runs = []
    for rep in range(args.reps):
        order = ("runner", "bare") if rep % 2 == 0 else ("bare", "runner")
        runs.append({kind: run_host_client(platform, row, kind, items, idle, logdir, rep)
                     for kind in order})
    med = statistics.median
    for size in HOST_SIZES:
        figures = [(got["runner"][str(size)], got["bare"][str(size)]) for got in runs]
        print(f"{f'  {size >> 20} MiB objects':<{NAME_WIDTH}} "
              f"{med(r['seconds'] for r, _ in figures) * 1e3:>8,.1f} "
              f"{med(b['seconds'] for _, b in figures) * 1e3:>8,.1f}  "
              f"{spread([r['seconds'] / b['seconds'] for r, b in figures]):<15} "
              f"{med(r['faults'] for r, _ in figures):>7.1f} "
              f"{med(b['faults'] for _, b in figures):>7.1f}", flush=True)


# ----------------------------------------------------------------------------
# The burst: RSS after a burst of large outputs and after an idle time

BURST_ITEMS = 200
BURST_POLLS = 4
BURST_MIN, BURST_MAX = 16 << 20, 48 << 20


def burst_sizes(items=BURST_ITEMS):
    """The output sizes of a burst, the same every run."""
    import random
    sizes = random.Random(20261215)
    return [sizes.randint(BURST_MIN, BURST_MAX) for _ in range(items)]


@dataclass(frozen=True)
class Variant:
    label: str
    kind: str = "runner"
    env: tuple = ()

    @classmethod
    def parse(cls, text):
        label, *words = text.split()
        kind = "bare" if "bare" in words else "runner"
        env = tuple(tuple(w.split("=", 1)) for w in words if "=" in w)
        return cls(label, kind, env)


def rss_mib(process):
    return process.memory_info().rss / 2**20


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def run_burst(platform, variant, sizes, idle, logdir, run_id):
    """One burst; returns (seconds, RSS after it, peak RSS, RSS after `idle`
    seconds, seconds until the RSS first fell below 256 MiB or None)."""
    import psutil
    runner_id = f"burst-{variant.label}-{run_id}"
    settings = {"kind": variant.kind, "runner_id": runner_id, "polls": BURST_POLLS,
                "payload": 0, "burst_sizes": sizes, "base_url": platform.base_url,
                "token": platform.token}
    env = dict(os.environ)
    env.pop("VANTOREL_MAX_BATCH_SIZE", None)
    env.update(dict(variant.env))
    log = open(os.path.join(logdir, f"{runner_id}.log"), "w")
    child = subprocess.Popen([PYTHON, os.path.abspath(__file__), "--client", json.dumps(settings)],
                             env=env, stdin=subprocess.PIPE, stdout=log, stderr=log)
    try:
        process = psutil.Process(child.pid)
        platform.send({"op": "work", "runner": runner_id, "items": len(sizes), "inputs": 1,
                       "marks": [1, len(sizes)], "pid": child.pid})
        platform.expect(runner_id, "queued", 120)
        result = platform.expect(runner_id, "result", 900)
        ended = time.monotonic()
        after_burst = rss_mib(process)
        peak = peak_rss_mib(child.pid)
        below = None
        pause = threading.Event()
        while True:
            now = time.monotonic() - ended
            rss = rss_mib(process)
            if below is None and rss < 256:
                below = now
            if now >= idle:
                break
            pause.wait(min(0.25, idle - now))
    finally:
        end_client(child, log)
    check_posts(runner_id, result)
    first, last = result["samples"]
    return last["t"] - first["t"], after_burst, peak, rss, below


def bench_burst(platform, args, logdir):
    variants = [Variant.parse(v) for v in args.variant] or [Variant("runner")]
    sizes = burst_sizes()
    print(f"burst: {len(sizes)} outputs of {BURST_MIN >> 20} to {BURST_MAX >> 20} MiB "
          f"({sum(sizes) / 2**30:.1f} GiB), {BURST_POLLS} poll threads, then {args.idle:g} s idle; "
          f"{args.reps} runs per variant, variants in turn;\nfigures min/median/max: burst "
          f"seconds, client RSS (MiB) right after the burst, its peak, after the idle time, and "
          f"seconds until it fell below 256 MiB (- if it did not)")
    runs = {v: [] for v in variants}
    for rep in range(args.reps):
        order = variants if rep % 2 == 0 else variants[::-1]
        for variant in order:
            got = run_burst(platform, variant, sizes, args.idle, logdir, rep)
            runs[variant].append(got)
            print(f"  {variant.label} run {rep + 1}: {got[0]:.0f} s, RSS {got[1]:.0f} MiB after, "
                  f"{got[2]:.0f} peak, {got[3]:.0f} after {args.idle:g} s idle", flush=True)
    print(f"{'variant':<14} {'kind':<6} {'burst s':<17} {'RSS after':<17} {'peak':<17} "
          f"{'RSS idle':<17} {'s to <256':<17} environment")
    for variant in variants:
        got = runs[variant]
        below = [r[4] for r in got if r[4] is not None]
        below_text = f"{spread(below)} ({len(below)}/{len(got)})" if below else "-"
        env = " ".join(f"{k}={v}" for k, v in variant.env)
        print(f"{variant.label:<14} {variant.kind:<6} {spread([r[0] for r in got]):<17} "
              f"{spread([r[1] for r in got]):<17} {spread([r[2] for r in got]):<17} "
              f"{spread([r[3] for r in got]):<17} {below_text:<17} {env}", flush=True)


def main():
    parser = argparse.ArgumentParser(description="runner vs bare grpc loop")
    parser.add_argument("--quick", action="store_true", help="a fifth of the items per run")
    parser.add_argument("--scale", type=float, default=1.0,
                        help="items per run times this (longer windows for steady states)")
    parser.add_argument("--reps", type=int, default=3, help="runs of each client per row (3 or more for figures)")
    # Beginnings, not substrings: "8 MB" must not also pick the 48 MB row.
    parser.add_argument("--rows", nargs="*", help="only rows whose name begins with one of these")
    parser.add_argument("--perf", metavar="DIR", help="record perf profiles of one pair per row")
    parser.add_argument("--perf-call-graph", default="fp", metavar="MODE",
                        help="perf's --call-graph mode (fp, dwarf, lbr)")
    parser.add_argument("--perf-items", type=int, help="items per profiled run")
    parser.add_argument("--callgrind", action="store_true",
                        help="count instructions per item under callgrind instead of timing")
    parser.add_argument("--callgrind-items", type=int, help="items per counted run")
    parser.add_argument("--burst", action="store_true",
                        help="RSS after a burst of large outputs instead of the speed rows")
    parser.add_argument("--idle", type=float, default=30.0,
                        help="seconds idle after the burst before the last RSS sample")
    parser.add_argument("--variant", action="append", default=[],
                        metavar='"LABEL [bare] [NAME=VALUE ...]"',
                        help="a burst client and its environment (repeatable)")
    parser.add_argument("--client", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.client:
        client_main(json.loads(args.client))
        return
    rows = [r for r in ROWS if not args.rows or r.name.startswith(tuple(args.rows))]
    logdir = tempfile.mkdtemp(prefix="bench-work-loop-")
    platform = Platform(logdir)
    began = time.monotonic()
    try:
        if args.burst:
            bench_burst(platform, args, logdir)
            return
        if args.callgrind:
            count_instructions(platform, rows, args.callgrind_items, logdir)
            return
        if args.perf:
            os.makedirs(args.perf, exist_ok=True)
            for row in rows:
                for kind in ("runner", "bare"):
                    items = args.perf_items or row.items
                    r = run_client(platform, row, kind, items, max(30, items // 10), logdir, "perf",
                                   perf_dir=args.perf, perf_graph=args.perf_call_graph)
                    print(f"{row.name} {kind}: {r.rate:,.0f} items/s, "
                          f"{r.cpu_per_1000:.3f} CPU s/1000, {r.faults:.1f} page faults/item "
                          f"(under perf)", flush=True)
            return
        if args.reps < 1:
            parser.error("--reps must be at least 1")
        if args.reps < 3:
            print("fewer than 3 runs of each client per row: a check that every row runs, "
                  "not figures")
        # Warm-up: the platform, the page cache and the first imports.
        for kind in ("runner", "bare"):
            run_client(platform, ROWS[0], kind, 200, 50, logdir, "warmup")
        print(f"{args.reps} alternated runs of each client per row. runner, bare: median items/s; "
              f"run CPU, bareCPU: median client CPU s per 1,000 items;\nratios runner/bare as "
              f"min/median/max; run flt, bareflt: median client page faults per item; "
              f"plat: platform cores (max);\nrun RSS, bareRSS: client RSS in MiB at the end of "
              f"a run (max); thr: cores of the platform's busiest thread (max).\n"
              f"On the 1 KB, 1 MB and stream rows, the line below compares the runner with the pooled loop "
              f"(each read on a one-worker pool, as the runner reads) in the bare columns,\nand on "
              f"the 1 KB rows the line after it with the stepping loop (the pooled loop making "
              f"the runner's own per-item steps as well);\non the "
              f"chunked rows, with the measuring loop (each output measured before its post, as "
              f"the runner's truncation measures it).\nOn the stream rows every figure is per "
              f"item (a call of several requests and posts), not per post.")
        print(f"{'row':<{NAME_WIDTH}} {'runner':>8} {'bare':>8}  {'items/s ratio':<15}"
              f" {'run CPU':>7} {'bareCPU':>7}  {'CPU ratio':<15}"
              f" {'run flt':>7} {'bareflt':>7} {'plat':>5} {'run RSS':>7} {'bareRSS':>7} {'thr':>5}")
        measured = [bench_row(platform, row, args, logdir) for row in rows if not row.host]
        for row in rows:
            if row.host:
                bench_host_allocations(platform, row, args, logdir)
        if measured:
            cores = max(c for c, _ in measured)
            thread = max(t for _, t in measured)
            verdict = ("no thread of it is saturated" if thread <= PLATFORM_THREAD_LIMIT
                       else "TOO BUSY: it may be the limit on the rows marked so")
            print(f"platform CPU: at most {cores:.2f} cores in any measured window, {thread:.2f} on "
                  f"its busiest thread ({verdict})")
        print(f"total {time.monotonic() - began:.0f} s")
    except BaseException:
        print(f"client and platform logs in {logdir}", file=sys.stderr)
        raise
    else:
        shutil.rmtree(logdir, ignore_errors=True)
    finally:
        platform.close()


if __name__ == "__main__":
    main()
