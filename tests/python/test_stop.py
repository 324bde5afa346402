"""What a runner's stop leaves behind: finished outputs still posted, an exit
that never crashes whatever thread stopped the runner, and the host's SIGTERM
disposition and logging switch as the host had them."""
import logging
import os
import signal
import socket
import subprocess
import threading
import time

import pytest

from childproc import child_env, ending, faults_side_by_side, left_within, start_child
from runners import make_runner
from vantorel_grpc.grpc.api import resources_pb2
from vantorel_platform.builders import runner_item, work_response
from vantorel_platform.server import Exchange
from vantorel_protocol import base_runner

TESTS = os.path.dirname(__file__)
CRASH_SIGNS = ("Fatal Python error", "Segmentation fault", "terminate called",
               "Exception ignored", "Exception in thread")


class StallingProxy:
    """A loopback TCP proxy whose runner-to-platform direction the test can
    stall: a slow uplink, at the extreme."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.uplink = threading.Event()
        self.uplink.set()
        self.closing = threading.Event()
        self.listener = socket.socket()
        # Small, and inherited by each accepted socket: the kernel would
        # otherwise take megabytes off the runner while the uplink stalls.
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen()
        self.port = self.listener.getsockname()[1]
        self.sockets = [self.listener]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closing.is_set():
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.target_port))
            self.sockets += [client, upstream]
            threading.Thread(target=self._pump, args=(client, upstream, self.uplink),
                             daemon=True).start()
            threading.Thread(target=self._pump, args=(upstream, client, None),
                             daemon=True).start()

    def _pump(self, source, sink, gate):
        try:
            while not self.closing.is_set():
                data = source.recv(65536)
                if not data:
                    sink.shutdown(socket.SHUT_WR)
                    return
                while gate is not None and not gate.wait(0.1):
                    if self.closing.is_set():
                        return
                sink.sendall(data)
        except OSError:
            pass

    def close(self):
        self.closing.set()
        self.uplink.set()
        for sock in self.sockets:
            try:
                sock.close()
            except OSError:
                pass


@pytest.fixture
def stalling_uplink(platform_server):
    proxy = StallingProxy(platform_server.port)
    try:
        yield proxy
    finally:
        proxy.close()


# A host whose one poll thread serves on the main thread. Its model returns
# a 32 MB output, larger than what gRPC writes out in one go; the test stalls
# the uplink and, once the item's pass has ended, sends SIGTERM. Once start()
# has returned and the stop has ended, the host says so and leaves at once,
# or when the test tells it to. The stop waits `bound` seconds at most for an
# answer that makes no progress.
LARGE_OUTPUT_HOST = """
import sys, threading, time
sys.path.insert(0, {tests!r})
from runners import EchoRunner
from waiting import wait_until
from vantorel_grpc.grpc.api import service_pb2
from vantorel_protocol import base_runner

def report_in_flight():  # once the item's pass has ended, its call posting on
    wait_until(lambda: base_runner._calls_in_flight, 10)
    print("in flight", flush=True)

class Large(EchoRunner):
    def runner_item_predict(self, request):
        out = service_pb2.RunnerItemOutput()
        out.multi_output_response.outputs.add().data.image.base64 = b"x" * SIZE
        print("returned", flush=True)
        threading.Thread(target=report_in_flight, daemon=True).start()
        return out

SIZE = {size}
base_runner._ANSWER_WAIT_SECONDS = {bound}
runner = Large("runner-1", "nodepool-1", "cluster-1", user_id="u", base_url={base_url!r},
               pat={pat!r}, num_parallel_polls=1)
runner.start()
for thread in threading.enumerate():
    if thread is not threading.current_thread() and not thread.daemon:
        thread.join(30)
print("stopped", flush=True)
if {lives}:
    sys.stdin.readline()
