"""A process forked from a runner's host (a multiprocessing pool or process
with the fork start method, os.fork()) lives and ends as it would without
the runner, while the runner serves and after it stopped."""
import os
import signal

import pytest

from childproc import child_env, ending_with_its_group, start_child
from runners import outputs_of, posts_of
from test_stop import stalling_uplink  # noqa: F401 - a fixture
from vantorel_grpc.grpc.api import resources_pb2
from vantorel_platform.builders import runner_item, work_response
from vantorel_platform.server import Exchange

TESTS = os.path.dirname(__file__)

# What a host's code forks, and how each child's end is read. `ended` gives
# a child's exit status, or "hung" when it has not ended within 10 s.
FORKS = """
import multiprocessing, os, select, signal, sys, threading, time
sys.path.insert(0, {tests!r})
from runners import EchoRunner, text_output

ctx = multiprocessing.get_context("fork")

def square(n):
    return n * n

def ended(pid):
    fd = os.pidfd_open(pid)
    try:
        if not select.select([fd], [], [], 10)[0]:
            return "hung"
    finally:
        os.close(fd)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])

def pool():
    with ctx.Pool(2) as workers:
        return sum(workers.map(square, range(8)))

def process():
    child = ctx.Process(target=sys.exit, args=(0,))
    child.start()
    child.join(10)
    return child.exitcode

def runs_until_ended(running):
    running.set()
    # Short sleeps, not an Event wait: there SIGTERM can go unseen or release its lock twice.
    while True:
        time.sleep(0.05)

def terminated(target=runs_until_ended):
    running = ctx.Event()
    child = ctx.Process(target=target, args=(running,))
    child.start()
    running.wait(10)
    child.terminate()
    child.join(10)
    return child.exitcode

def waits_in_c(running):
    # SIGTERM then reaches the thread that waits, never the main thread,
    # which stays in C code: only a disposition, not a Python handler, acts.
    signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM])
    threading.Thread(target=threading.Event().wait, daemon=True).start()
    read_end, _ = os.pipe()
    running.set()
    os.read(read_end, 1)

def terminated_in_c():
    return terminated(waits_in_c)

def terminated_at_once():
    # A SIGTERM that reaches a child before its after-fork steps still ends it.
    codes = set()
    for _ in range(50):
        child = ctx.Process(target=time.sleep, args=(5,))
        child.start()
        child.terminate()
        child.join(10)
        codes.add(child.exitcode)
    return sorted(codes)

def forked():
    pid = os.fork()
    if pid == 0:
        sys.exit(0)
    return ended(pid)

HOST = os.getpid()

def exits_a_child(signum, frame):  # a host's handler that leaves the host itself to its runner
    if os.getpid() != HOST:
        sys.exit(7)

signal.signal(signal.SIGTERM, {disposition})
"""

# A runner that serves on the main thread runs `case` in its model hook and
# answers with what it returned; SIGTERM then stops it.
IN_A_HOOK = FORKS + """
class Forking(EchoRunner):
    def runner_item_predict(self, request):
        return text_output(repr({case}()))

runner = Forking("runner-1", "nodepool-1", "cluster-1", user_id="u", base_url={base_url!r},
                 pat={pat!r}, num_parallel_polls=1)
runner.start()
print("stopped", flush=True)
"""


@pytest.mark.parametrize("case, disposition, result", [
    ("pool", "signal.SIG_DFL", "140"),
    ("process", "signal.SIG_DFL", "0"),
    ("terminated", "signal.SIG_DFL", str(-signal.SIGTERM)),
    ("terminated", "exits_a_child", "7"),
    ("terminated_in_c", "signal.SIG_DFL", str(-signal.SIGTERM)),
    ("terminated_at_once", "signal.SIG_DFL", str([-signal.SIGTERM])),
], ids=["pool", "process", "terminated", "terminated-host-handler", "terminated-in-c",
        "terminated-at-once"])
