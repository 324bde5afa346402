"""The health-probe server over real HTTP.

The server thread cannot be stopped, so one server bound to a free loopback
port serves this whole module; scenarios that need a fresh process state run
in a child interpreter.
"""

import json
import logging
import socket
import threading
import time

import pytest

from childproc import child_env, exit_scenario_output, run_child
from log_records import has_frame, traceback_of
from waiting import wait_until

from vantorel.utils.logging import logger
from vantorel_protocol.utils import health
from vantorel_protocol.utils.health import HealthProbeRequestHandler

TIMEOUT = 10  # seconds; every wait in this module is bounded by it
RUNNING_LINE = "Health server running on %s:%d"


class RecordingHandler(logging.Handler):
    """Keeps the SDK logger's records and signals the line naming the bound port."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []
        self.bound = threading.Event()
        self.running_line = None

    def emit(self, record):
        self.records.append(record)
        if record.msg == RUNNING_LINE:
            self.running_line = record
            self.bound.set()


@pytest.fixture(scope="module")
def server():
    recorder = RecordingHandler()
    old_level = logger.level
    logger.addHandler(recorder)
    logger.setLevel(logging.DEBUG)
    try:
        health.start_health_server_thread(port=0, address="127.0.0.1")
        assert recorder.bound.wait(TIMEOUT), "probe server did not bind"
        yield recorder
    finally:
        logger.removeHandler(recorder)
        logger.setLevel(old_level)


@pytest.fixture
def port(server):
    host, bound = server.running_line.args
    return bound


@pytest.fixture
def log(server, monkeypatch):
    """The records written from here on; per-request lines off unless a test turns them on."""
    monkeypatch.setattr(health, "EXTRA_LOGS", False)
    server.records.clear()
    return server.records


@pytest.fixture
def flags(monkeypatch):
    def set_flags(**values):
        for name, value in values.items():
            monkeypatch.setattr(HealthProbeRequestHandler, name, value)

    set_flags(is_alive=False, is_ready=False, is_startup=False)
    return set_flags


def exchange(port, raw):
    """Sends raw bytes and reads until the server closes the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as sock:
        sock.sendall(raw)
        chunks = []
        while chunk := sock.recv(4096):
            chunks.append(chunk)
    return b"".join(chunks)


def request(port, path, method="GET"):
    # HTTP/1.1 would keep the connection open by default: reading to the end
    # only finishes because the server closes it after the answer.
    reply = exchange(port, f"{method} {path} HTTP/1.1\r\nHost: probe\r\n\r\n".encode("latin-1"))
    head, _, body = reply.partition(b"\r\n\r\n")
    status_line, *lines = head.decode("latin-1").split("\r\n")
    headers = {k.lower(): v for k, v in (line.split(": ", 1) for line in lines)}
    return int(status_line.split()[1]), headers, body


def test_server_logs_the_bound_port_and_reports_running(server, port):
    assert port != 0
    assert server.running_line.levelno == logging.DEBUG
    assert server.running_line.args[0] == "127.0.0.1"
    # The flag is set after the line is logged.
    wait_until(lambda: health.is_server_running() is True, TIMEOUT)


PROBES = [
    ("/healthz/liveness", "is_alive"),
    ("/healthz/readiness", "is_ready"),
    ("/healthz/startup", "is_startup"),
]


@pytest.mark.parametrize("path,flag", PROBES)
def test_probe_answers_from_its_class_flag(port, flags, path, flag):
    assert request(port, path)[0] == 500
    flags(**{flag: True})
    status, headers, body = request(port, path)
    assert status == 200
    assert body == b""
    assert "server" in headers and "date" in headers
    assert "content-length" not in headers and "content-type" not in headers
    # The other flags stay withdrawn: each probe reads only its own flag.
    for other_path, other in PROBES:
        if other != flag:
            assert request(port, other_path)[0] == 500