print("exiting", time.monotonic(), flush=True)
"""
SIZE = 32 << 20


def output_sizes(platform_server):
    return [len(out.multi_output_response.outputs[0].data.image.base64)
            for post in platform_server.posts("runner-1", "large-1")
            for out in post.request.runner_item_outputs]


def test_a_stop_keeps_a_finished_items_output_in_flight(platform_server, platform_token,
                                                        stalling_uplink):
    """The stop waits for an answer whose link stalls for less than the
    bound: it goes out once the link allows, and then the stop ends."""
    platform_server.enqueue("runner-1", Exchange(responses=[
        work_response(runner_item("large-1", texts=["big"]))]))
    code = LARGE_OUTPUT_HOST.format(tests=TESTS, size=SIZE, lives=True, pat=platform_token,
                                    base_url=f"http://127.0.0.1:{stalling_uplink.port}",
                                    bound=10.0)
    with ending(start_child(code, stdin=subprocess.PIPE)) as child:
        assert child.stdout.readline().strip() == "returned"
        stalling_uplink.uplink.clear()
        assert child.stdout.readline().strip() == "in flight"
        child.send_signal(signal.SIGTERM)
        time.sleep(1.5)  # how long the link stalls, not a synchronisation
        stalling_uplink.uplink.set()
        try:
            assert child.stdout.readline().strip() == "stopped"
            platform_server.wait_for(lambda: output_sizes(platform_server), 20)
        finally:
            out, err = child.communicate("\n", timeout=30)
    assert child.returncode == 0, err
    assert output_sizes(platform_server) == [SIZE]
    assert "made no progress" not in err


def test_an_output_still_in_flight_delays_the_exit_by_a_bound(platform_server, platform_token,
                                                             stalling_uplink):
    """A host that leaves at once waits for no stalled post beyond the
    answers' bound (shortened here to 1 s): the call is then cancelled, not
    left to the interpreter's end."""
    platform_server.enqueue("runner-1", Exchange(responses=[
        work_response(runner_item("large-1", texts=["big"]))]))
    code = LARGE_OUTPUT_HOST.format(tests=TESTS, size=SIZE, lives=False, pat=platform_token,
                                    base_url=f"http://127.0.0.1:{stalling_uplink.port}",
                                    bound=1.0)
    child = start_child(code)
    assert child.stdout.readline().strip() == "returned"
    stalling_uplink.uplink.clear()
    assert child.stdout.readline().strip() == "in flight"
    child.send_signal(signal.SIGTERM)
    faults = faults_side_by_side({"host": child}, left_within(3.0, CRASH_SIGNS), timeout=30)
    assert not faults, faults


# A host's daemon thread stops the runner while start() serves on the main
# thread, which leaves as soon as start() returns: the daemon thread may
# still be anywhere inside the stop when the interpreter finalises.
DAEMON_STOP_HOST = """
import sys, threading, time
sys.path.insert(0, {tests!r})
from runners import EchoRunner

runner = EchoRunner("runner-1", "nodepool-1", "cluster-1", user_id="u", base_url={base_url!r},
                    pat={pat!r}, num_parallel_polls={polls})

def watchdog():
    time.sleep({delay_ms} / 1000)
    runner.{stop}()

threading.Thread(target=watchdog, daemon=True).start()
runner.start()
print("exiting", time.monotonic(), flush=True)
"""


@pytest.mark.parametrize("stop", ["stop", "force_stop"])
def test_a_stop_from_a_daemon_thread_never_crashes_the_exit(platform_server,
                                                            platform_client_kwargs, stop):
    children = {}
    for run in range(16):
        code = DAEMON_STOP_HOST.format(tests=TESTS, polls=1 + run % 2, delay_ms=100 + 20 * run,
                                       stop=stop, **platform_client_kwargs)
        children[run] = start_child(code)
    faults = faults_side_by_side(children, left_within(4.0, CRASH_SIGNS), timeout=40)
    assert not faults, "\n".join(f"{case}: {fault}" for case, fault in faults.items())


# A host with the SIGTERM disposition `disposition` makes a runner, which
# serves until a thread stops it; the runner is then dropped, and the host
# goes on and sends itself SIGTERM.
AFTER_STOP_HOST = """
import gc, os, signal, sys, threading
sys.path.insert(0, {tests!r})
from runners import IdleRunner

heard = threading.Event()
disposition = {disposition}
signal.signal(signal.SIGTERM, disposition)
runner = IdleRunner("runner-1", "nodepool-1", "cluster-1", user_id="u",
                    base_url={base_url!r}, pat={pat!r})
threading.Thread(target=runner.stop).start()
runner.start()
del runner
gc.collect()
os.kill(os.getpid(), signal.SIGTERM)
heard.wait(2)
print("still running", heard.is_set(), flush=True)
"""


