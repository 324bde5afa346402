"""start, stop and force_stop; SIGTERM; the init-process mode."""
import logging
import os
import queue
import signal
import subprocess
import threading
import time

import psutil
import pytest

from childproc import (child_env, ending, faults_side_by_side, left_within, run_child,
                       signal_and_wait, start_child)
from runners import HOST_LEAVES, make_runner
from waiting import wait_until
from vantorel_grpc.grpc.api import resources_pb2
from vantorel_platform.builders import runner_item, work_response
from vantorel_platform.server import Exchange
from vantorel_protocol import base_runner
from vantorel_protocol.utils.health import HealthProbeRequestHandler

UNARY, STREAM = resources_pb2.UNARY_UNARY, resources_pb2.STREAMING_STREAMING


class FakeTask:
    def __init__(self, item_id, done=False, journal=None):
        self.item_id, self.done = item_id, done
        self.journal = [] if journal is None else journal

    def is_done(self):
        return self.done

    def stop(self, wait):
        self.journal.append(("stop", self.item_id, wait))


class TaskBeginningItsStop(FakeTask):
    """Offers the steps of its waiting stop that wait for nothing."""

    def _begin_stop(self):
        self.journal.append(("begin", self.item_id))


class FakeCall:
    def __init__(self):
        self.cancelled = 0

    def cancel(self):
        self.cancelled += 1


class FakePool:
    def __init__(self):
        self.shutdowns = []

    def shutdown(self, **kwargs):
        self.shutdowns.append(kwargs)


@pytest.fixture
def runner(platform_client_kwargs, cancellation_state):
    return make_runner(platform_client_kwargs)


@pytest.mark.parametrize(
    "operation, task_wait, pool_call, abort_pool_kept, line",
    [
        ("stop", True, {"wait": True}, False, "Stopping runner..."),
        ("force_stop", False, {"wait": False, "cancel_futures": True}, True,
         "Force stopping runner..."),
    ],
)
def test_stop_steps(runner, caplog, operation, task_wait, pool_call, abort_pool_kept, line):
    journal = []
    tasks = {"1": FakeTask("task-1", journal=journal),
             "2": TaskBeginningItsStop("task-2", journal=journal)}
    runner.auto_annotation_tasks.update(tasks)
    call = FakeCall()
    runner._register_stream(call)
    runner.pool = FakePool()
    abort_pool = base_runner._get_abort_executor()
    HealthProbeRequestHandler.is_alive = True
    with caplog.at_level(logging.INFO, logger="vantorel"):
        getattr(runner, operation)()
    assert runner.is_stop is True and HealthProbeRequestHandler.is_alive is False
    # A waiting stop begins the stop of every task that offers it before it
    # waits for any task.
    begun = [("begin", "task-2")] if task_wait else []
    assert journal == begun + [("stop", "task-1", task_wait), ("stop", "task-2", task_wait)]
    assert call.cancelled == 1 and runner._active_streams == {call}  # owners unregister
    assert runner.pool.shutdowns == [pool_call]
    assert (base_runner._abort_executor is abort_pool) is abort_pool_kept
    assert ("INFO", line) in [(r.levelname, r.getMessage()) for r in caplog.records]
    getattr(runner, operation)()  # a second time completes as well


def test_stop_without_pool_and_with_closed_output(runner, capsys):
    import io

    closed = io.StringIO()
    closed.close()
    handler = logging.StreamHandler(closed)
    logger = logging.getLogger("vantorel")
    logger.addHandler(handler)
    try:
        runner.stop()  # no pool: that step is skipped
    finally:
        logger.removeHandler(handler)
    assert runner.is_stop and "Logging error" not in capsys.readouterr().err
    assert logging.raiseExceptions is True
    with base_runner._suppress_logging_io_error():
        assert logging.raiseExceptions is False
    assert logging.raiseExceptions is True


@pytest.mark.parametrize(
    "tasks, expected",
    [
        ([], ""),
        ([("task-1", True)], ""),
        ([("task-1", False), ("task-2", True), ("task-3", False), ("task-4", False)],
         "task runner item ids: task-1, task-3, task-4"),
    ],
)
def test_task_runner_item_ids(runner, tasks, expected):
    for i, (item_id, done) in enumerate(tasks):
        runner.auto_annotation_tasks[str(i)] = FakeTask(item_id, done)
    assert runner._task_runner_item_ids() == expected


IDLE_RUNNER = """
import os, sys, threading, time
sys.path.insert(0, {tests!r})
from runners import IdleRunner

runner = IdleRunner("runner-1", "nodepool-1", "cluster-1", user_id="u",
                    base_url={base_url!r}, pat={pat!r})
{before_start}
runner.start()
for t in threading.enumerate():
    if t is not threading.current_thread() and not t.daemon:
        t.join(30)
print("threads", sorted(t.name for t in threading.enumerate()
                        if t is not threading.current_thread()), flush=True)
"""


def idle_runner(platform_client_kwargs, before_start="", **env):
    code = IDLE_RUNNER.format(tests=os.path.dirname(__file__), before_start=before_start,
                              **platform_client_kwargs)
    return start_child(code, env=child_env(**env))