@pytest.mark.parametrize(
    "path", ["/", "/healthz/startup?full=1", "/healthz/startup/", "/HEALTHZ/liveness"]
)
def test_other_paths_are_not_found(port, flags, path):
    flags(is_alive=True, is_ready=True, is_startup=True)
    status, headers, body = request(port, path)
    assert (status, body) == (404, b"")


@pytest.mark.parametrize("method", ["POST", "HEAD"])
def test_only_get_is_answered_by_the_probes(port, flags, method):
    flags(is_alive=True)
    assert request(port, "/healthz/liveness", method)[0] == 501


def test_only_the_class_flag_counts_and_is_tested_for_truth(port, flags):
    class Runner(HealthProbeRequestHandler):
        is_alive = True

        def handle_liveness_probe(self):
            return True

    assert request(port, "/healthz/liveness")[0] == 500
    flags(is_alive=[])
    assert request(port, "/healthz/liveness")[0] == 500
    flags(is_alive=[0])
    assert request(port, "/healthz/liveness")[0] == 200


def test_stalled_connection_does_not_block_the_probe_behind_it(port, flags):
    flags(is_ready=True)
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as stalled:
        stalled.sendall(b"GET /healthz/rea")  # and never the rest
        assert request(port, "/healthz/readiness")[0] == 200
        # The stalled client was dropped without an answer.
        assert stalled.recv(4096) == b""


def test_the_handler_timeout_is_the_time_a_request_has(port, flags):
    # A client that has not sent its whole request within the handler's
    # timeout is dropped then, not at another time.
    flags(is_alive=True)
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as stalled:
        start = time.monotonic()
        stalled.sendall(b"GET /healthz/live")
        assert stalled.recv(4096) == b""
        dropped_after = time.monotonic() - start
    assert dropped_after == pytest.approx(HealthProbeRequestHandler.timeout, abs=0.5)


def timed_probe(port):
    start = time.monotonic()
    status = request(port, "/healthz/liveness")[0]
    return status, time.monotonic() - start


def test_trickling_client_neither_delays_probes_nor_outlasts_the_request_deadline(port, flags):
    flags(is_alive=True)
    cut = threading.Event()
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as slow:
        slow.sendall(b"GET /healthz/liveness HTTP/1.1\r\n")

        def trickle():
            # A header byte every 0.2 s, for at most 6 s, until the server cuts it off.
            for _ in range(30):
                try:
                    slow.sendall(b"X")
                except OSError:
                    cut.set()
                    return
                time.sleep(0.2)  # paces the client; nothing waits on this

        sender = threading.Thread(target=trickle)
        sender.start()
        try:
            assert timed_probe(port) == (200, pytest.approx(0, abs=1.0))
            assert cut.wait(4), "the trickling client was never cut off"
        finally:
            sender.join(TIMEOUT)


def test_hundreds_of_idle_connections_do_not_delay_the_probe(port, flags):
    flags(is_alive=True)
    idle = []
    try:
        for i in range(300):
            sock = socket.socket()
            sock.setblocking(False)
            sock.connect_ex(("127.0.0.1", port))  # not waited for: nothing is ever sent
            idle.append(sock)
        for _ in range(3):
            assert timed_probe(port) == (200, pytest.approx(0, abs=1.0))
    finally:
        for sock in idle:
            sock.close()


def test_failing_handler_is_reported_and_the_server_serves_on(port, flags, monkeypatch, capsys):
    def broken(self):
        raise RuntimeError("probe broke")

    monkeypatch.setattr(HealthProbeRequestHandler, "handle_liveness_probe", broken)
    assert exchange(port, b"GET /healthz/liveness HTTP/1.1\r\n\r\n") == b""
    report = capsys.readouterr().err
    assert "Exception occurred during processing of request from" in report
    assert "RuntimeError: probe broke" in report
    flags(is_ready=True)
    assert request(port, "/healthz/readiness")[0] == 200


