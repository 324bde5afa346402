"""What the auto-annotation task benchmarks share: the local platform in a
process of its own, benchmark children that report in JSON, a model
stand-in that times its calls, moments read from the task's own log lines,
and figures printed as min/median/max."""
import collections
import json
import logging
import os
import pathlib
import re
import secrets
import statistics
import subprocess
import sys
import threading
import time

PYTHON = "/usr/bin/python3"
TESTS = pathlib.Path(__file__).resolve().parents[2] / "tests" / "python"
if str(TESTS) not in sys.path:
    sys.path.insert(0, str(TESTS))

TOKEN_ENV = "VANTOREL_PLATFORM_TOKEN"

# The task's log lines whose moments the benchmarks read (the first of each).
# The info line that ends the probe comes right before the child's command is
# built and launched.
VIDEO_DETECTED = "video detected"
# Both the probe's and the ffmpeg child's command lines are logged with it.
CHILD_COMMAND = "Starting subprocess: "

# The model's box (top, left, bottom, right): inside the frame, as a sound
# model's are (one outside would cost a clamping warning per frame).
BOX = (0.1, 0.2, 0.7, 0.9)


class PlatformProcess:
    """`python3 -m vantorel_platform --port 0 [--items FILE]` demanding a random token, its
    output read on a thread into per-task counts: predictions uploaded,
    notices, and the sums of the figures of the task's metrics posts. A context
    manager; leaving it ends the process."""

    def __init__(self, items=None):
        self.token = secrets.token_hex(16)
        self.items = items  # a file of work items it queues at its start
        self.base_url = None
        self._cond = threading.Condition()
        self._predictions = collections.Counter()
        self._notices = collections.defaultdict(list)
        self._metrics = {}
        self._process = None
        self._reader = None

    def __enter__(self):
        env = dict(os.environ, **{TOKEN_ENV: self.token})
        command = [PYTHON, "-m", "vantorel_platform", "--port", "0"]
        if self.items is not None:
            command += ["--items", str(self.items)]
        self._process = subprocess.Popen(command,
                                         env=env, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, text=True)
        try:
            port = int(self._process.stdout.readline())
        except ValueError:
            self._end()
            raise RuntimeError("the platform process did not start") from None
        self.base_url = f"http://127.0.0.1:{port}"
        self._reader = threading.Thread(target=self._read, name="platform-lines", daemon=True)
        self._reader.start()
        return self

    def __exit__(self, *exc):
        self._end()

    def _end(self):
        self._process.terminate()
        try:
            self._process.wait(30)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()
        if self._reader is not None:
            self._reader.join(10)
        self._process.stdout.close()

    def _read(self):
        for line in self._process.stdout:
            words = line.split()
            if not words:
                continue
            fields = dict(word.split("=", 1) for word in words if "=" in word)
            with self._cond:
                if words[0] == "annotation":
                    self._predictions[fields["task"]] += 1
                elif words[0] == "notice":
                    self._notices[fields["task"]].append(fields["notice"])
                elif words[0] == "metrics":
                    for task_id, figures in re.findall(r" (\S+?):(\S+=\S+)", line):
                        totals = self._metrics.setdefault(task_id, collections.Counter())
                        totals["posts"] += 1
                        totals.update({key: int(value) for key, value in
                                       (pair.split("=", 1) for pair in figures.split(","))})
                else:
                    continue
                self._cond.notify_all()

    def wait_for_end(self, task_id, timeout=30.0):
        """Waits for the task's "task-completed" or "task-failed" notice;
        returns (predictions uploaded, notices) as the platform has them."""
        with self._cond:
            self._cond.wait_for(lambda: {"task-completed", "task-failed"}
                                & set(self._notices[task_id]), timeout)
            return self._predictions[task_id], list(self._notices[task_id])

    def metrics(self, task_id):
        """The sums of the figures of the task's metrics posts (each covers
        the time since the one before), with the count of posts."""
        with self._cond:
            return dict(self._metrics.get(task_id, {}))

    def child_env(self):
        """The environment of a benchmark child: this one, with the token."""
        return dict(os.environ, **{TOKEN_ENV: self.token})