def test_sigterm_stops_a_started_runner(platform_server, platform_client_kwargs):
    with ending(idle_runner(platform_client_kwargs)) as child:
        assert child.stdout.readline().strip() == "serving"
        platform_server.wait_for(lambda: platform_server.control_calls("runner-1"))
        out, err = signal_and_wait(child, signal.SIGTERM, 60)
    assert child.returncode == 0, err
    assert out.strip() == "threads []"
    assert "Control connection thread started" in err
    # The signal's stop and the exit hook's are one stop: one line.
    assert err.count("Stopping runner...") == 1, err


# A host with a SIGTERM handler of its own, made before its two runners:
# one serves on a thread of its own, the other on the main thread.
TWO_RUNNERS = """
import signal, sys, threading
sys.path.insert(0, {tests!r})
from runners import IdleRunner

heard = []
signal.signal(signal.SIGTERM, lambda signum, frame: heard.append(signum))
first, second = (IdleRunner(runner_id, "nodepool-1", "cluster-1", user_id="u",
                            base_url={base_url!r}, pat={pat!r})
                 for runner_id in ("runner-1", "runner-2"))
thread = threading.Thread(target=first.start)
thread.start()
second.start()
thread.join(30)
print("stopped", first.is_stop, second.is_stop, not thread.is_alive(), "heard", heard, flush=True)
"""


def test_sigterm_reaches_every_runner_and_the_hosts_handler(platform_server,
                                                            platform_client_kwargs):
    code = TWO_RUNNERS.format(tests=os.path.dirname(__file__), **platform_client_kwargs)
    with ending(start_child(code)) as child:
        serving = ""
        for line in iter(child.stdout.readline, ""):
            serving += line  # the two runners' lines may interleave
            if serving.count("serving") == 2:
                break
        assert serving.count("serving") == 2, serving
        out, err = signal_and_wait(child, signal.SIGTERM, 60)
    assert child.returncode == 0, err
    assert out.strip() == f"stopped True True True heard [{int(signal.SIGTERM)}]", err


# A host that restarts its runner: `earlier` runners were made, started and
# stopped before the one that serves on the main thread when SIGTERM comes.
# Once that one has stopped, the host sends itself SIGTERM again.
RESTARTED = """
import os, signal, sys, threading
sys.path.insert(0, {tests!r})
from runners import IdleRunner

heard = []
signal.signal(signal.SIGTERM, {disposition})

def make(runner_id):
    return IdleRunner(runner_id, "nodepool-1", "cluster-1", user_id="u", base_url={base_url!r},
                      pat={pat!r})

for n in range({earlier}):
    earlier = make(f"earlier-{{n}}")
    threading.Thread(target=earlier.stop).start()
    earlier.start()

serving = threading.Event()

class Live(IdleRunner):
    def _long_poll_loop(self):
        serving.set()
        super()._long_poll_loop()

def terminate():
    serving.wait(30)
    os.kill(os.getpid(), signal.SIGTERM)

runner = Live("runner-live", "nodepool-1", "cluster-1", user_id="u", base_url={base_url!r},
              pat={pat!r})
threading.Thread(target=terminate).start()
runner.start()
print("stopped", runner.is_stop, "heard", len(heard), flush=True)
for thread in threading.enumerate():  # the stop's own thread ends after start() returned
    if thread is not threading.current_thread() and not thread.daemon:
        thread.join(30)
os.kill(os.getpid(), signal.SIGTERM)
print("after", "heard", len(heard), flush=True)
"""


@pytest.mark.parametrize("earlier", [1, 3, 600])
@pytest.mark.parametrize("disposition, status, lines", [
    ("signal.SIG_DFL", -signal.SIGTERM, ["stopped True heard 0"]),
    ("lambda signum, frame: heard.append(signum)", 0,
     ["stopped True heard 1", "after heard 2"]),
], ids=["default", "host-handler"])
def test_sigterm_stops_a_restarted_runner_gracefully(platform_server, platform_client_kwargs,
                                                     earlier, disposition, status, lines):
    code = RESTARTED.format(tests=os.path.dirname(__file__), earlier=earlier,
                            disposition=disposition, **platform_client_kwargs)
    env = child_env(VANTOREL_CONTROL_CHANNEL_ENABLE="0")
    with ending(start_child(code, env=env)) as child:
        out, err = child.communicate(timeout=120)
    assert child.returncode == status, err[-3000:]
    assert [line for line in out.splitlines() if line != "serving"] == lines


def test_control_connection_can_be_disabled(platform_server, platform_client_kwargs):
    child = idle_runner(platform_client_kwargs, before_start="runner.stop()",
                        VANTOREL_CONTROL_CHANNEL_ENABLE="0")
    out, err = child.communicate(timeout=60)
    assert child.returncode == 0, err
    assert "Control connection thread disabled by VANTOREL_CONTROL_CHANNEL_ENABLE" in err
    assert "process cleanup not enabled" in err
    assert not platform_server.control_calls("runner-1")


# A host that serves with its control connection, one item in its model when
# SIGTERM comes and its other poll threads waiting for work.
SERVING_HOST = """
import sys, threading
sys.path.insert(0, {tests!r})
from runners import EchoRunner

class Slow(EchoRunner):
    def runner_item_predict(self, request):
        print("predicting", flush=True)
        threading.Event().wait(0.5)
        return super().runner_item_predict(request)

    def runner_item_stream(self, request_iterator):
        # Reads every request before it answers: it reads on after the stop.
        yield from [self.runner_item_predict(request) for request in request_iterator]

runner = Slow("runner-1", "nodepool-1", "cluster-1", user_id="u", base_url={base_url!r},
              pat={pat!r}, num_parallel_polls={polls})
runner.start()
"""