def test_a_model_hook_forks_as_without_the_runner(platform_server, platform_client_kwargs, case,
                                                  disposition, result):
    platform_server.enqueue("runner-1", Exchange(responses=[
        work_response(runner_item("fork-1", texts=["x"]))]))
    code = IN_A_HOOK.format(tests=TESTS, case=case, disposition=disposition,
                            **platform_client_kwargs)
    with ending_with_its_group(start_child(code, start_new_session=True)) as child:
        posts = posts_of(platform_server, "fork-1", timeout=20)
        child.send_signal(signal.SIGTERM)
        out, err = child.communicate(timeout=30)
    assert [outputs_of(post) for post in posts] == [[result]]
    assert (child.returncode, out.strip()) == (0, "stopped"), err


# The host's main thread forks children that leave by sys.exit: while its
# runner serves on threads of its own (with calls open to the platform), and
# many more after it stopped the runner.
AROUND_A_STOP = FORKS + """
from waiting import wait_until

runner = EchoRunner("runner-1", "nodepool-1", "cluster-1", user_id="u", base_url={base_url!r},
                    pat={pat!r}, num_parallel_polls=2)
serving = threading.Thread(target=runner.start)
serving.start()
wait_until(lambda: runner._active_streams, 20)
print("serving", [forked() for _ in range(4)] + [process() for _ in range(2)], flush=True)
runner.stop()
serving.join(30)
print("stopped", [forked() if n % 2 else process() for n in range(40)], flush=True)
"""


def test_children_forked_around_a_stop_end_as_without_the_runner(platform_server,
                                                                platform_client_kwargs):
    code = AROUND_A_STOP.format(tests=TESTS, disposition="signal.SIG_DFL",
                                **platform_client_kwargs)
    with ending_with_its_group(start_child(code, start_new_session=True)) as child:
        out, err = child.communicate(timeout=120)
    assert child.returncode == 0, err
    assert out.splitlines() == [f"serving {[0] * 6}", f"stopped {[0] * 40}"]


# In init-process mode the host's SIGTERM handler kills its descendants and
# ends the process; a child forked from it is not that process.
INIT_PROCESS = FORKS + """
from vantorel_protocol import base_runner
class InitProcess(base_runner.BaseRunner):  # a runner's method takes a runner
    runner_item_predict = runner_item_generate = runner_item_stream = None
    get_runner_item_output_for_status = None
InitProcess("runner-1", "nodepool-1", "cluster-1", user_id="user-1", check_runner_exists=False,
            pat="pat")._run_init_process()
print("terminated", terminated(), flush=True)
"""


def test_a_child_of_an_init_process_host_ends_by_its_own_sigterm():
    code = INIT_PROCESS.format(tests=TESTS, disposition="signal.SIG_DFL")
    env = child_env(VANTOREL_ENABLE_PROCESS_CLEANUP="true")
    with ending_with_its_group(start_child(code, env=env, start_new_session=True)) as child:
        out, err = child.communicate(timeout=60)
    assert (child.returncode, out.strip()) == (0, f"terminated {-signal.SIGTERM}"), err


# A host's runner posts a large output over an uplink that the test stalls;
# with that call in flight, the host forks a child that makes a runner of
# its own and leaves. The child's exit stops its own runner, and touches
# nothing of its parent's.
OWN_RUNNER_IN_A_CHILD = FORKS + """
import time
from waiting import wait_until
from vantorel_grpc.grpc.api import service_pb2
from vantorel_protocol import base_runner

class Large(EchoRunner):
    def runner_item_predict(self, request):
        out = service_pb2.RunnerItemOutput()
        out.multi_output_response.outputs.add().data.image.base64 = b"x" * (32 << 20)
        print("returned", flush=True)
        return out

def make(cls, runner_id):
    return cls(runner_id, "nodepool-1", "cluster-1", user_id="u", base_url={base_url!r},
               pat={pat!r}, num_parallel_polls=2)

runner = make(Large, "runner-1")
threading.Thread(target=runner.start, daemon=True).start()
wait_until(lambda: base_runner._calls_in_flight, 30)
pid = os.fork()
if pid == 0:
    own = make(EchoRunner, "runner-2")
    sys.exit(0)
print("child", ended(pid), flush=True)
"""


