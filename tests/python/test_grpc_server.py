"""GRPCServer: what it hands the library's server, and real calls over an
insecure port and a TLS port."""

import concurrent.futures
import logging
import subprocess
import threading

import grpc
import grpc._server
import pytest
from grpc._cython import cygrpc

from vantorel.utils.logging import logger
from vantorel_grpc.grpc.api import service_pb2, service_pb2_grpc
from vantorel_protocol.utils.grpc_server import GRPCServer

TIMEOUT = 10  # seconds; every wait in this module is bounded by it
ADDR = "127.0.0.1:0"


class Platform(service_pb2_grpc.PlatformServicer):
    """Echoes the caller's user id; can hold a call until released."""

    def __init__(self):
        self.hold = False
        self.entered = threading.Event()
        self.release = threading.Event()

    def PostRunnerReplicaTaskMetrics(self, request, context):
        if self.hold:
            self.entered.set()
            self.release.wait(TIMEOUT)
        response = service_pb2.BaseResponse()
        response.status.description = request.user_app_id.user_id
        return response


def metrics_request(user_id="alice"):
    request = service_pb2.PostRunnerReplicaTaskMetricsRequest()
    request.user_app_id.user_id = user_id
    return request


@pytest.fixture
def serve():
    """Builds, serves and finally stops GRPCServers with the Platform servicer."""
    running = []

    def serve(workers=4, **kwargs):
        pool = concurrent.futures.ThreadPoolExecutor(max_workers=workers)
        server = GRPCServer(pool, **kwargs)
        servicer = Platform()
        service_pb2_grpc.add_PlatformServicer_to_server(servicer, server)
        running.append((server, pool, servicer))
        return server, servicer

    yield serve
    for server, pool, servicer in running:
        servicer.release.set()
        assert server.stop(None).wait(TIMEOUT)
        pool.shutdown(wait=True)


@pytest.fixture(scope="module")
def tls_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("tls")
    key, cert = folder / "key.pem", folder / "cert.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-days", "1", "-subj", "/CN=localhost",
         "-addext", "subjectAltName=DNS:localhost",
         "-keyout", str(key), "-out", str(cert)],
        check=True, capture_output=True, timeout=60,
    )
    return key, cert


@pytest.fixture
def log():
    records = []
    handler = logging.Handler(logging.DEBUG)
    handler.emit = records.append
    old_level = logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    yield records
    logger.removeHandler(handler)
    logger.setLevel(old_level)


def messages(records):
    return [(r.levelno, r.msg, r.args) for r in records]


MAX_RECEIVE = cygrpc.ChannelArgKey.max_receive_message_length
FIXED_OPTIONS = [
    ("grpc.http2.min_ping_interval_without_data_ms", 60000),
    ("grpc.keepalive_permit_without_calls", 1),
]


@pytest.mark.parametrize(
    "kwargs,limit,extra_options",
    [
        ({}, 14, []),
        ({"max_qsize": None}, None, []),
        ({"max_qsize": 0}, 4, []),
        ({"compression": grpc.Compression.Gzip}, 14,
         [("grpc.default_compression_algorithm", grpc.Compression.Gzip)]),
        # NoCompression is falsy: no option, but the base class still gets it.
        ({"compression": grpc.Compression.NoCompression}, 14, []),
        ({"max_msg_length": 1024}, 14, []),
    ],
)
def test_base_server_receives_options_and_call_limit(monkeypatch, kwargs, limit, extra_options):
    seen = []
    monkeypatch.setattr(grpc._server._Server, "__init__", lambda self, *args: seen.append(args))
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        server = GRPCServer(pool, **kwargs)
    assert isinstance(server, grpc._server._Server)
    ((thread_pool, handlers, interceptors, options, max_rpcs, compression, xds),) = seen
    assert thread_pool is pool
    assert list(handlers) == [] and interceptors is None and xds is None
    max_msg_length = kwargs.get("max_msg_length", 67108864)
    assert options == [(MAX_RECEIVE, max_msg_length), *FIXED_OPTIONS, *extra_options]
    assert max_rpcs == limit
    assert compression is kwargs.get("compression")