# The calls that a stop cancels end with CANCELLED: that is the stop's own
# doing, neither an error to alert on nor a reason to connect again.
@pytest.mark.parametrize("polls, method", [(1, UNARY), (3, UNARY), (1, STREAM)])
def test_an_orderly_stop_logs_no_error_and_opens_no_channel(platform_server,
                                                            platform_client_kwargs, polls, method):
    platform_server.enqueue("runner-1", Exchange(responses=[
        work_response(runner_item("slow-1", method, ["first"])),
        work_response(runner_item("slow-1", method, ["second"]))]))
    code = SERVING_HOST.format(tests=os.path.dirname(__file__), polls=polls,
                               **platform_client_kwargs)
    with ending(start_child(code)) as child:
        assert child.stdout.readline().strip() == "predicting"
        platform_server.wait_for(lambda: platform_server.control_calls("runner-1")
                                 and len(platform_server.calls_of("runner-1")) >= polls, 30)
        out, err = signal_and_wait(child, signal.SIGTERM, 60)
    assert child.returncode == 0, err
    lines = err.splitlines()
    # The first stop is SIGTERM's; the exit hook's follows.
    stopping = next(i for i, line in enumerate(lines) if line.endswith(" Stopping runner..."))
    after = "\n".join(lines[stopping + 1:])
    for sign in (" WARNING ", " ERROR ", "Traceback", "Successfully created new gRPC channel"):
        assert sign not in after, after
    assert "Control connection stopped" in after


INIT_PROCESS_SETUP = """
import subprocess, psutil
sleeper = subprocess.Popen(["sleep", "300"])
nested = subprocess.Popen(["sh", "-c", "sleep 300 & echo $!; wait"], stdout=subprocess.PIPE, text=True)
grandchild = int(nested.stdout.readline())
print("pids", sleeper.pid, nested.pid, grandchild, flush=True)
"""


def test_init_process_mode_kills_descendants_on_sigterm(platform_server, platform_client_kwargs):
    with ending(idle_runner(platform_client_kwargs, before_start=INIT_PROCESS_SETUP,
                            VANTOREL_ENABLE_PROCESS_CLEANUP="true")) as child:
        pids = [int(p) for p in child.stdout.readline().split()[1:]]
        assert child.stdout.readline().strip() == "serving"
        assert all(psutil.pid_exists(p) for p in pids)
        out, err = signal_and_wait(child, signal.SIGTERM, 60)
    assert child.returncode == 0, err
    assert "Set to SIGTERM when parent dies." in err
    assert "Created process group." in err or "Already process group leader." in err

    def gone(pid):
        try:
            return psutil.Process(pid).status() == psutil.STATUS_ZOMBIE
        except psutil.NoSuchProcess:
            return True

    wait_until(lambda: all(gone(p) for p in pids))


CLEANUP_ON = """
import os, signal, subprocess, threading, time, psutil
from vantorel_protocol import base_runner
class InitProcess(base_runner.BaseRunner):  # a runner's method takes a runner
    runner_item_predict = runner_item_generate = runner_item_stream = None
    get_runner_item_output_for_status = None
InitProcess("runner-1", "nodepool-1", "cluster-1", user_id="user-1", check_runner_exists=False,
            pat="pat")._run_init_process()
"""

# A child forked by code that never waits for it is reaped.
ORPHAN_REAPED = """
orphan = os.fork()
if orphan == 0:
    os._exit(0)
deadline = time.monotonic() + 20
while psutil.pid_exists(orphan) and time.monotonic() < deadline:
    time.sleep(0.01)
print("orphan reaped", not psutil.pid_exists(orphan), flush=True)
"""

REAPING = CLEANUP_ON + """# PRELUDE

def zombie(pid):
    while psutil.Process(pid).status() != psutil.STATUS_ZOMBIE:
        time.sleep(0.005)

failing = subprocess.Popen(["sh", "-c", "exit 3"])
zombie(failing.pid)
for _ in range(100):  # let the SIGCHLD handler run
    time.sleep(0.001)
print("popen", failing.wait(), flush=True)
""" + ORPHAN_REAPED


# A dead weak proxy raises on any use; the handler must not touch it. The
# child of a Popen subclass is still left to its owner.
AMID_DEAD_PROXIES = """
import weakref
class Thing: pass
dead = weakref.proxy(Thing())
class OwnPopen(subprocess.Popen): pass
"""


@pytest.mark.parametrize("prelude,popen", [("", "subprocess.Popen"),
                                           (AMID_DEAD_PROXIES, "OwnPopen")],
                         ids=["plain", "amid-dead-proxies"])
def test_reaping_leaves_children_that_python_waits_for(prelude, popen):
    script = REAPING.replace("# PRELUDE\n", prelude).replace("subprocess.Popen(", popen + "(")
    child = start_child(script, env=child_env(VANTOREL_ENABLE_PROCESS_CLEANUP="yes"))
    out, err = child.communicate(timeout=60)
    assert child.returncode == 0, err
    assert out.split("\n")[:2] == ["popen 3", "orphan reaped True"]


