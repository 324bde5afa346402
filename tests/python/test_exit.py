"""Interpreter exit at a random moment while a host serves: runners with
their poll threads and reader pools, probe servers, watchdogs and tasks."""
import os
import random
import signal
import time

import pytest

from childproc import faults_side_by_side, left_within, run_child, start_child
from media import make_video
from runners import HOST_LEAVES
from task_fixtures import request_item, windowed_concept
from vantorel_grpc.grpc.api import resources_pb2
from vantorel_platform import builders
from vantorel_platform.server import METHOD_WORK

# The host: whatever its case asks for, then it leaves `delay_ms` after it
# began to serve, as `how` says (see HOST_LEAVES).
HOST = """
import faulthandler, os, signal, sys, threading, time
faulthandler.dump_traceback_later(30, exit=True)  # a hang shows its threads
from datetime import timedelta
from task_fixtures import StubRunner, TaskRunner, request_item, windowed_concept

runner = TaskRunner({runner_id!r}, "nodepool-1", "cluster-1", user_id="u",
                    base_url={base_url!r}, pat={pat!r}, num_parallel_polls={polls})
if {probes}:
    import socket, urllib.request
    from vantorel_protocol.utils import health
    with socket.socket() as free:
        free.bind(("127.0.0.1", 0))
        port = free.getsockname()[1]
    health.start_health_server_thread(port=port, address="127.0.0.1")

    def probe():  # probes keep coming until the process ends
        while True:
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{{port}}/healthz/liveness", timeout=1)
            except OSError:
                time.sleep(0.01)

    threading.Thread(target=probe, daemon=True).start()
if {watchdog_ms}:
    from vantorel_protocol.utils.watchdog import Watchdog

    def hang():
        threading.Event().wait()

    Watchdog(interval=timedelta(milliseconds={watchdog_ms}), function=hang).start()
if {task!r}:  # running, or waiting for its time-of-day window
    from vantorel_protocol.auto_annotation_task import AutoAnnotationTask
    concepts = [windowed_concept(5, 10)] if {task!r} == "waiting" else None
    item = request_item({video!r}, {pat!r}, task_id="standalone", concepts=concepts)
    AutoAnnotationTask(item.id, item.auto_annotation_request, runner=StubRunner(),
                       base_url={base_url!r}).start()

delay, how = {delay_ms} / 1000, {how!r}
"""

CRASH_SIGNS = ("Fatal Python error", "exception not rethrown", "terminate called",
               "Exception ignored", "Exception in thread")
HOSTS = 12
EXIT_BOUND = 8.0  # seconds from "exiting" to the end of the process


def random_case(rng, index):
    return {
        "runner_id": f"runner-{index}",
        "polls": rng.choice([1, 2, 3]),
        "how": rng.choice(["return", "sigterm", "exit"]),
        "delay_ms": rng.randrange(0, 600),
        "probes": rng.random() < 0.5,
        "watchdog_ms": rng.choice([0, 20, 60_000]),  # none, firing, waiting
        "task": rng.choice(["", "", "running", "waiting"]),
        "items": rng.choice([0, 10, 40]),
        "runner_task": rng.choice(["", "", "running", "waiting"]),
    }


def work(case, video, token):
    """The platform's queue for the case's runner: text items of every method
    type, and an auto-annotation item somewhere among them when asked."""
    methods = [resources_pb2.UNARY_UNARY, resources_pb2.UNARY_STREAMING,
               resources_pb2.STREAMING_STREAMING]
    entries = [builders.runner_item(f"item-{j}", methods[j % 3], texts=("a", "b"))
               for j in range(case["items"])]
    if case["runner_task"]:
        concepts = [windowed_concept(5, 10)] if case["runner_task"] == "waiting" else None
        entries.insert(len(entries) // 2, request_item(
            video, token, task_id="t" + case["runner_id"], concepts=concepts))
    return entries


def test_exit_at_a_random_moment_neither_hangs_nor_crashes(tmp_path, platform_server,
                                                           platform_client_kwargs,
                                                           platform_token):
    seed = int(os.environ.get("VANTOREL_EXIT_SEED", time.time_ns() % 2**32))
    rng = random.Random(seed)
    video = str(make_video(tmp_path / "short.mp4", [(160, 120)], duration=1.0, rate=5))
    cases = [random_case(rng, index) for index in range(HOSTS)]
    children = {}
    for index, case in enumerate(cases):
        platform_server.enqueue(case["runner_id"], *work(case, video, platform_token))
        code = HOST.format(video=video, **case, **platform_client_kwargs) + HOST_LEAVES
        children[index] = start_child(code)
    faults = faults_side_by_side(children, left_within(EXIT_BOUND, CRASH_SIGNS), 60)
    assert not faults, f"seed {seed} (VANTOREL_EXIT_SEED):\n" + "\n".join(
        f"{cases[index]}: {fault}" for index, fault in faults.items())


