"""One ProcessRunnerItems call as the local platform and its scripts see it."""

import queue
import threading

import grpc

__all__ = ["WorkCall"]

# Marks the end of a call's request side (in the inbound queue) and the end of
# a script (in the outbound queue).
END = object()


class WorkCall:
    """A ProcessRunnerItems call, from the platform's side.

    Attributes, read-only for callers:
      call_id      number of the call, unique for the platform's life
      metadata     the call's metadata as (key, value) pairs, credential
                   values redacted
      runner_id    runner named by the start message ("control-" + R for the
                   control connection of runner R); "" until it arrived
      start        the start message (a PostRunnerItemOutputsRequest) or None
      req_id       request id the platform uses for this call's work
      ended        event set once the call has ended
      code         the grpc.StatusCode it ended with as the platform saw it
                   (CANCELLED when the runner cancelled it); set with `ended`
      client_done  event set once the runner has ended its request side
                   (or the call was cancelled)

    A script (a callable given to `LocalPlatform.enqueue`) receives the call
    and drives it with `recv`, `send`, `send_initial_metadata` and `abort`;
    the call ends with status OK when the script returns. `stop_reading`
    leaves the runner's further messages unread (in the transport, which
    then holds the runner's sends back) until `resume_reading`.
    """

    def __init__(self, call_id, metadata):
        self.call_id = call_id
        self.metadata = metadata
        self.runner_id = ""
        self.start = None
        self.req_id = f"req-{call_id}"
        self.ended = threading.Event()
        self.code = None
        self.client_done = threading.Event()
        self._inbound = queue.Queue()
        self._outbound = queue.Queue()
        self._inbound_closed = False
        self._closed = False
        self._reading = threading.Event()
        self._reading.set()

    @property
    def is_control(self):
        return self.runner_id.startswith("control-")

    def recv(self, timeout=None):
        """The runner's next message, or None once it has ended its request
        side; raises TimeoutError when nothing came within `timeout` seconds
        (None waits until the call ends)."""
        if self._inbound_closed:
            return None
        try:
            item = self._inbound.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError(f"no message from the runner within {timeout} s") from None
        if item is END:
            self._inbound_closed = True
            return None
        return item

    def read_until_end(self):
        """Reads (and so lets the platform record) every further message of
        the runner until it ends its request side; returns them."""
        received = []
        while True:
            message = self.recv()
            if message is None:
                return received
            received.append(message)

    def stop_reading(self):
        """Reads no further message of the runner until `resume_reading`."""
        self._reading.clear()

    def resume_reading(self):
        self._reading.set()

    def send(self, response):
        """Sends one MultiRunnerItemResponse to the runner."""
        self._put(("response", response))

    def send_initial_metadata(self, pairs):
        """Sends the call's initial metadata now (only the first call counts).
        Without it the platform's default metadata goes out with the first
        response."""
        self._put(("metadata", tuple(pairs)))

    def abort(self, code, details=""):
        """Ends the call with the gRPC status `code` (a grpc.StatusCode);
        later sends are dropped."""
        self._put(("abort", code, details))
        self._closed = True

    def _put(self, event):
        # Once the call has ended (or its script aborted it) nothing more can
        # reach the runner; later sends are dropped.
        if not self._closed:
            self._outbound.put(event)

    # Used by the platform only.

    def _may_read(self, timeout):
        """Whether the platform may read the runner's next message now;
        waits up to `timeout` seconds for it."""
        return self._reading.wait(timeout)

    def _deliver(self, message):
        self._inbound.put(message)

    def _record_end(self, context):
        # Run by the server once the call has ended. A cancel can reach the
        # server just after the handler has returned, and grpc tells which
        # way the call ended only through the state kept by its context.
        if getattr(context._state, "client", None) == "cancelled":
            self.code = grpc.StatusCode.CANCELLED
        else:
            self.code = context.code() or grpc.StatusCode.OK
        self.ended.set()

    def _close_inbound(self):
        self.client_done.set()
        self._inbound.put(END)

    def _finish_script(self):
        self._closed = True
        self._outbound.put(END)

    def _next_event(self, timeout):
        try:
            return self._outbound.get(timeout=timeout)
        except queue.Empty:
            return None

    def __repr__(self):
        return f"<WorkCall {self.call_id} runner={self.runner_id!r}>"