def run_child(script, args, env, timeout):
    """Runs `script --child ARGS...` in a fresh interpreter and returns the
    JSON object of its last line. Its standard error (ffmpeg's warnings
    included) is shown only when it fails."""
    result = subprocess.run([PYTHON, str(script), "--child", *args], env=env,
                            stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            timeout=timeout)
    if result.returncode != 0:
        sys.stderr.write("".join(result.stderr.splitlines(keepends=True)[-30:]))
        raise RuntimeError(f"benchmark child {args[0]} exited with status {result.returncode}")
    return json.loads(result.stdout.splitlines()[-1])


def say(obj):
    """A child's report: one JSON object a line on standard output."""
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


class LogMarks(logging.Handler):
    """For each marker, the moment (time.perf_counter()) and the rest of the
    line of every task log line holding it; warnings and errors are passed on
    to standard error."""

    def __init__(self, markers):
        super().__init__(logging.DEBUG)
        self.seen = {marker: [] for marker in markers}
        self._echo = logging.StreamHandler(sys.stderr)

    def emit(self, record):
        now = time.perf_counter()
        message = record.getMessage()
        for marker, seen in self.seen.items():
            if marker in message:
                seen.append((now, message.split(marker, 1)[1]))
        if record.levelno >= logging.WARNING:
            self._echo.handle(record)

    def first(self, marker, starting=""):
        """(moment, rest of the line) of the first line holding `marker`
        whose rest starts with `starting`; (None, None) when none did."""
        return next(((moment, text) for moment, text in self.seen[marker]
                     if text.startswith(starting)), (None, None))


def task_logger(level, markers):
    """The runner's logger for a benchmark task, with its LogMarks. Runs
    that time the task log at INFO, as a production runner does; the task's
    debug lines (one per uploaded batch, with the client's own) stay off."""
    logger = logging.getLogger("bench.task")
    logger.setLevel(level)
    logger.propagate = False
    marks = LogMarks(markers)
    logger.addHandler(marks)
    return logger, marks


class TimedModel:
    """The runner a task uses: its logger and a model that answers every
    frame at once (one region with one concept), timing each call unless
    `timed` is false (a long run whose memory is measured keeps nothing per
    frame). `on_call(count)` follows each call."""

    def __init__(self, logger, timed=True, on_call=None):
        from task_fixtures import region_answer

        self.logger = logger
        self._answer = region_answer
        self._timed = timed
        self._on_call = on_call
        self.count = 0
        self.calls = []  # (start, end) of each model call, time.perf_counter()

    def runner_item_predict(self, item):
        start = time.perf_counter()
        (single,) = item.post_model_outputs_request.inputs
        out = self._answer(single.data.image.base64, box=BOX)
        self.count += 1
        if self._timed:
            self.calls.append((start, time.perf_counter()))
        if self._on_call is not None:
            self._on_call(self.count)
        return out

    def gaps_us(self):
        """Microseconds from the end of each model call to the start of the
        next: the task's time per frame outside the model."""
        return [(b[0] - a[1]) * 1e6 for a, b in zip(self.calls, self.calls[1:])]


def make_task(url, runner, task_id, base_url):
    from task_fixtures import request_item
    from vantorel_protocol.auto_annotation_task import AutoAnnotationTask

    item = request_item(url, os.environ[TOKEN_ENV], task_id=task_id)
    return AutoAnnotationTask(item.id, item.auto_annotation_request, runner=runner,
                              base_url=base_url)


def spread(values, form="{:.1f}"):
    """min/median/max of `values` as text."""
    return "/".join(form.format(v) for v in (min(values), statistics.median(values), max(values)))


def size_arg(text):
    """Text WxH as (width, height)."""
    width, height = map(int, text.split("x"))
    return width, height


def load_note():
    one, five, _ = os.getloadavg()
    return f"load average {one:.1f} (1 min), {five:.1f} (5 min) on {os.cpu_count()} CPUs"