# The second Ctrl-C of a user who pressed it twice: the first one ended
# start() (or the host returned), and this one lands while the exit stops the
# runner. A plain exit hook registered before the package's own runs after
# them and lists the threads still alive but gRPC's own, which end with the
# calls that the runner's stop cancelled.
SECOND_INTERRUPT = """
import atexit, faulthandler, logging, os, signal, sys, threading
faulthandler.dump_traceback_later(30, exit=True)  # a hang shows its threads

def report_threads_left():
    def grpc_own(thread):
        target = getattr(thread, "_target", None)
        return (getattr(target, "__module__", None) or "").startswith("grpc")

    print("left", sorted(t.name for t in threading.enumerate()
                         if t is not threading.main_thread() and not grpc_own(t)), flush=True)

atexit.register(report_threads_left)

from runners import EchoRunner
from vantorel.utils.logging import logger


class InterruptAtStop(logging.Handler):
    def emit(self, record):
        if record.getMessage() == "Stopping runner...":
            os.kill(os.getpid(), signal.SIGINT)


logger.addHandler(InterruptAtStop())
runner = EchoRunner({runner_id!r}, "nodepool-1", "cluster-1", user_id="u",
                    base_url={base_url!r}, pat={pat!r}, num_parallel_polls={polls})
if {polls} == 1:
    print("serving", flush=True)  # the first Ctrl-C comes once the work call is open
    runner.start()
else:
    threading.Thread(target=runner.start, daemon=True).start()
    while len(getattr(getattr(runner, "pool", None), "_threads", ())) < {polls}:
        threading.Event().wait(0.01)
"""
SECOND_INTERRUPT_RUNS = 10


@pytest.mark.parametrize("polls", [1, 4], ids=["inline on the main thread", "pool on a daemon"])
def test_a_ctrl_c_during_the_exit_lets_every_step_finish(platform_server, platform_client_kwargs,
                                                         polls):
    children = {}
    for index in range(SECOND_INTERRUPT_RUNS):
        runner_id = f"runner-{index}"
        children[runner_id] = start_child(SECOND_INTERRUPT.format(
            runner_id=runner_id, polls=polls, **platform_client_kwargs))
    if polls == 1:
        for runner_id, child in children.items():
            assert child.stdout.readline().strip() == "serving"
            platform_server.wait_for(lambda: platform_server.requests(METHOD_WORK, runner_id))
            child.send_signal(signal.SIGINT)

    def judge(runner_id, child, out, err, ended):
        # Reported once the stage is done, as the interpreter reports an
        # interrupt at exit; the exit status stays the host's.
        reports = err.split("Exception ignored in: ")[1:]
        reported = [report.splitlines()[-1].strip() for report in reports]
        if (child.returncode, out.splitlines()[-1:], reported) != (
                0, ["left []"], ["KeyboardInterrupt:"]):
            return child.returncode, out, err[-3000:]
        return None

    faults = faults_side_by_side(children, judge, 60)
    assert not faults, "\n".join(f"{runner_id}: {fault}" for runner_id, fault in faults.items())


# An interrupt raised by one exit step (here an executor's shutdown) does not
# end the stage: the later steps still stop their threads, and the interrupt
# is reported once, after them.
INTERRUPTING_STEP = """
import atexit, faulthandler, threading
faulthandler.dump_traceback_later(30, exit=True)  # a hang shows its threads
from datetime import timedelta

atexit.register(lambda: print("alive", sorted(
    name for name, thread in watched.items() if thread.is_alive()), flush=True))

from vantorel_protocol.utils.thread_pool_executor_limited_deque import (
    ThreadPoolExecutorLimitedDeque)
from vantorel_protocol.utils.watchdog import Watchdog


class Interrupting(ThreadPoolExecutorLimitedDeque):
    def shutdown(self, *args, **kwargs):
        super().shutdown(*args, **kwargs)
        self._consumer_thread.join()
        raise KeyboardInterrupt


executors = [Interrupting(max_workers=1, max_queue_size=1),
             ThreadPoolExecutorLimitedDeque(max_workers=1, max_queue_size=1)]
watchdog = Watchdog(interval=timedelta(seconds=60), function=print)
watchdog.start()
watched = {"executor": executors[1]._consumer_thread, "watchdog": watchdog._thread}
"""


def test_an_interrupt_raised_by_one_exit_step_leaves_the_others_to_finish():
    result = run_child(INTERRUPTING_STEP, timeout=30)
    assert (result.returncode, result.stdout) == (0, "alive []\n"), result.stderr
    reports = result.stderr.split("Exception ignored in: ")[1:]
    assert [report.splitlines()[0] for report in reports] == [
        "'shutting down an executor at exit'"]
    assert reports[0].rstrip().endswith("KeyboardInterrupt:")
