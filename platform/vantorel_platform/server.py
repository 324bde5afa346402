"""The local platform: a real gRPC server on 127.0.0.1 that runners talk to.

It hands out work items queued per runner, delivers cancellations on
control connections, accepts task metrics and annotation uploads, and
records everything it receives, so that tests can script the platform's
side of the runner protocol and check what a runner sent.
"""

import functools
import hmac
import itertools
import logging
import threading
import time
from collections import deque
from concurrent import futures
# Imported before this module registers its exit hook: see _stop_serving_platforms.
import concurrent.futures.thread  # noqa: F401
from dataclasses import dataclass, field
from typing import Callable, Optional, Sequence, Tuple

import grpc
from google.protobuf.message import Message

from vantorel_grpc.grpc.api import resources_pb2, service_pb2, service_pb2_grpc
from vantorel_grpc.grpc.api.status import status_code_pb2, status_pb2

from vantorel_platform.calls import END, WorkCall

__all__ = ["LocalPlatform", "Exchange", "Routed", "Received", "Served", "METHOD_WORK",
           "METHOD_METRICS", "METHOD_ANNOTATIONS"]

log = logging.getLogger("vantorel_platform")

METHOD_WORK = "ProcessRunnerItems"
METHOD_METRICS = "PostRunnerReplicaTaskMetrics"
METHOD_ANNOTATIONS = "PostAnnotations"

CONTROL_PREFIX = "control-"
# A runner's primary poll loop marks the request ids of its calls with this.
PRIMARY_REQUEST_SUFFIX = "-p"
MAX_MESSAGE_BYTES = 256 * 1024 * 1024
# How long a call may stay silent before its start message arrives.
START_MESSAGE_TIMEOUT = 30.0
# Slice of the waits that must notice a stop or a cancelled call.
_POLL = 0.2
# How long the interpreter's exit waits for a serving platform's calls to end.
EXIT_STOP_TIMEOUT = 1.0

# The platforms that serve (started, not yet stopped), for the exit hook.
_serving = set()
_serving_lock = threading.Lock()


def _stop_serving_platforms():
    """Stops every platform that still serves as the interpreter exits.

    A platform's handlers run on its thread pool's workers, which the pools'
    own exit hook joins; a call that stays open (one that sent nothing yet,
    one that waits for work, a control call) would hold the exit for as long
    as its handler waits."""
    with _serving_lock:
        platforms = list(_serving)
    for platform in platforms:
        try:
            platform.stop(timeout=EXIT_STOP_TIMEOUT)
        except Exception:
            log.exception("stopping the platform at exit failed")


# Registered at import, after the pools' own hook (their module is imported
# above), so it runs before that hook joins the handlers' workers.
threading._register_atexit(_stop_serving_platforms)


@dataclass
class Exchange:
    """The platform's scripted side of one work call.

    The platform sends `responses` in order (sending `initial_metadata`
    first when it is not None: an empty sequence sends none of the default
    keys), then aborts the call with `abort` = (grpc.StatusCode, details)
    when given, else ends the call at once when `end_call` is set, else
    reads the runner's posts until the runner ends its request side and then
    ends the call with status OK.

    `end_call` suits answers after which the runner waits for the platform
    to end the call (a cancelled item on a work call).
    """

    responses: Sequence[service_pb2.MultiRunnerItemResponse] = ()
    abort: Optional[Tuple[grpc.StatusCode, str]] = None
    end_call: bool = False
    initial_metadata: Optional[Sequence[Tuple[str, str]]] = None

    def __call__(self, call):
        if self.initial_metadata is not None:
            call.send_initial_metadata(self.initial_metadata)
        for response in self.responses:
            call.send(response)
        if self.abort is not None:
            call.abort(*self.abort)
        elif not self.end_call:
            call.read_until_end()


@dataclass(frozen=True)
class Routed:
    """A work entry (anything `LocalPlatform.enqueue` takes) that only a work
    call of the runner's primary poll loop (`primary` true) or only one of
    its other poll loops (`primary` false) may take. Calls that may not take
    it take the entries queued after it; it keeps its place in the queue.
    Auto-annotation items belong on the primary poll loop."""

    entry: object = field(repr=False)
    primary: bool = True

    def admits(self, call):
        request_id = dict(call.metadata).get("x-request-id", "")
        return request_id.endswith(PRIMARY_REQUEST_SUFFIX) == self.primary


