"""Client for the inputs of an app: uploads annotations of its inputs."""

import grpc

from vantorel_grpc.grpc.api import service_pb2, service_pb2_grpc
from vantorel_grpc.grpc.api.status import status_code_pb2

from vantorel.client.base import DEFAULT_BASE_URL, BaseClient
from vantorel.utils.logging import logger as _sdk_logger

__all__ = ["Inputs"]

# Seconds an annotation upload may take before it fails with
# DEADLINE_EXCEEDED: a platform that never answers must not hold the
# uploading thread, nor the process's exit that joins it, for ever.
UPLOAD_TIMEOUT_SECONDS = 10.0


def _code_name(code):
    try:
        return status_code_pb2.StatusCode.Name(code)
    except ValueError:
        return str(code)


class _ClientCallDetails(grpc.ClientCallDetails):
    def __init__(self, method, timeout, metadata, credentials, wait_for_ready, compression):
        self.method = method
        self.timeout = timeout
        self.metadata = metadata
        self.credentials = credentials
        self.wait_for_ready = wait_for_ready
        self.compression = compression


class _CredentialInterceptor(grpc.UnaryUnaryClientInterceptor, grpc.UnaryStreamClientInterceptor,
                             grpc.StreamUnaryClientInterceptor, grpc.StreamStreamClientInterceptor):
    """Adds the client's credential to every call that does not carry one."""

    def __init__(self, auth_helper):
        self._auth_helper = auth_helper

    def _details(self, details):
        metadata = list(details.metadata or ())
        present = {key for key, _ in metadata}
        metadata.extend(pair for pair in self._auth_helper.metadata if pair[0] not in present)
        return _ClientCallDetails(details.method, details.timeout, metadata, details.credentials,
                                  getattr(details, "wait_for_ready", None),
                                  getattr(details, "compression", None))

    def intercept_unary_unary(self, continuation, details, request):
        return continuation(self._details(details), request)

    def intercept_unary_stream(self, continuation, details, request):
        return continuation(self._details(details), request)

    def intercept_stream_unary(self, continuation, details, request_iterator):
        return continuation(self._details(details), request_iterator)

    def intercept_stream_stream(self, continuation, details, request_iterator):
        return continuation(self._details(details), request_iterator)


class Inputs(BaseClient):
    """Acts for one user and app.

    `STUB` is a PlatformStub whose calls carry the client's credential;
    `user_app_id` names the user and app; `logger` is where the client logs
    and may be replaced.
    """

    def __init__(self, user_id=None, app_id=None, pat=None, token=None, base_url=DEFAULT_BASE_URL,
                 **kwargs):
        BaseClient.__init__(self, user_id=user_id, app_id=app_id, base=base_url, pat=pat,
                            token=token)
        self.logger = _sdk_logger
        self._channel = grpc.intercept_channel(self.auth_helper.new_channel(),
                                               _CredentialInterceptor(self.auth_helper))
        self.STUB = service_pb2_grpc.PlatformStub(self._channel)

    def upload_annotations(self, annotations, show_log=False):
        """Uploads one batch of annotations.

        Returns the annotations of the batch that the platform did not accept
        (an empty list when it accepted all of them); raises the gRPC error
        when the call itself fails or is not answered within
        UPLOAD_TIMEOUT_SECONDS. With `show_log`, logs what was uploaded.
        """
        batch = list(annotations)
        if not batch:
            return []
        request = service_pb2.PostAnnotationsRequest(user_app_id=self.user_app_id, annotations=batch)
        response = self.STUB.PostAnnotations(request, timeout=UPLOAD_TIMEOUT_SECONDS)
        failed = self._failed_annotations(batch, response)
        if show_log:
            self.logger.info("Uploaded %d of %d annotations", len(batch) - len(failed), len(batch))
        if failed:
            self.logger.warning("%d of %d annotations were not accepted by the platform: %s",
                                len(failed), len(batch), _code_name(response.status.code))
        return failed

    @staticmethod
    def _failed_annotations(batch, response):
        # The platform answers with one annotation per uploaded one, in order,
        # each with its own status. An answer that does not cover the batch
        # is judged by its overall status.
        if len(response.annotations) == len(batch):
            return [sent for sent, answer in zip(batch, response.annotations)
                    if answer.status.code != status_code_pb2.ANNOTATION_SUCCESS]
        if response.status.code == status_code_pb2.SUCCESS:
            return []
        return batch