@pytest.mark.parametrize("disposition, status, out", [
    ("signal.SIG_DFL", -signal.SIGTERM, ""),
    ("signal.SIG_IGN", 0, "still running False"),
    ("lambda signum, frame: heard.set()", 0, "still running True"),
], ids=["default", "ignored", "host handler"])
def test_sigterm_after_the_runner_stopped_is_the_hosts_again(platform_server,
                                                            platform_client_kwargs,
                                                            disposition, status, out):
    code = AFTER_STOP_HOST.format(tests=TESTS, disposition=disposition, **platform_client_kwargs)
    with ending(start_child(code, env=child_env(VANTOREL_CONTROL_CHANNEL_ENABLE="0"))) as child:
        stdout, stderr = child.communicate(timeout=30)
    assert child.returncode == status, stderr
    assert stdout.replace("serving", "").strip() == out


@pytest.mark.parametrize("order", [(0, 1), (1, 0)], ids=["nested", "crossed"])
@pytest.mark.parametrize("host_value", [True, False])
def test_quiet_logging_blocks_restore_the_hosts_switch_in_any_order(monkeypatch, order,
                                                                   host_value):
    monkeypatch.setattr(logging, "raiseExceptions", host_value)
    blocks = [base_runner._suppress_logging_io_error() for _ in range(2)]
    for block in blocks:
        block.__enter__()
    assert logging.raiseExceptions is False
    blocks[order[0]].__exit__(None, None, None)
    assert logging.raiseExceptions is False
    blocks[order[1]].__exit__(None, None, None)
    assert logging.raiseExceptions is host_value


class SlowHandler(logging.Handler):
    def emit(self, record):
        time.sleep(0.01)  # a slow sink: the stops' quiet blocks overlap


def test_overlapping_stops_leave_the_logging_switch_as_the_host_had_it(platform_client_kwargs,
                                                                      cancellation_state):
    runners = [make_runner(platform_client_kwargs, runner_id=f"runner-{i}") for i in range(4)]
    handler = SlowHandler()
    logger = logging.getLogger("vantorel")
    logger.addHandler(handler)
    start = threading.Barrier(len(runners))

    def stop(runner):
        start.wait(5)
        runner.stop()

    threads = [threading.Thread(target=stop, args=(runner,)) for runner in runners]
    try:
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(30)
    finally:
        logger.removeHandler(handler)
    assert all(runner.is_stop for runner in runners)
    assert logging.raiseExceptions is True


# Ctrl-C with one poll thread: start() returns, but the runner is not
# stopped until the host stops it (the README's line after start()).
CTRL_C_ONE_POLL = """
import sys, time
sys.path.insert(0, {tests!r})
from runners import EchoRunner
from vantorel_protocol.utils.health import HealthProbeRequestHandler

class Held(EchoRunner):
    def runner_item_predict(self, request):
        print("predicting", flush=True)
        while True:  # short sleeps: Ctrl-C lands between them
            time.sleep(0.05)

runner = Held("runner-1", "nodepool-1", "cluster-1", user_id="u", base_url={base_url!r},
              pat={pat!r}, num_parallel_polls=1)
runner.start()
print("returned", runner.is_stop, HealthProbeRequestHandler.is_alive, flush=True)
from vantorel.utils.logging import logger
logger.info("the host's own line")
sys.stdin.readline()
runner.stop()
print("stopped", runner.is_stop, HealthProbeRequestHandler.is_alive, flush=True)
sys.stdin.readline()
"""


def test_ctrl_c_with_one_poll_thread_returns_from_start_without_stopping(platform_server,
                                                                       platform_client_kwargs):
    platform_server.enqueue("runner-1", runner_item("held-1", resources_pb2.UNARY_UNARY, ["a"]))
    code = CTRL_C_ONE_POLL.format(tests=TESTS, **platform_client_kwargs)
    with ending(start_child(code, stdin=subprocess.PIPE)) as child:
        assert child.stdout.readline().strip() == "predicting"
        platform_server.wait_for(lambda: platform_server.control_calls("runner-1"), 20)
        child.send_signal(signal.SIGINT)
        assert child.stdout.readline().split() == ["returned", "False", "True"]
        # The control call stays open until the stop.
        assert platform_server.control_calls("runner-1")
        child.stdin.write("\n")
        child.stdin.flush()
        assert child.stdout.readline().split() == ["stopped", "True", "False"]
        platform_server.wait_for(lambda: not platform_server.control_calls("runner-1"), 20)
        out, err = child.communicate("\n", timeout=20)
    assert child.returncode == 0, err
    # The item's request ids stay with the item, not with the host's thread.
    (host_line,) = [line for line in err.splitlines() if line.endswith("the host's own line")]
    assert "[req_id=- orig_req_id=-]" in host_line, host_line