def test_a_child_that_makes_its_own_runner_leaves_its_parents_calls_alone(platform_server,
                                                                          platform_token,
                                                                          stalling_uplink):
    platform_server.enqueue("runner-1", Exchange(responses=[
        work_response(runner_item("large-1", texts=["big"]))]))
    code = OWN_RUNNER_IN_A_CHILD.format(tests=TESTS, disposition="signal.SIG_DFL",
                                        base_url=f"http://127.0.0.1:{stalling_uplink.port}",
                                        pat=platform_token)
    with ending_with_its_group(start_child(code, start_new_session=True)) as child:
        assert child.stdout.readline().strip() == "returned"
        stalling_uplink.uplink.clear()
        assert child.stdout.readline().strip() == "child 0"
        stalling_uplink.uplink.set()
        out, err = child.communicate(timeout=30)
    assert child.returncode == 0, err


# A model hook forks a child that leaves the hook its own way: by sys.exit,
# by an exception, or by giving an output. The child's way out passes
# through the runner untouched. On the main thread, SystemExit ends the
# child with its status, the exception reaches the host's code around
# start() unchanged (status 5 here), and an output returns from start()
# (status 9). On a poll thread, where only the pool is above the runner, the
# child ends as a program whose main code ended so: SystemExit's status, 1
# with the traceback printed, 0. Nothing of the child's reaches the
# platform: each item is posted once, by the parent, and the parent serves
# on.
HOOK_CHILD = FORKS + """
import traceback
from runners import input_texts

class Forking(EchoRunner):
    def runner_item_{hook}(self, request):
        if input_texts(request) == ["fork"]:
            pid = os.fork()
            if pid == 0:
                {leave}
            output = text_output(repr(ended(pid)))
        else:
            output = text_output("AFTER")
        {give} output

def leaving_by_exception(error):
    frames = [frame.name for frame in traceback.extract_tb(error.__traceback__)]
    return error.args == ("from the child",) and frames[-1] == "runner_item_{hook}"

runner = Forking("runner-1", "nodepool-1", "cluster-1", user_id="u", base_url={base_url!r},
                 pat={pat!r}, num_parallel_polls={polls})
try:
    runner.start()
except (LookupError, StopIteration) as error:
    if os.getpid() != HOST and leaving_by_exception(error):
        sys.exit(5)
    raise
if os.getpid() != HOST:
    sys.exit(9)
print("stopped", flush=True)
"""

LEAVES = {
    "exit": "sys.exit(3)",
    "exception": "raise LookupError('from the child')",
    # Not taken for the end of anything on its way out of the runner's frames.
    "stop": "raise StopIteration('from the child')",
    "output": "{give} text_output('from the child')",
}
HOOKS = {
    "predict": (resources_pb2.UNARY_UNARY, "return"),
    "generate": (resources_pb2.UNARY_STREAMING, "yield"),
}


def item_outputs(platform, item_id):
    return [outputs_of(post.request) for post in platform.posts("runner-1", item_id)
            if outputs_of(post.request)]


@pytest.mark.parametrize("hook, leave, polls, status", [
    ("predict", "exit", 1, 3),
    ("predict", "exception", 1, 5),
    ("predict", "output", 1, 9),
    ("predict", "exit", 2, 3),
    ("predict", "exception", 2, 1),
    ("predict", "stop", 1, 5),
    ("predict", "stop", 2, 1),
    ("predict", "output", 2, 0),
    ("generate", "exit", 1, 3),
    ("generate", "output", 2, 0),
])
def test_a_child_forked_in_a_model_hook_leaves_the_runner_untouched(
        platform_server, platform_client_kwargs, hook, leave, polls, status):
    method, give = HOOKS[hook]
    for item_id, text in [("fork-1", "fork"), ("after-1", "after")]:
        platform_server.enqueue("runner-1", Exchange(responses=[
            work_response(runner_item(item_id, method=method, texts=[text]))]))
    code = HOOK_CHILD.format(tests=TESTS, hook=hook, give=give, polls=polls,
                             leave=LEAVES[leave].format(give=give),
                             disposition="signal.SIG_DFL", **platform_client_kwargs)
    with ending_with_its_group(start_child(code, start_new_session=True)) as child:
        for item_id in ["fork-1", "after-1"]:
            posts_of(platform_server, item_id, timeout=30)
        child.send_signal(signal.SIGTERM)
        out, err = child.communicate(timeout=30)
    assert item_outputs(platform_server, "fork-1") == [[repr(status)]], err
    assert item_outputs(platform_server, "after-1") == [["AFTER"]], err
    assert (child.returncode, out.strip()) == (0, "stopped"), err
    raised = {"exception": "LookupError", "stop": "StopIteration"}.get(leave)
    assert (f"{raised}: from the child" in err) == (raised is not None and polls == 2), err