# A child that ends while its Popen is still being made, before the Popen
# has stored its pid: the handler that runs then cannot tell it from an
# orphan, so it reaps nothing; the next SIGCHLD reaps the orphan.
FORKING_POPEN = CLEANUP_ON + """
def ended(pid):
    try:
        return psutil.Process(pid).status() == psutil.STATUS_ZOMBIE
    except psutil.NoSuchProcess:
        return True

class Forking(subprocess.Popen):
    def _execute_child(self, *args):
        pid = os.fork()
        if pid == 0:  # as Popen's child: the command replaces Python
            os.execv("/bin/sh", ["sh", "-c", "exit 3"])
        while not ended(pid):
            time.sleep(0.005)
        for _ in range(100):  # let the SIGCHLD handler run
            time.sleep(0.001)
        self.pid = pid

print("popen", Forking(["unused"]).wait(), flush=True)
""" + ORPHAN_REAPED


def test_a_child_that_ends_while_its_popen_is_made_is_left_to_it():
    child = start_child(FORKING_POPEN, env=child_env(VANTOREL_ENABLE_PROCESS_CLEANUP="yes"))
    out, err = child.communicate(timeout=60)
    assert child.returncode == 0, err
    assert out.split("\n")[:2] == ["popen 3", "orphan reaped True"]


# A Popen whose construction failed before it forked (a bad env value) has
# no pid and never collects a child; kept alive by the failed future that
# holds its error, it holds up no reaping of the host's other children.
FAILED_POPEN_KEPT = CLEANUP_ON + """
import concurrent.futures
with concurrent.futures.ThreadPoolExecutor(1) as pool:
    failed = pool.submit(subprocess.run, ["/bin/true"], env={"A": 1})
    concurrent.futures.wait([failed])
print("failed", type(failed.exception()).__name__, flush=True)
spawned = [os.posix_spawn("/bin/true", ["true"], os.environ) for _ in range(5)]
deadline = time.monotonic() + 10
while any(psutil.pid_exists(pid) for pid in spawned) and time.monotonic() < deadline:
    time.sleep(0.01)
print("left", sum(psutil.pid_exists(pid) for pid in spawned), flush=True)
"""


def test_a_popen_that_failed_to_start_holds_up_no_reaping():
    child = start_child(FAILED_POPEN_KEPT, env=child_env(VANTOREL_ENABLE_PROCESS_CLEANUP="yes"))
    out, err = child.communicate(timeout=60)
    assert child.returncode == 0, err
    assert out.splitlines() == ["failed TypeError", "left 0"]


# A host serving with 2 poll threads while 8 threads of its own start and
# wait for 500 children; as the churn ends it sends itself SIGTERM.
CHURNING_HOST = """
import os, signal, subprocess, sys, threading, time
sys.path.insert(0, {tests!r})
from runners import EchoRunner

left = [500]
lock = threading.Lock()

def churn(n):
    while True:
        with lock:
            if not left[0]:
                return
            left[0] -= 1
            last = not left[0]
        if n % 2:
            subprocess.run(["/bin/true"])
        else:
            subprocess.Popen(["/bin/true"]).wait()
        if last:
            print("churned", time.monotonic(), flush=True)
            os.kill(os.getpid(), signal.SIGTERM)

class Churning(EchoRunner):
    def _long_poll_loop(self):
        for n in range(8):
            threading.Thread(target=churn, args=(n,), daemon=True).start()
        super()._long_poll_loop()

runner = Churning("runner-1", "nodepool-1", "cluster-1", user_id="u", base_url={base_url!r},
                  pat={pat!r}, num_parallel_polls=2)
runner.start()
print("returned", time.monotonic(), flush=True)
"""


def stopped_after_churn(key, child, out, err, ended):
    times = dict(line.split() for line in out.splitlines())
    if child.returncode != 0 or "Stopping runner..." not in err or "returned" not in times:
        return child.returncode, out, err[-2000:]
    if float(times["returned"]) - float(times["churned"]) > 15:
        return "slow", out
    return None


# The clean-up's SIGCHLD handler runs between any two bytecodes, inside its
# own passes too: a SIGTERM must land however many children end meanwhile.
# A loss showed in about 1 run of 7: 30 rounds, 3 hosts side by side.
def test_sigterm_lands_while_the_host_churns_children(platform_server, platform_client_kwargs):
    code = CHURNING_HOST.format(tests=os.path.dirname(__file__), **platform_client_kwargs)
    env = child_env(VANTOREL_ENABLE_PROCESS_CLEANUP="true")
    for round_ in range(10):
        children = {n: start_child(code, env=env) for n in range(3)}
        faults = faults_side_by_side(children, stopped_after_churn, timeout=60)
        assert not faults, f"round {round_}: {faults}"


# The handlers import nothing when a signal comes: an import inside a
# handler that lands in the main thread's own import corrupts the import
# system's module locks. gc stands for a module the host has not imported.
AUDITING_IMPORTS = """
import sys
imported = []
sys.addaudithook(lambda event, args: event == "import" and imported.append(args[0]))
sys.modules.pop("gc", None)
"""