@dataclass(frozen=True)
class Received:
    """One request the platform received.

    `runner_id` is the runner named by the call's start message ("" for the
    unary calls); `metadata` holds the call's metadata with the credential
    values redacted.
    """

    seq: int
    method: str
    call_id: int
    runner_id: str
    request: Message
    metadata: Tuple[Tuple[str, str], ...]

    def metadata_value(self, key):
        """The last value of `key` in the call metadata, or None."""
        values = [value for k, value in self.metadata if k == key]
        return values[-1] if values else None


@dataclass(frozen=True)
class Served:
    """A work entry that the platform took for a call of `runner_id`."""

    call_id: int
    runner_id: str
    # Not in the repr: an auto-annotation item carries a credential.
    entry: object = field(repr=False)

    @property
    def item(self):
        """The RunnerItem that the entry serves: the entry itself, or the
        first item that its responses carry (an Exchange's or a response's);
        None for a script, or responses without items."""
        entry = self.entry
        if isinstance(entry, resources_pb2.RunnerItem):
            return entry
        if isinstance(entry, service_pb2.MultiRunnerItemResponse):
            responses = [entry]
        elif isinstance(entry, Exchange):
            responses = entry.responses
        else:
            return None
        for response in responses:
            if response.runner_items:
                return response.runner_items[0]
        return None


def _redact(metadata):
    redacted = []
    for key, value in metadata:
        if key == "authorization":
            scheme, _, secret = value.partition(" ")
            value = f"{scheme} <redacted>" if secret else "<redacted>"
        redacted.append((key, value))
    return tuple(redacted)


def _cancels_item(response):
    return any(item.processing_info.status.code == status_code_pb2.RUNNER_ITEM_CANCELLED
               for item in response.runner_items)


def _end_if_stopping(run, context):
    # A stopping platform drops its calls the way a lost connection does,
    # not with a clean end of stream.
    if run.stopped.is_set():
        context.abort(grpc.StatusCode.UNAVAILABLE, "the platform is shutting down")


class _Run:
    """One start..stop span of the server."""

    def __init__(self, server, pool):
        self.server = server
        self.pool = pool
        self.stopped = threading.Event()


class _Servicer(service_pb2_grpc.PlatformServicer):
    def __init__(self, platform, run):
        self._platform = platform
        self._run = run

    def ProcessRunnerItems(self, request_iterator, context):
        return self._platform._process_runner_items(self._run, request_iterator, context)

    def PostRunnerReplicaTaskMetrics(self, request, context):
        return self._platform._post_metrics(request, context)

    def PostAnnotations(self, request, context):
        return self._platform._post_annotations(request, context)