@pytest.mark.parametrize(
    "raw,status,expected,secret",
    [
        (
            b"GET /\x1b[2Jfake\x7f\x9b?token=s3cret HTTP/1.1\r\n\r\n",
            404,
            '"GET /\\x1b[2Jfake\\x7f\\x9b?*** HTTP/1.1" 404 -',
            "s3cret",
        ),
        (
            b"GET http://bob:s3cret@host/healthz/liveness HTTP/1.1\r\n\r\n",
            404,
            '"GET http://***@host/healthz/liveness HTTP/1.1" 404 -',
            "s3cret",
        ),
        # Answered without a status line: the framework cannot tell the version.
        (b"GET /x?key=s3cret HTTP/1.1 extra\r\n\r\n", None, None, "s3cret"),
    ],
    ids=["control-characters-and-query", "user-information", "malformed"],
)
def test_request_lines_are_logged_escaped_and_redacted(port, log, monkeypatch, raw, status,
                                                       expected, secret):
    monkeypatch.setattr(health, "EXTRA_LOGS", True)
    reply = exchange(port, raw)
    messages = [r.getMessage() for r in log]
    assert messages and all(r.levelno == logging.DEBUG for r in log)
    if status is not None:
        assert reply.split(b" ", 2)[1] == str(status).encode()
        assert messages == [expected]
    else:
        assert messages[0].startswith("code 400, message Bad request")
    for message in messages:
        assert secret not in message
        assert not any(ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F for c in message)


def test_requests_are_not_logged_without_extra_logs(port, log, flags):
    assert request(port, "/healthz/liveness")[0] == 500
    assert request(port, "/nowhere")[0] == 404
    assert log == []


def test_failing_log_line_does_not_disturb_the_answer(port, log, flags, monkeypatch):
    monkeypatch.setattr(health, "EXTRA_LOGS", True)

    def broken(*args, **kwargs):
        raise RuntimeError("log sink gone")

    monkeypatch.setattr(logger, "debug", broken)
    flags(is_startup=True)
    assert request(port, "/healthz/startup")[0] == 200
    (error,) = log
    assert error.levelno == logging.ERROR
    assert error.msg == "Error during debug logging: %s. Format String: %s, Arguments: %s"
    assert isinstance(error.args[0], RuntimeError)
    assert error.args[1] == '"%s" %s %s'
    assert error.args[2] == ("GET /healthz/startup HTTP/1.1", "200", "-")
    assert error.exc_info[1] is error.args[0]
    assert has_frame(traceback_of(error), "broken", 'raise RuntimeError("log sink gone")')


@pytest.mark.parametrize(
    "value,expected", [("Yes", True), ("1", True), (" true", False), (None, False)]
)
def test_extra_logs_is_read_from_the_environment_at_load(value, expected):
    out = run_child("from vantorel_protocol.utils import health; print(health.EXTRA_LOGS)",
                    env=child_env(EXTRA_LOGS=value))
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == str(expected)


# The start of a child scenario: a recorder of the SDK logger's lines that
# signals the line naming the bound port.
CHILD_PRELUDE = """
import logging, socket, threading, time
from vantorel.utils.logging import logger
from vantorel_protocol.utils import health

class Recorder(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records, self.bound = [], threading.Event()
    def emit(self, record):
        self.records.append(record)
        if record.msg == "Health server running on %s:%d":
            self.running_line = record
            self.bound.set()
"""

CHILD_SCENARIO = CHILD_PRELUDE + """
from waiting import wait_until
failed = threading.Event()
errors = []
def excepthook(args):
    errors.append(args.exc_value)
    failed.set()
threading.excepthook = excepthook

recorder = Recorder()
logger.addHandler(recorder)
logger.setLevel(logging.DEBUG)

assert health.is_server_running() is False
health.start_health_server_thread(port=0)  # every interface
assert recorder.bound.wait(10)
host, port = recorder.running_line.args
assert host == "localhost" and port != 0, (host, port)
wait_until(lambda: health.is_server_running() is True)  # set after the line is logged

# A second server on the same port ends with the bind error; the first serves on.
health.start_health_server_thread(port=port)
assert failed.wait(10)
assert isinstance(errors[0], OSError), errors
assert health.is_server_running() is True

recorder.records.clear()
with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
    sock.sendall(b"GET /healthz/liveness HTTP/1.0\\r\\n\\r\\n")
    reply = b""
    while chunk := sock.recv(4096):
        reply += chunk
assert reply.startswith(b"HTTP/1.0 500 "), reply
lines = [r.getMessage() for r in recorder.records]
assert lines == ['"GET /healthz/liveness HTTP/1.0" 500 -'], lines
print("OK")
"""