def test_the_handlers_import_nothing_when_a_signal_comes():
    script = (REAPING.replace("# PRELUDE\n", AUDITING_IMPORTS)
              + "print('imported', sorted(set(imported) & {'gc', 'psutil', 'subprocess'}))")
    child = start_child(script, env=child_env(VANTOREL_ENABLE_PROCESS_CLEANUP="yes"))
    out, err = child.communicate(timeout=60)
    assert child.returncode == 0, err
    assert out.split("\n")[:3] == ["popen 3", "orphan reaped True", "imported []"]


# A stop at any moment of start-up: SIGTERM `delay` after start() is called
# on the main thread, or the host leaving `delay` after it started the runner
# on a daemon thread. Either way the process exits 0 at once and cleanly.
STARTUP = """
import faulthandler, os, signal, sys, threading, time
faulthandler.dump_traceback_later(15, exit=True)  # a hang shows its threads
sys.path.insert(0, {tests!r})
from runners import EchoRunner

runner = EchoRunner("runner-1", "nodepool-1", "cluster-1", user_id="u", base_url={base_url!r},
                    pat={pat!r}, num_parallel_polls={polls})
delay = {delay_ms} / 1000
how = "sigterm" if {sigterm} else "return"
"""


@pytest.mark.parametrize("how", ["sigterm", "host leaves"])
def test_stop_at_any_moment_of_start_up(platform_server, platform_client_kwargs, how):
    children = {}
    for polls in (1, 2, 3):
        for delay_ms in (0, 2, 5, 10):
            code = STARTUP.format(tests=os.path.dirname(__file__), polls=polls,
                                  delay_ms=delay_ms, sigterm=how == "sigterm",
                                  **platform_client_kwargs) + HOST_LEAVES
            children[polls, delay_ms] = start_child(code)
    faults = faults_side_by_side(children, left_within(
        2.5, ("Fatal Python error", "Exception in thread", "Exception ignored")))
    assert not faults, "\n".join(f"{case}: {fault}" for case, fault in faults.items())


# Serves large outputs on the main thread, as a model-serving program does,
# and prints the minor page faults per item of the measured items (each
# measured span runs from one predict to the next: post, next call, read).
LARGE_OUTPUTS = """
import resource, sys, threading
sys.path.insert(0, {tests!r})
from runners import EchoRunner
from vantorel_grpc.grpc.api import service_pb2

PAYLOAD = b"x" * (1 << 20)
WARM, MEASURED = {warm}, {measured}
faults = []

class LargeOutputs(EchoRunner):
    served = 0

    def runner_item_predict(self, request):
        self.served += 1
        if self.served in (WARM + 1, WARM + MEASURED + 1):
            faults.append(resource.getrusage(resource.RUSAGE_SELF).ru_minflt)
        if self.served == WARM + MEASURED + 1:
            threading.Thread(target=self.stop).start()
        out = service_pb2.RunnerItemOutput()
        out.multi_output_response.outputs.add().data.image.base64 = PAYLOAD
        return out

runner = LargeOutputs("runner-1", "nodepool-1", "cluster-1", user_id="u", base_url={base_url!r},
                      pat={pat!r}, num_parallel_polls=1)
runner.start()
print("faults per item", (faults[1] - faults[0]) / MEASURED, flush=True)
"""


# A fresh 1 MiB buffer costs 256 page faults, and an item allocates at least
# two (the model's output and the post that copies it): a heap that goes back
# to the kernel between items is far above the bound, a warm one far below.
WARM_HEAP_FAULTS = 100


@pytest.mark.parametrize("env, warm", [
    ({}, True),
    ({"MALLOC_ARENA_MAX": "2"}, True),  # not a threshold: the heap is still kept warm
    ({"MALLOC_MMAP_THRESHOLD_": "131072"}, False),
    ({"MALLOC_TRIM_THRESHOLD_": "131072"}, False),
    ({"GLIBC_TUNABLES": "glibc.malloc.tcache_count=7:glibc.malloc.trim_threshold=131072"}, False),
])
def test_large_outputs_on_a_warm_heap_unless_the_user_set_the_thresholds(
        platform_server, platform_client_kwargs, env, warm):
    warm_items, measured = 5, 20
    for i in range(warm_items + measured + 1):
        platform_server.enqueue("runner-1", runner_item(f"large-{i}"))
    code = LARGE_OUTPUTS.format(tests=os.path.dirname(__file__), warm=warm_items,
                                measured=measured, **platform_client_kwargs)
    child_environment = child_env(VANTOREL_CONTROL_CHANNEL_ENABLE="false", **env)
    with ending(start_child(code, env=child_environment)) as child:
        out, err = child.communicate(timeout=120)
    assert child.returncode == 0, err
    (per_item,) = [float(line.split()[-1]) for line in out.splitlines()
                   if line.startswith("faults per item")]
    if warm:
        assert per_item < WARM_HEAP_FAULTS, per_item
    else:
        assert per_item > 2 * WARM_HEAP_FAULTS, per_item


BURST = """
import sys
sys.path.insert(0, {tests!r})
from runners import EchoRunner
from vantorel_grpc.grpc.api import service_pb2

SIZES = {sizes!r}

class Burst(EchoRunner):
    def runner_item_predict(self, request):
        out = service_pb2.RunnerItemOutput()
        size = SIZES[int(request.id.rsplit("-", 1)[1])]
        out.multi_output_response.outputs.add().data.image.base64 = b"x" * size
        return out

Burst("runner-1", "nodepool-1", "cluster-1", user_id="u", base_url={base_url!r}, pat={pat!r},
      num_parallel_polls=4).start()
"""