# A host makes its runner and forks once, then installs a disposition of its
# own and starts `sleep` through a fork that runs no Python at-fork hook
# (subprocess with user=). `sleep` takes SIGTERM as it would without the
# runner: as the host has it now, whatever was decided for the earlier fork.
LATER_DISPOSITION = FORKS + """
import errno, resource, subprocess

def sigterm_here():  # as the kernel has it for this process
    status = dict(line.split(":", 1) for line in open("/proc/self/status"))
    bit = 1 << (signal.SIGTERM - 1)
    if int(status["SigIgn"], 16) & bit:
        return "ignored"
    return "caught" if int(status["SigCgt"], 16) & bit else "default"

def forked_child_reports():  # the host's disposition at the time
    pid = os.fork()
    if pid == 0:
        print("fork child", sigterm_here(), flush=True)
        sys.exit(0)
    return ended(pid)

def forkpty_fails():  # it runs the at-fork hooks, but no fork() follows
    spare = os.dup(0)
    os.close(spare)
    limits = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (spare, limits[1]))
    try:
        if os.forkpty()[0] == 0:
            sys.exit(0)
    except OSError as error:
        return error.errno == errno.EMFILE
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, limits)

runner = EchoRunner("runner-1", "nodepool-1", "cluster-1", user_id="u", base_url={base_url!r},
                    pat={pat!r})
print("forked", {first}(), flush=True)
signal.signal(signal.SIGTERM, {later})
sleeper = subprocess.Popen(["sleep", "30"], user=os.getuid())
# A SIGTERM that sleep ignores is dropped as it is sent, and one that ends it
# has fixed its exit status before kill() returns: the status says which.
sleeper.terminate()
sleeper.kill()
print("sleep", sleeper.wait(10), flush=True)
"""


@pytest.mark.parametrize("disposition, first, later, first_lines, sleep", [
    ("signal.SIG_IGN", "forked_child_reports", "exits_a_child",
     ["fork child ignored", "forked 0"], -signal.SIGTERM),
    ("signal.SIG_IGN", "forked_child_reports", "signal.SIG_DFL",
     ["fork child ignored", "forked 0"], -signal.SIGTERM),
    ("signal.SIG_DFL", "forked_child_reports", "signal.SIG_IGN",
     ["fork child default", "forked 0"], -signal.SIGKILL),
    ("signal.SIG_DFL", "forkpty_fails", "signal.SIG_IGN", ["forked True"], -signal.SIGKILL),
    ("signal.SIG_IGN", "forked_child_reports", "signal.getsignal(signal.SIGTERM)",
     ["fork child ignored", "forked 0"], -signal.SIGKILL),
], ids=["ignored-then-handler", "ignored-then-default", "default-then-ignored",
        "failed-forkpty-then-ignored", "ignored-behind-the-runner"])
def test_a_fork_without_python_hooks_keeps_the_hosts_disposition_of_its_time(
        platform_client_kwargs, disposition, first, later, first_lines, sleep):
    code = LATER_DISPOSITION.format(tests=TESTS, disposition=disposition, first=first,
                                    later=later, **platform_client_kwargs)
    with ending_with_its_group(start_child(code, start_new_session=True)) as child:
        out, err = child.communicate(timeout=60)
    assert child.returncode == 0, err
    assert out.splitlines() == first_lines + [f"sleep {sleep}"]