class LocalPlatform:
    """The local platform server.

    Usage:
        platform = LocalPlatform(token="secret")
        port = platform.start()            # 127.0.0.1, any free port
        platform.enqueue("runner-1", builders.runner_item("item-1"))
        ... run a runner against platform.base_url with pat="secret" ...
        platform.wait_for(lambda: platform.posts("runner-1"))
        platform.stop()

    When started with a token, every call must carry the credential pair
    ("authorization", "Key <token>") or ("authorization", "Bearer <token>"),
    else it ends with UNAUTHENTICATED.

    Work: each ProcessRunnerItems call starts with the runner's start message
    (status RUNNER_STREAM_START) naming its runner id R. A work call of R
    waits for R's next queued entry and plays it (see `enqueue`). A call
    whose runner id is "control-" + R is R's control connection: it carries
    no work, only the cancellations of `cancel`, until `drop_control` ends it
    or the runner leaves.

    `read_posts` false makes new calls read nothing after their start
    message (see WorkCall.stop_reading). `idle_poll_end`, when set, is the number of seconds after which a work
    call that no entry has reached ends with status OK and no response, as a
    real platform's long poll ends; None (the default) holds it until an
    entry comes or the call ends.

    Every request is recorded (`received`) with its call metadata;
    `wait_for` blocks until a condition on the records holds. `listener`,
    when given, is called with each Received and Served record.
    """

    def __init__(self, token=None, listener: Optional[Callable[[object], None]] = None):
        self._token = token or None
        self.listener = listener
        self._cond = threading.Condition(threading.RLock())
        self._run: Optional[_Run] = None
        self._port = None
        self._call_ids = itertools.count(1)
        self._seq = itertools.count(1)
        self._work = {}
        self._controls = {}
        self._unary_replies = {}
        self._annotation_failure = None
        self._annotation_hold = None
        self.received = []
        self.served = []
        self.calls = []
        self.script_errors = []
        self.rejected_calls = 0
        self.idle_poll_end: Optional[float] = None
        # False: work calls read the runner's start message and nothing more
        # until their script calls `resume_reading` (a platform that stalls).
        self.read_posts = True
        # None: every work call gets ("req_id", call.req_id) and
        # ("tracing-span-info", "span-<call id>"); a sequence: these pairs.
        self.initial_metadata: Optional[Sequence[Tuple[str, str]]] = None

    # ------------------------------------------------------------------
    # Life cycle

    def start(self, port=0):
        """Starts serving on 127.0.0.1:`port` (0: any free port); returns the
        port. After `stop`, `start(old_port)` serves again on the same port."""
        with self._cond:
            if self._run is not None:
                raise RuntimeError("the platform is already running")
        pool = futures.ThreadPoolExecutor(max_workers=64, thread_name_prefix="platform-rpc")
        server = grpc.server(pool, options=[
            ("grpc.so_reuseport", 0),
            ("grpc.max_receive_message_length", MAX_MESSAGE_BYTES),
            ("grpc.max_send_message_length", MAX_MESSAGE_BYTES),
        ])
        run = _Run(server, pool)
        service_pb2_grpc.add_PlatformServicer_to_server(_Servicer(self, run), server)
        try:
            bound = server.add_insecure_port(f"127.0.0.1:{int(port)}")
        except RuntimeError as exc:
            pool.shutdown(wait=False)
            raise OSError(f"cannot listen on 127.0.0.1:{port}: {exc}") from exc
        if not bound:
            pool.shutdown(wait=False)
            raise OSError(f"cannot listen on 127.0.0.1:{port}")
        server.start()
        with self._cond:
            self._run = run
            self._port = bound
            self._cond.notify_all()
        with _serving_lock:
            _serving.add(self)
        return bound

    def stop(self, timeout=10.0):
        """Stops serving: every open call ends (the runner sees it cancelled
        or unavailable). Queued work stays queued for a later `start`. A
        platform that still serves when the interpreter exits is stopped
        then, waiting at most EXIT_STOP_TIMEOUT seconds."""
        with self._cond:
            run, self._run = self._run, None
            if run is None:
                return
            run.stopped.set()
            self._cond.notify_all()
        with _serving_lock:
            _serving.discard(self)
        run.server.stop(None).wait(timeout)
        run.pool.shutdown(wait=False)

    @property
    def port(self):
        """The port of the current (or last) run, or None before the first."""
        return self._port

    @property
    def base_url(self):
        return f"http://127.0.0.1:{self._port}"

    @property
    def running(self):
        return self._run is not None

    # ------------------------------------------------------------------
    # Scripting

    def enqueue(self, runner_id, *entries):
        """Queues work for the work calls of `runner_id`, one entry per call.

        An entry is one of:
          RunnerItem               sent in a SUCCESS response whose req_id
                                   is the call's req_id; then the runner's
                                   posts are read until it ends its request
                                   side
          MultiRunnerItemResponse  sent as it is (any status, any number of
                                   items), then the posts are read likewise;
                                   a response that cancels an item ends the
                                   call right after it instead
          Exchange                 played as described there
          callable                 a script: called with the WorkCall on a
                                   thread of its own; the call ends when it
                                   returns (an exception is kept in
                                   `script_errors` and ends the call with
                                   INTERNAL)
          Routed                   its entry, only for the calls it names
        """
        queued = []
        for entry in entries:
            route = entry if isinstance(entry, Routed) else None
            inner = entry.entry if route is not None else entry
            queued.append((inner, self._as_script(inner), route))
        with self._cond:
            queue = self._work.setdefault(runner_id, deque())
            queue.extend(queued)
            self._cond.notify_all()

    def pending(self, runner_id):
        """Number of entries of `runner_id` not yet taken by a call."""
        with self._cond:
            return len(self._work.get(runner_id, ()))

    def cancel(self, runner_id, item_id):
        """Sends the cancellation of `item_id` on every open control call of
        `runner_id`; returns the number of calls it was sent on."""
        response = service_pb2.MultiRunnerItemResponse(
            status=status_pb2.Status(code=status_code_pb2.SUCCESS),
            runner_items=[resources_pb2.RunnerItem(
                id=item_id,
                processing_info=resources_pb2.ProcessingInfo(
                    status=status_pb2.Status(code=status_code_pb2.RUNNER_ITEM_CANCELLED)))])
        calls = self.control_calls(runner_id)
        for call in calls:
            call._outbound.put(("response", response))
        return len(calls)

    def drop_control(self, runner_id, code=None, details=""):
        """Ends the open control calls of `runner_id`: with status OK, or
        with the grpc.StatusCode `code`. Returns the number ended."""
        calls = self.control_calls(runner_id)
        for call in calls:
            call._outbound.put(END if code is None else ("abort", code, details))
        return len(calls)

    def control_calls(self, runner_id):
        """The open control calls of `runner_id`."""
        with self._cond:
            return list(self._controls.get(runner_id, ()))

    def set_unary_reply(self, method, status=None, error=None):
        """How the platform answers `method` (METHOD_METRICS or
        METHOD_ANNOTATIONS) from now on: with the status code `status`
        (default SUCCESS), or, with `error` = (grpc.StatusCode, details), by
        failing the call. Without both, restores the default."""
        if method not in (METHOD_METRICS, METHOD_ANNOTATIONS):
            raise ValueError(f"no unary method {method!r}")
        with self._cond:
            if status is None and error is None:
                self._unary_replies.pop(method, None)
            else:
                self._unary_replies[method] = (status, error)

    def fail_annotations(self, predicate):
        """From now on refuses every uploaded annotation for which
        `predicate(annotation)` is true (None accepts all again)."""
        with self._cond:
            self._annotation_failure = predicate

    def hold_annotations(self, release):
        """From now on leaves every annotation upload unanswered, once it is
        recorded, until the threading.Event `release` is set, the call ends
        (its deadline passed or the client cancelled it) or the platform
        stops. None answers at once again."""
        with self._cond:
            self._annotation_hold = release

    # ------------------------------------------------------------------
    # Records

    def wait_for(self, predicate, timeout=10.0):
        """Waits until `predicate()` returns a true value and returns it;
        raises TimeoutError after `timeout` seconds. The predicate runs with
        the platform's records locked, each time something is recorded."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                value = predicate()
                if value:
                    return value
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise TimeoutError(f"condition not met within {timeout} s")
                self._cond.wait(remaining)

    def requests(self, method=None, runner_id=None):
        """Received records, optionally of one method and one runner id."""
        with self._cond:
            return [r for r in self.received
                    if (method is None or r.method == method)
                    and (runner_id is None or r.runner_id == runner_id)]

    def posts(self, runner_id=None, item_id=None):
        """The outputs and failures (every ProcessRunnerItems request but the
        start messages) of work calls, optionally of one runner and item."""
        return [r for r in self.requests(METHOD_WORK, runner_id)
                if r.request.status.code != status_code_pb2.RUNNER_STREAM_START
                and (item_id is None or r.request.runner_item_id == item_id)]

    def metrics(self):
        """Every RunnerReplicaTaskMetrics received, in order."""
        return [m for r in self.requests(METHOD_METRICS)
                for m in r.request.runner_replica_task_metrics]

    def annotations(self):
        """Every annotation uploaded, in order (refused ones included)."""
        return [a for r in self.requests(METHOD_ANNOTATIONS) for a in r.request.annotations]

    def calls_of(self, runner_id):
        """Calls whose start message named `runner_id`."""
        with self._cond:
            return [c for c in self.calls if c.runner_id == runner_id]

    # ------------------------------------------------------------------
    # Internals

    def _notify(self):
        with self._cond:
            self._cond.notify_all()

    def _publish(self, record):
        if self.listener is None:
            return
        try:
            self.listener(record)
        except Exception:
            log.exception("platform listener failed")

    def _record(self, method, call_id, runner_id, request, metadata):
        with self._cond:
            record = Received(next(self._seq), method, call_id, runner_id, request, metadata)
            self.received.append(record)
            self._cond.notify_all()
        self._publish(record)

    def _authenticate(self, context):
        """Ends the call with UNAUTHENTICATED unless it carries the token."""
        metadata = context.invocation_metadata()
        if self._token is None:
            return _redact(metadata)
        values = [value for key, value in metadata if key == "authorization"]
        ok = False
        if len(values) == 1:
            given = values[0].encode("utf-8", "surrogateescape")
            key_ok = hmac.compare_digest(given, f"Key {self._token}".encode())
            bearer_ok = hmac.compare_digest(given, f"Bearer {self._token}".encode())
            ok = key_ok or bearer_ok
        if not ok:
            with self._cond:
                self.rejected_calls += 1
                self._cond.notify_all()
            context.abort(grpc.StatusCode.UNAUTHENTICATED, "missing or invalid credentials")
        return _redact(metadata)

    def _as_script(self, entry):
        if isinstance(entry, resources_pb2.RunnerItem):
            item = entry

            def serve_item(call):
                call.send(service_pb2.MultiRunnerItemResponse(
                    status=status_pb2.Status(code=status_code_pb2.SUCCESS, req_id=call.req_id),
                    runner_items=[item]))
                call.read_until_end()

            return serve_item
        if isinstance(entry, service_pb2.MultiRunnerItemResponse):
            return Exchange(responses=[entry], end_call=_cancels_item(entry))
        if callable(entry):
            return entry
        raise TypeError(f"cannot serve a {type(entry).__name__} as work")

    def _default_metadata(self, call):
        if self.initial_metadata is not None:
            return tuple(self.initial_metadata)
        return (("req_id", call.req_id), ("tracing-span-info", f"span-{call.call_id}"))

    def _process_runner_items(self, run, request_iterator, context):
        metadata = self._authenticate(context)
        call = WorkCall(next(self._call_ids), metadata)
        context.add_callback(functools.partial(call._record_end, context))
        with self._cond:
            self.calls.append(call)
            self._cond.notify_all()
        context.add_callback(self._notify)
        if not self.read_posts:
            call.stop_reading()
        threading.Thread(target=self._pump, args=(call, request_iterator), daemon=True,
                         name=f"platform-recv-{call.call_id}").start()
        try:
            try:
                first = call.recv(timeout=START_MESSAGE_TIMEOUT)
            except TimeoutError:
                first = None
                context.abort(grpc.StatusCode.INVALID_ARGUMENT, "no start message")
            if first is None:
                return
            if (first.status.code != status_code_pb2.RUNNER_STREAM_START
                    or not first.runner_id):
                context.abort(grpc.StatusCode.INVALID_ARGUMENT,
                              "a call must start with the runner's RUNNER_STREAM_START message")
            if call.is_control:
                yield from self._serve_control(run, call, context)
            else:
                yield from self._serve_work(run, call, context)
        finally:
            call._closed = True
            self._notify()

    def _pump(self, call, request_iterator):
        """Reads the runner's messages of one call, records them and hands
        them to whoever serves the call."""
        try:
            requests = iter(request_iterator)
            while True:
                # A call that stopped reading leaves the next message in the transport.
                while call.start is not None and not call._may_read(_POLL):
                    if call._closed or call.ended.is_set():
                        return
                request = next(requests, None)
                if request is None:
                    break
                if call.start is None:
                    call.start = request
                    call.runner_id = request.runner_id
                self._record(METHOD_WORK, call.call_id, call.runner_id, request, call.metadata)
                call._deliver(request)
        except Exception:
            # A cancelled call or a stopping server ends the request side.
            pass
        finally:
            call._close_inbound()
            self._notify()

    def _take_entry(self, run, call, context):
        """Long poll: the next entry queued for the call's runner, or None
        when the call or the server ends first, or the poll has lasted
        `idle_poll_end` seconds."""
        with self._cond:
            idle_end = self.idle_poll_end
            ends_at = None if idle_end is None else time.monotonic() + idle_end
            while True:
                if run.stopped.is_set() or not context.is_active() or call.client_done.is_set():
                    return None
                queue = self._work.get(call.runner_id, ())
                index = next((i for i, (_, _, route) in enumerate(queue)
                              if route is None or route.admits(call)), None)
                if index is not None:
                    entry, script, _ = queue[index]
                    del queue[index]
                    record = Served(call.call_id, call.runner_id, entry)
                    self.served.append(record)
                    self._cond.notify_all()
                    break
                left = _POLL if ends_at is None else min(_POLL, ends_at - time.monotonic())
                if left <= 0:
                    return None
                self._cond.wait(left)
        self._publish(record)
        return script

    def _serve_work(self, run, call, context):
        script = self._take_entry(run, call, context)
        if script is None:
            _end_if_stopping(run, context)
            return
        threading.Thread(target=self._run_script, args=(script, call), daemon=True,
                         name=f"platform-script-{call.call_id}").start()
        yield from self._drive(run, call, context, self._default_metadata(call),
                               end_when_client_done=False)

    def _serve_control(self, run, call, context):
        runner_id = call.runner_id[len(CONTROL_PREFIX):]
        with self._cond:
            self._controls.setdefault(runner_id, []).append(call)
            self._cond.notify_all()
        try:
            # Answered at once, as a platform that accepts the call: the
            # runner reports its control connection up only on an answer.
            context.send_initial_metadata(())
            yield from self._drive(run, call, context, None, end_when_client_done=True,
                                   metadata_sent=True)
        finally:
            with self._cond:
                self._controls[runner_id].remove(call)
                self._cond.notify_all()

    def _run_script(self, script, call):
        try:
            script(call)
        except Exception as exc:
            log.exception("script of call %d failed", call.call_id)
            with self._cond:
                self.script_errors.append(exc)
                self._cond.notify_all()
            call._outbound.put(("abort", grpc.StatusCode.INTERNAL, "platform script failed"))
        finally:
            call._finish_script()

    def _drive(self, run, call, context, default_metadata, end_when_client_done,
               metadata_sent=False):
        """Carries out what the call's script (or the platform) asked for,
        until the script ends, the call ends or the server stops."""
        while True:
            event = call._next_event(_POLL)
            if event is None:
                _end_if_stopping(run, context)
                if (not context.is_active()
                        or (end_when_client_done and call.client_done.is_set())):
                    return
                continue
            if event is END:
                return
            kind = event[0]
            if kind == "metadata":
                if not metadata_sent:
                    context.send_initial_metadata(event[1])
                    metadata_sent = True
            elif kind == "response":
                if not metadata_sent and default_metadata is not None:
                    context.send_initial_metadata(default_metadata)
                metadata_sent = True
                yield event[1]
            elif kind == "abort":
                context.abort(event[1], event[2])

    def _unary_reply(self, method, context):
        with self._cond:
            status, error = self._unary_replies.get(method, (None, None))
        if error is not None:
            context.abort(*error)
        return status_code_pb2.SUCCESS if status is None else status

    def _post_metrics(self, request, context):
        metadata = self._authenticate(context)
        self._record(METHOD_METRICS, next(self._call_ids), "", request, metadata)
        code = self._unary_reply(METHOD_METRICS, context)
        return service_pb2.BaseResponse(status=status_pb2.Status(code=code))

    def _hold_annotations(self, context):
        """While annotation uploads are held (`hold_annotations`), waits until
        they are released; a call that ends or a platform that stops
        meanwhile ends the wait."""
        with self._cond:
            release = self._annotation_hold
        if release is None:
            return
        while not release.wait(_POLL):
            with self._cond:
                run = self._run
            if run is None or run.stopped.is_set():
                context.abort(grpc.StatusCode.UNAVAILABLE, "the platform is shutting down")
            if not context.is_active():
                return

    def _post_annotations(self, request, context):
        metadata = self._authenticate(context)
        self._record(METHOD_ANNOTATIONS, next(self._call_ids), "", request, metadata)
        self._hold_annotations(context)
        code = self._unary_reply(METHOD_ANNOTATIONS, context)
        with self._cond:
            refuse = self._annotation_failure
        answers = []
        for annotation in request.annotations:
            answer = resources_pb2.Annotation()
            answer.CopyFrom(annotation)
            failed = refuse is not None and refuse(annotation)
            answer.status.code = (status_code_pb2.FAILURE if failed
                                  else status_code_pb2.ANNOTATION_SUCCESS)
            answers.append(answer)
        if code == status_code_pb2.SUCCESS and any(
                a.status.code != status_code_pb2.ANNOTATION_SUCCESS for a in answers):
            code = status_code_pb2.FAILURE
        return service_pb2.MultiAnnotationResponse(status=status_pb2.Status(code=code),
                                                   annotations=answers)