def test_a_burst_of_large_outputs_is_given_back_once_the_runner_is_idle(
        platform_server, platform_client_kwargs):
    # A few small items first, so that the idle RSS is that of a runner that
    # has served work; then outputs that the warm heap keeps (below its
    # 32 MiB mmap threshold) on four poll threads: their buffers end up free
    # in many arenas.
    warm_up = 4
    sizes = [1024] * warm_up + [(12 + (7 * i) % 19) << 20 for i in range(16)]

    def drop_outputs(record):
        # The platform keeps every request: only the posts' count matters here.
        if hasattr(record, "request") and hasattr(record.request, "runner_item_outputs"):
            record.request.ClearField("runner_item_outputs")

    def serve(first, end):
        for i in range(first, end):
            platform_server.enqueue("runner-1", runner_item(f"item-{i}"))
        platform_server.wait_for(lambda: len(platform_server.posts("runner-1")) >= end, timeout=300)

    platform_server.listener = drop_outputs
    code = BURST.format(tests=os.path.dirname(__file__), sizes=sizes, **platform_client_kwargs)
    with ending(start_child(code, env=child_env(VANTOREL_CONTROL_CHANNEL_ENABLE="false"))) as child:
        process = psutil.Process(child.pid)
        serve(0, warm_up)
        idle_rss = process.memory_info().rss
        serve(warm_up, len(sizes))
        kept = []

        def given_back():
            kept.append((process.memory_info().rss - idle_rss) >> 20)
            # A release leaves 2 MiB resident at each of some 40 arenas' tops.
            return kept[-1] < 128

        try:
            wait_until(given_back, timeout=60, interval=0.5)
        finally:
            print(f"idle {idle_rss >> 20} MiB; kept above it after the burst: {kept[0]} MiB at "
                  f"first, {kept[-1]} MiB last")


# A host beside a runner that has served large outputs and released its heap
# once idle: before start, the host thread's allocations cost what glibc's own
# settings make them cost; after each release (the runner's RSS back within
# 128 MiB of its idle level), the same loop again, and the process's address
# space.
# Each spell is driven from the test's stdin lines, each answer one line.
SPELLS = """
import ctypes, resource, sys, tempfile, threading, time
sys.path.insert(0, {tests!r})
import psutil
from runners import EchoRunner
from vantorel_grpc.grpc.api import service_pb2
from vantorel_protocol import base_runner

base_runner._READ_WAIT_SECONDS = 0.2
base_runner._HEAP_QUIET_SECONDS = 0.3
process = psutil.Process()
libc = ctypes.CDLL(None)
libc.fopen.restype = ctypes.c_void_p
libc.fopen.argtypes = (ctypes.c_char_p, ctypes.c_char_p)
libc.malloc_info.argtypes = (ctypes.c_int, ctypes.c_void_p)
libc.fclose.argtypes = (ctypes.c_void_p,)

def arenas():
    # glibc's report of its heaps has one <heap> element per arena.
    with tempfile.NamedTemporaryFile() as report:
        stream = libc.fopen(report.name.encode(), b"w")
        libc.malloc_info(0, stream)
        libc.fclose(stream)
        return report.read().count(b"<heap nr=")

def host_allocations(size, times=50):
    # Minor faults per object and milliseconds for the loop, on a thread of its own.
    result = []
    def run():
        faults = resource.getrusage(resource.RUSAGE_THREAD).ru_minflt
        began = time.perf_counter()
        for _ in range(times):
            data = b"x" * size
            del data
        result.append(((resource.getrusage(resource.RUSAGE_THREAD).ru_minflt - faults) / times,
                       (time.perf_counter() - began) * 1000))
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    return result[0]

def host_row(tag):
    # Each size twice, the first as a warm-up of its own.
    row = [host_allocations(size) for size in (1 << 20, 1 << 20, 6 << 20, 6 << 20)]
    print(tag, row[1][0], row[1][1], row[3][0], row[3][1], process.memory_info().vms >> 20,
          arenas(), flush=True)

class LargeOutputs(EchoRunner):
    def runner_item_predict(self, request):
        out = service_pb2.RunnerItemOutput()
        size = 1024 if request.id.startswith("small") else 24 << 20
        out.multi_output_response.outputs.add().data.image.base64 = b"x" * size
        return out

host_row("before")
runner = LargeOutputs("runner-1", "nodepool-1", "cluster-1", user_id="u", base_url={base_url!r},
                      pat={pat!r}, num_parallel_polls=2)
threading.Thread(target=runner.start, daemon=True).start()
idle_rss = None
for line in sys.stdin:
    if line.strip() == "idle":
        idle_rss = process.memory_info().rss
        print("idle", flush=True)
        continue
    deadline = time.monotonic() + 30
    # Not lower: now and then one arena's top (up to about 72 MiB) stays
    # until the next release, beside the 2 MiB a release leaves at each top.
    while process.memory_info().rss - idle_rss > (128 << 20):
        if time.monotonic() > deadline:
            sys.exit("the heap was not given back: kept %d MiB" % ((process.memory_info().rss - idle_rss) >> 20))
        threading.Event().wait(0.05)
    host_row("released")
runner.stop()
"""