def test_default_address_second_bind_and_one_line_per_request():
    out = run_child(CHILD_SCENARIO, env=child_env(EXTRA_LOGS="YES"))
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "OK"


def _host_has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as sock:
            sock.bind(("::1", 0))
    except OSError:
        return False
    return True


# Which loopback addresses a server bound to PROBE_ADDRESS answers on.
# PROBE_NO_IPV6 stands for a host without IPv6: the server's class cannot
# make an IPv6 socket there.
FAMILIES_SCENARIO = CHILD_PRELUDE + """
import errno, json, os
address = os.environ["PROBE_ADDRESS"]
if os.environ.get("PROBE_NO_IPV6"):
    class NoIPv6(health.HTTPServer):
        def __init__(self, *args, **kwargs):
            if self.address_family == socket.AF_INET6:
                raise OSError(errno.EAFNOSUPPORT, "Address family not supported by protocol")
            super().__init__(*args, **kwargs)
    health.HTTPServer = NoIPv6
recorder = Recorder()
logger.addHandler(recorder)
logger.setLevel(logging.DEBUG)
health.HealthProbeRequestHandler.is_alive = True
health.start_health_server_thread(port=0, address=address)
assert recorder.bound.wait(10)
port = recorder.running_line.args[1]

def probe(host):
    try:
        with socket.create_connection((host, port), timeout=10) as sock:
            sock.sendall(b"GET /healthz/liveness HTTP/1.0\\r\\n\\r\\n")
            return sock.recv(64).split(b" ")[1].decode()
    except ConnectionRefusedError:
        return "refused"

print(json.dumps({host: probe(host) for host in ("127.0.0.1", "::1")}))
"""


@pytest.mark.skipif(not _host_has_ipv6_loopback(), reason="the host has no ::1")
@pytest.mark.parametrize("address, no_ipv6, answers", [
    ("", False, {"127.0.0.1": "200", "::1": "200"}),  # both families by default
    ("", True, {"127.0.0.1": "200", "::1": "refused"}),  # IPv4 where IPv6 is missing
    ("::1", False, {"127.0.0.1": "refused", "::1": "200"}),
    ("::", False, {"127.0.0.1": "refused", "::1": "200"}),  # an IPv6 address: IPv6 alone
    ("127.0.0.1", False, {"127.0.0.1": "200", "::1": "refused"}),
])
def test_address_families_served(address, no_ipv6, answers):
    env = child_env(PROBE_ADDRESS=address, PROBE_NO_IPV6="1" if no_ipv6 else None)
    result = run_child(FAMILIES_SCENARIO, env=env)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == answers


EXIT_WHILE_PROBED = CHILD_PRELUDE + """
recorder = Recorder()
logger.handlers[:] = [recorder]  # the port, and nothing on the error stream
logger.setLevel(logging.DEBUG)
health.HealthProbeRequestHandler.is_alive = True
health.start_health_server_thread(port=0, address="127.0.0.1")
assert recorder.bound.wait(10)
port = recorder.running_line.args[1]
answered = threading.Event()

def probe_for_ever():
    while True:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
                sock.sendall(b"GET /healthz/liveness HTTP/1.0\\r\\n\\r\\n")
                if sock.recv(64).startswith(b"HTTP/1.0 200"):
                    answered.set()
        except OSError:
            pass

for _ in range(3):
    threading.Thread(target=probe_for_ever, daemon=True).start()
assert answered.wait(10)
print("exiting", time.monotonic(), flush=True)
"""


@pytest.mark.parametrize("attempt", range(5))
def test_process_exits_cleanly_while_probes_keep_coming(attempt):
    assert exit_scenario_output(EXIT_WHILE_PROBED) == []
