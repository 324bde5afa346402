"""Running a scenario in a child interpreter that imports the built package."""
import contextlib
import os
import pathlib
import subprocess
import textwrap

# The build tree to test: build/ unless VANTOREL_BUILD_DIR names another.
_ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_PYTHON = pathlib.Path(os.environ.get("VANTOREL_BUILD_DIR", _ROOT / "build")) / "python"
PYTHON = "/usr/bin/python3"

# A test run started in the background (`nohup make test &`, a CI step) has
# SIGINT ignored, and so would every child: its interpreter would then never
# raise KeyboardInterrupt. Each child starts with the interpreter's own
# SIGINT handler, as one started from a terminal does.
_SIGINT_AT_DEFAULT = "import signal; signal.signal(signal.SIGINT, signal.default_int_handler)\n"


def _script(code):
    return _SIGINT_AT_DEFAULT + textwrap.dedent(code)


def child_env(**overrides):
    env = dict(os.environ)
    env["PYTHONPATH"] = str(BUILD_PYTHON) + os.pathsep + str(pathlib.Path(__file__).parent)
    for key, value in overrides.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


def run_child(code, timeout=60, env=None, **kwargs):
    """Runs `code` in a fresh interpreter; returns the CompletedProcess."""
    return subprocess.run(
        [PYTHON, "-c", _script(code)],
        env=env if env is not None else child_env(),
        capture_output=True,
        text=True,
        timeout=timeout,
        **kwargs,
    )


def start_child(code, env=None, **kwargs):
    """Starts `code` in a fresh interpreter with piped stdout/stderr."""
    return subprocess.Popen(
        [PYTHON, "-c", _script(code)],
        env=env if env is not None else child_env(),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        **kwargs,
    )


@contextlib.contextmanager
def ending(child):
    """Yields `child`; whatever the block does, the child is not left running
    after it (killed and reaped when it still runs)."""
    try:
        yield child
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()


@contextlib.contextmanager
def ending_with_its_group(child):
    """As ending, for a child started with start_new_session=True: no process
    of its group (a child it forked, which would keep its pipes open) is left
    running after the block."""
    import signal

    try:
        yield child
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(child.pid, signal.SIGKILL)
        child.communicate()


def communicate_timed(child, timeout=20):
    """Waits for `child`; returns (stdout, stderr, time.monotonic() at its
    end), or None when it did not end within `timeout` seconds (it is then
    killed)."""
    import time

    try:
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        return None
    return out, err, time.monotonic()


def faults_side_by_side(children, judge, timeout=20):
    """Waits for the children of the dict `children` side by side, so that
    each end is timed when it happens, and returns {key: fault} for each one
    that hangs ("hangs") or whose end `judge(key, child, out, err, ended)`
    finds at fault (any return but None)."""
    import concurrent.futures

    with concurrent.futures.ThreadPoolExecutor(len(children)) as pool:
        ends = list(pool.map(lambda child: communicate_timed(child, timeout),
                             children.values()))
    faults = {}
    for (key, child), end in zip(children.items(), ends):
        fault = "hangs" if end is None else judge(key, child, *end)
        if fault is not None:
            faults[key] = fault
    return faults


def left_within(bound, crash_signs):
    """A judge for faults_side_by_side of hosts that print "exiting
    <time.monotonic()>" as they leave: a non-zero status, one of
    `crash_signs` on stderr, or an end more than `bound` seconds after that
    line is a fault."""
    def judge(key, child, out, err, ended):
        exiting = [float(line.split()[1]) for line in out.splitlines()
                   if line.startswith("exiting")]
        crashed = [sign for sign in crash_signs if sign in err]
        if child.returncode != 0 or crashed:
            return child.returncode, crashed, err[-3000:]
        if len(exiting) != 1 or ended - exiting[0] > bound:
            return "slow", ended - exiting[0] if exiting else out
        return None
    return judge


def signal_and_wait(child, signum, timeout):
    """Sends `signum` to `child` and waits up to `timeout` seconds for it to
    end; returns what it wrote: (stdout, stderr)."""
    child.send_signal(signum)
    return child.communicate(timeout=timeout)


def exit_scenario_output(script, timeout=30, max_exit_seconds=2.0):
    """Runs `script`, which prints "exiting <time.monotonic()>" as it ends,
    and checks that the process then exits at once with status 0 and no
    error output. Returns the other lines it printed."""
    import time

    result = run_child(script, timeout=timeout)
    ended = time.monotonic()
    assert (result.returncode, result.stderr) == (0, "")
    lines = result.stdout.splitlines()
    exiting = [line for line in lines if line.startswith("exiting")]
    assert len(exiting) == 1, lines
    assert ended - float(exiting[0].split()[1]) < max_exit_seconds
    return [line for line in lines if not line.startswith("exiting")]