@pytest.fixture
def spells(platform_server, platform_client_kwargs):
    """Runs the SPELLS child; yields spell(n), which serves n items of 24 MiB
    and returns the child's row once the runner has released its heap."""
    code = SPELLS.format(tests=os.path.dirname(__file__), **platform_client_kwargs)
    env = child_env(VANTOREL_CONTROL_CHANNEL_ENABLE="false")
    with ending(start_child(code, env=env, stdin=subprocess.PIPE)) as child:
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(line) for line in child.stdout],
                         daemon=True).start()
        served = 0

        def answer(command):
            child.stdin.write(command + "\n")
            child.stdin.flush()
            try:
                return lines.get(timeout=45).split()
            except queue.Empty:
                child.kill()
                raise AssertionError(child.communicate()[1][-3000:]) from None

        def serve(prefix, n):
            nonlocal served
            for i in range(n):
                platform_server.enqueue("runner-1", runner_item(f"{prefix}-{served + i}"))
            served += n
            platform_server.wait_for(lambda: len(platform_server.posts("runner-1")) >= served,
                                     timeout=60)

        def spell(n):
            serve("large", n)
            return answer("spell")

        before = lines.get(timeout=40).split()
        serve("small", 2)
        answer("idle")
        yield before, spell
        child.stdin.close()
        child.wait(20)


def host_costs(row):
    return {"1 MB faults": float(row[1]), "1 MB ms": float(row[2]),
            "6 MB faults": float(row[3]), "6 MB ms": float(row[4])}


def test_host_threads_allocate_at_glibcs_cost_beside_an_idle_runner(spells):
    # Once the heap of an idle runner is released, a 6 MB object that each
    # free gave back would cost 1,536 faults; glibc's own thresholds serve the
    # loop from its heap, as the runner's must.
    before, spell = spells
    spell(4)
    after = spell(4)
    costs, bare = host_costs(after), host_costs(before)
    assert costs["1 MB faults"] < 16 and costs["6 MB faults"] < 100, (costs, bare)
    # Time as well, with room for a shared machine.
    for size in ("1 MB ms", "6 MB ms"):
        assert costs[size] < 3 * bare[size] + 20, (costs, bare)


def test_releases_leave_the_address_space_as_they_found_it(spells):
    _, spell = spells
    spell(3)
    rows = [spell(3) for _ in range(10)]
    arenas = [int(row[6]) - int(rows[0][6]) for row in rows]
    # A release that made an arena would make one at every spell. glibc makes
    # one of its own when threads reach a new high at once: now and then,
    # once or twice a run.
    assert arenas[-1] <= 2, arenas
    # Each such arena adds 64 MiB of address space and its thread's 8 MiB
    # stack; past those, nothing that releases leave may pile up (a thread's
    # stack at each would add 56 MiB over these spells). The least of three
    # spells: an arena's extra heap that a live block holds at the moment of
    # a spell's release stays until the next one. Room for a few stacks of
    # new highs of threads without a new arena.
    sizes = [int(row[5]) - (64 + 8) * arena for row, arena in zip(rows, arenas)]
    assert min(sizes[-3:]) - min(sizes[:3]) < 4 * 8, (sizes, arenas)


# A host whose main thread leaves a 16 MiB buffer free at its heap's top
# beside a runner that released its heap once idle, then starts a
# `threading.Timer` that ends after the poll thread has seen it. Without the
# runner nothing takes those pages; a release made for the host's thread
# would, and the host's next buffer would fault them in again. It reports the
# free top once the poll thread has looked twice more (EXTRA_LOGS logs each
# of its steps without work).
HOST_THREAD_ENDS = """
import ctypes, faulthandler, logging, sys, threading
faulthandler.dump_traceback_later(45, exit=True)  # a hang shows its threads
sys.path.insert(0, {tests!r})
from runners import EchoRunner
from waiting import wait_until
from vantorel_protocol import base_runner

base_runner._READ_WAIT_SECONDS = 0.2
base_runner._HEAP_QUIET_SECONDS = 0.3
base_runner.EXTRA_LOGS = True


class MallInfo(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


mallinfo2 = ctypes.CDLL(None).mallinfo2
mallinfo2.restype = MallInfo


def free_top_mib():
    # keepcost: the free top of the main heap, where the main thread's buffers go.
    return mallinfo2().keepcost >> 20


def leave_a_buffer():
    data = b"x" * (16 << 20)  # below the runner's mmap threshold: from the heap
    del data


class Steps(logging.Handler):
    count = 0

    def emit(self, record):
        if record.msg.startswith("Timed out getting message"):
            Steps.count += 1


serving, host_ready = threading.Event(), threading.Event()


class Waiting(EchoRunner):
    def runner_item_predict(self, request):
        serving.set()
        host_ready.wait(30)
        return super().runner_item_predict(request)


base_runner.logger.setLevel(logging.DEBUG)
base_runner.logger.addHandler(Steps())
runner = Waiting("runner-1", "nodepool-1", "cluster-1", user_id="u", base_url={base_url!r},
                 pat={pat!r}, num_parallel_polls=1)
threading.Thread(target=runner.start, daemon=True).start()
serving.wait(30)  # start() has set the heap's thresholds
leave_a_buffer()
host_ready.set()
wait_until(lambda: free_top_mib() < 8, timeout=30, interval=0.02)  # the release once idle
leave_a_buffer()
print("left", free_top_mib(), flush=True)


def two_more_looks():
    steps = Steps.count
    wait_until(lambda: Steps.count >= steps + 2, timeout=30, interval=0.02)


timer = threading.Timer(60, lambda: None)
timer.start()
two_more_looks()  # the poll thread has seen the timer's thread
timer.cancel()
timer.join()
two_more_looks()
print("kept", free_top_mib(), flush=True)
runner.stop()
"""