def test_insecure_port_serves_a_call(serve, log, monkeypatch):
    monkeypatch.delenv("TLS_CERT_PATH", raising=False)
    monkeypatch.delenv("TLS_KEY_PATH", raising=False)
    server, _ = serve()
    port = server.add_port_to_server(ADDR)
    server.start()
    assert port > 0
    assert messages(log) == [(logging.INFO, "Adding insecure port %s", (ADDR,))]
    with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
        reply = service_pb2_grpc.PlatformStub(channel).PostRunnerReplicaTaskMetrics(
            metrics_request("alice"), timeout=TIMEOUT)
    assert reply.status.description == "alice"


def test_tls_port_serves_a_call(serve, log, monkeypatch, tls_files):
    key, cert = tls_files
    monkeypatch.setenv("TLS_KEY_PATH", str(key))
    monkeypatch.setenv("TLS_CERT_PATH", str(cert))
    server, _ = serve()
    port = server.add_port_to_server(ADDR, enable_tls=True)
    server.start()
    assert messages(log) == [(logging.INFO, "Adding secure port %s", (ADDR,))]
    credentials = grpc.ssl_channel_credentials(root_certificates=cert.read_bytes())
    options = [("grpc.ssl_target_name_override", "localhost")]
    with grpc.secure_channel(f"127.0.0.1:{port}", credentials, options) as channel:
        reply = service_pb2_grpc.PlatformStub(channel).PostRunnerReplicaTaskMetrics(
            metrics_request("bob"), timeout=TIMEOUT)
    assert reply.status.description == "bob"
    # A plaintext client is not served on the TLS port.
    with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
        with pytest.raises(grpc.RpcError) as failure:
            service_pb2_grpc.PlatformStub(channel).PostRunnerReplicaTaskMetrics(
                metrics_request(), timeout=TIMEOUT)
    assert failure.value.code() == grpc.StatusCode.UNAVAILABLE


@pytest.mark.parametrize(
    "key_path,cert_path,missing",
    [
        (None, "cert", ""),  # unset key variable
        ("key", "", ""),  # certificate variable set empty
        ("nowhere/key.pem", "nowhere/cert.pem", "nowhere/key.pem"),  # key file read first
    ],
)
def test_tls_port_with_missing_files_fails_before_adding(serve, log, monkeypatch, tmp_path,
                                                         tls_files, key_path, cert_path, missing):
    real = {"key": str(tls_files[0]), "cert": str(tls_files[1])}
    monkeypatch.chdir(tmp_path)
    for name, value in (("TLS_KEY_PATH", key_path), ("TLS_CERT_PATH", cert_path)):
        if value is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, real.get(value, value))
    server, _ = serve()
    with pytest.raises(FileNotFoundError) as failure:
        server.add_port_to_server(ADDR, enable_tls=True)
    assert failure.value.filename == missing
    assert log == []


def test_calls_beyond_the_limit_are_refused(serve):
    server, servicer = serve(workers=1, max_qsize=0)
    port = server.add_port_to_server(ADDR)
    server.start()
    servicer.hold = True
    with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
        stub = service_pb2_grpc.PlatformStub(channel)
        held = stub.PostRunnerReplicaTaskMetrics.future(metrics_request("first"), timeout=TIMEOUT)
        assert servicer.entered.wait(TIMEOUT)
        with pytest.raises(grpc.RpcError) as failure:
            stub.PostRunnerReplicaTaskMetrics(metrics_request("second"), timeout=TIMEOUT)
        assert failure.value.code() == grpc.StatusCode.RESOURCE_EXHAUSTED
        servicer.release.set()
        assert held.result(timeout=TIMEOUT).status.description == "first"


def test_messages_above_the_receive_limit_are_refused(serve):
    server, _ = serve(max_msg_length=1024)
    port = server.add_port_to_server(ADDR)
    server.start()
    with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
        stub = service_pb2_grpc.PlatformStub(channel)
        assert stub.PostRunnerReplicaTaskMetrics(metrics_request("a" * 900),
                                                 timeout=TIMEOUT).status.description == "a" * 900
        with pytest.raises(grpc.RpcError) as failure:
            stub.PostRunnerReplicaTaskMetrics(metrics_request("a" * 2000), timeout=TIMEOUT)
    assert failure.value.code() == grpc.StatusCode.RESOURCE_EXHAUSTED
