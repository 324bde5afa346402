"""ProcessRunnerItems calls made by hand to the local platform."""
import queue

from vantorel.client.auth import AuthHelper
from vantorel_grpc.grpc.api import service_pb2
from vantorel_grpc.grpc.api.status import status_code_pb2, status_pb2


class HandCall:
    """A ProcessRunnerItems call made by hand, as a runner makes it: the
    start message of `runner_id` first (none when it is None: a call that
    has sent nothing yet), then whatever the test sends."""

    def __init__(self, base_url, credential, runner_id, request_id="runner-by-hand"):
        self.stub, self.channel = AuthHelper(base_url, pat="unused").get_stub_and_channel()
        self._requests = queue.Queue()
        if runner_id is not None:
            self.send(service_pb2.PostRunnerItemOutputsRequest(
                runner_id=runner_id, runner_replica_id="replica-1",
                status=status_pb2.Status(code=status_code_pb2.RUNNER_STREAM_START,
                                         description="Success")))
        metadata = [("x-request-id", request_id)]
        if credential is not None:
            metadata.append(("authorization", credential))
        self.call = self.stub.ProcessRunnerItems(self._iterate(), metadata=metadata, timeout=30)

    def _iterate(self):
        while True:
            message = self._requests.get()
            if message is None:
                return
            yield message

    def send(self, message):
        self._requests.put(message)

    def end_requests(self):
        self._requests.put(None)

    def next_response(self):
        return next(self.call)

    def close(self):
        self.end_requests()
        self.call.cancel()
        self.channel.close()