def test_a_host_thread_that_ends_beside_an_idle_runner_keeps_the_hosts_pages(
        platform_server, platform_client_kwargs):
    platform_server.enqueue("runner-1", runner_item("item-0"))
    code = HOST_THREAD_ENDS.format(tests=os.path.dirname(__file__), **platform_client_kwargs)
    result = run_child(code, timeout=60, env=child_env(VANTOREL_CONTROL_CHANNEL_ENABLE="false"))
    assert result.returncode == 0, result.stderr[-3000:]
    left, kept = (int(line.split()[1]) for line in result.stdout.splitlines())
    assert left >= 16 and kept >= 16, result.stdout


# Counts the releases from outside the runner: an LD_PRELOAD library whose
# malloc_trim appends the time (CLOCK_MONOTONIC, time.monotonic()'s clock) to
# the file that TRIM_LOG names, then does glibc's trim.
TRIM_LOG_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

int malloc_trim(size_t pad) {
    int (*trim)(size_t) = (int (*)(size_t))dlsym(RTLD_NEXT, "malloc_trim");
    const char *path = getenv("TRIM_LOG");
    if (path != NULL) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        char line[64];
        int length = snprintf(line, sizeof line, "%ld.%09ld\n", (long)now.tv_sec, now.tv_nsec);
        int fd = open(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
        if (fd >= 0) {
            if (write(fd, line, length) != length) abort();
            close(fd);
        }
    }
    return trim(pad);
}
"""


@pytest.fixture
def trim_log(tmp_path):
    """Environment overrides that log each malloc_trim of a child, and a
    function that returns the times logged so far."""
    source, library, log = (tmp_path / name for name in ("trim_log.c", "trim_log.so", "trims"))
    source.write_text(TRIM_LOG_SHIM)
    subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", str(library), str(source), "-ldl"],
                   check=True)
    return ({"LD_PRELOAD": str(library), "TRIM_LOG": str(log)},
            lambda: [float(line) for line in log.read_text().split()] if log.exists() else [])


IDLE_POLLS = """
import sys, threading
sys.path.insert(0, {tests!r})
from runners import EchoRunner
from vantorel_protocol import base_runner

base_runner._READ_WAIT_SECONDS = {read_step!r}
runner = EchoRunner("runner-1", "nodepool-1", "cluster-1", user_id="u", base_url={base_url!r},
                    pat={pat!r}, num_parallel_polls=2)
threading.Thread(target=runner.start, daemon=True).start()
sys.stdin.read()
runner.stop()
"""


# A real platform ends a long poll that no item reached after a while. The
# release comes once, the quiet time after the last item, whether the idle
# polls end after each of the poll threads' read steps (each idle call's
# threads then live through a look at the heap) or within one (no step ends
# with the read still waiting); the threads of calls that carried no item
# are no reason to release again.
@pytest.mark.parametrize("read_step, poll_end", [(1.0, 1.5), (3.0, 1.0)],
                         ids=["polls end after each read step", "polls end within a read step"])
def test_an_idle_runner_releases_its_heap_once_whatever_the_idle_polls_do(
        platform_server, platform_client_kwargs, trim_log, read_step, poll_end):
    env, trims = trim_log
    platform_server.idle_poll_end = poll_end
    code = IDLE_POLLS.format(tests=os.path.dirname(__file__), read_step=read_step,
                             **platform_client_kwargs)
    child_environment = child_env(VANTOREL_CONTROL_CHANNEL_ENABLE="false", **env)
    with ending(start_child(code, env=child_environment, stdin=subprocess.PIPE)) as child:
        items = 8
        for i in range(items):
            platform_server.enqueue("runner-1", runner_item(f"item-{i}"))
        platform_server.wait_for(lambda: len(platform_server.posts("runner-1")) >= items,
                                 timeout=30)
        last_item = time.monotonic()
        wait_until(trims, timeout=base_runner._HEAP_QUIET_SECONDS + 3 * read_step + 5,
                   interval=0.02)
        after_last_item = [t - last_item for t in trims()]
        assert after_last_item[0] < base_runner._HEAP_QUIET_SECONDS + 1.0, after_last_item
        # Three more idle polls of each poll thread.
        calls = len(platform_server.calls_of("runner-1")) + 2 * 3
        platform_server.wait_for(lambda: len(platform_server.calls_of("runner-1")) >= calls,
                                 timeout=10 * poll_end + 10)
        after_last_item = [t - last_item for t in trims()]
        assert len(after_last_item) == 1, after_last_item
        _, err = child.communicate("", timeout=30)
    assert child.returncode == 0, err[-3000:]
