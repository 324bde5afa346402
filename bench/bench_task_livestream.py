"""Memory and threads of a livestream task over a stream paced in real time.

The task runs alone in a fresh interpreter, with a model that answers at
once. This process serves the stream (ffmpeg -re: a test pattern at its
frame rate, one ffmpeg child per connection, MPEG-TS over TCP on 127.0.0.1)
and samples the task process's RSS and OS threads every --interval seconds
from its launch to its exit; the platform runs in a process of its own. The
task is stopped (stop(wait=True)) --seconds after its first frame.

Printed: the frames predicted and the sums of the task's metrics posts as
the platform got them; the time to the first frame (and to the child's
launch, after the probe) and the time the stop took; RSS and OS threads at
the first frame, at 10 s of video and at the end, their highest values over
the whole run, and the RSS slope from 10 s to the end (a least-squares line
through the samples); a series of samples.

Run by hand:
    PYTHONPATH=build/python /usr/bin/python3 bench/bench_task_livestream.py
        [--seconds 60] [--size 320x240] [--rate 25] [--interval 0.5]
"""
import argparse
import json
import logging
import queue
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import psutil

from support.task_runs import (PYTHON, VIDEO_DETECTED, PlatformProcess, TimedModel, load_note,
                               make_task, say, size_arg, task_logger)

TASK_ID = "live"
WARM_UP_SECONDS = 10.0
MIB = 2 ** 20


def child_live(settings):
    """The task until the driver closes standard input; then stop(wait=True)."""
    logger, marks = task_logger(logging.INFO, (VIDEO_DETECTED,))

    def on_call(count):
        if count == 1:
            say({"event": "first_frame", "after_start": time.perf_counter() - start,
                 "launch": marks.first(VIDEO_DETECTED)[0] - start})

    model = TimedModel(logger, timed=False, on_call=on_call)
    task = make_task(settings["url"], model, TASK_ID, settings["base_url"])
    start = time.perf_counter()
    task.start()
    if not task._is_livestream:
        task.stop(wait=True)
        raise SystemExit("the stream was not taken for a livestream")
    sys.stdin.read()
    frames = model.count
    stopping = time.perf_counter()
    task.stop(wait=True)
    say({"event": "result", "frames": frames, "stop": time.perf_counter() - stopping,
         "done": task.is_done()})


class Sampler:
    """(time.perf_counter(), RSS, OS threads) of a process every `interval`
    seconds, on a thread, until stopped or the process is gone."""

    def __init__(self, pid, interval):
        self.samples = []
        self._process = psutil.Process(pid)
        self._interval = interval
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="sampler", daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(10)

    def _run(self):
        while True:
            try:
                with self._process.oneshot():
                    sample = (time.perf_counter(), self._process.memory_info().rss,
                              self._process.num_threads())
            except psutil.Error:
                return  # ended (or a zombie until reaped)
            self.samples.append(sample)
            if self._stop.wait(self._interval):
                return


def lines_of(stream):
    """A queue that receives the JSON lines of `stream` (None at its end)."""
    lines = queue.Queue()

    def read():
        for line in stream:
            lines.put(json.loads(line))
        lines.put(None)

    threading.Thread(target=read, name="child-lines", daemon=True).start()
    return lines


def next_event(lines, name, timeout):
    try:
        event = lines.get(timeout=timeout)
    except queue.Empty:
        event = None
    if event is None or event.get("event") != name:
        raise RuntimeError(f"the task process did not report {name!r} within {timeout} s "
                           f"(got {event!r})")
    return event


def run(platform, stream_url, seconds, interval):
    """Runs the task process; returns (first frame event, result event,
    samples, first frame and end moments). Its standard error (ffmpeg's
    warnings included) is shown only when it fails."""
    settings = {"url": stream_url, "base_url": platform.base_url}
    with tempfile.TemporaryFile("w+") as errors:
        child = subprocess.Popen([PYTHON, __file__, "--child", json.dumps(settings)],
                                 env=platform.child_env(), stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=errors, text=True)
        try:
            lines = lines_of(child.stdout)
            with Sampler(child.pid, interval) as sampler:
                first = next_event(lines, "first_frame", 120)
                first_at = time.perf_counter()
                threading.Event().wait(max(0.0, first_at + seconds - time.perf_counter()))
                end_at = time.perf_counter()
                child.stdin.close()
                result = next_event(lines, "result", 60)
                child.wait(30)
            if child.returncode != 0:
                raise RuntimeError(f"the task process exited with status {child.returncode}")
            return first, result, sampler.samples, first_at, end_at
        except BaseException:
            errors.seek(0)
            sys.stderr.write("".join(errors.readlines()[-30:]))
            raise
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()


def at(samples, moment):
    """The first sample taken at or after `moment` (the last one if none)."""
    return next((s for s in samples if s[0] >= moment), samples[-1])


def report(args, platform, first, result, samples, first_at, end_at, load_before):
    print(f"== livestream {args.size[0]}x{args.size[1]} at {args.rate} frames/s, paced in real "
          f"time, task stopped {args.seconds:g} s after its first frame")
    print(f"   before: {load_before}; after: {load_note()}")
    print(f"   frames predicted: {result['frames']} ({result['frames'] / args.rate:.1f} s of "
          f"video); metrics posts, summed: {platform.metrics(TASK_ID) or '-'}")
    print(f"   first frame {first['after_start'] * 1e3:.0f} ms after start() (the child's "
          f"launch after {first['launch'] * 1e3:.0f} ms); "
          f"stop(wait=True) took {result['stop'] * 1e3:.0f} ms; done: {result['done']}")
    points = [("first frame", first_at)]
    if args.seconds > WARM_UP_SECONDS:
        points.append((f"{WARM_UP_SECONDS:g} s", first_at + WARM_UP_SECONDS))
    points.append(("end", end_at))
    running = [s for s in samples if s[0] <= end_at]
    text = ", ".join(f"{name} {at(running, moment)[1] / MIB:.1f}" for name, moment in points)
    print(f"   RSS, MiB: {text}; highest {max(s[1] for s in samples) / MIB:.1f}")
    text = ", ".join(f"{name} {at(running, moment)[2]}" for name, moment in points)
    print(f"   OS threads: {text}; lowest {min(s[2] for s in running if s[0] >= first_at)} "
          f"and highest {max(s[2] for s in running if s[0] >= first_at)} after the first frame, "
          f"highest {max(s[2] for s in samples)} over the whole run")
    steady = [s for s in running if s[0] >= first_at + min(WARM_UP_SECONDS, args.seconds / 2)]
    if len(steady) >= 2:
        slope = statistics.linear_regression([s[0] for s in steady], [s[1] for s in steady]).slope
        growth = 100 * (steady[-1][1] - steady[0][1]) / steady[0][1]
        print(f"   RSS from {steady[0][0] - first_at:.0f} s to the end: {slope * 60 / MIB:+.2f} "
              f"MiB/min (least squares), {growth:+.1f}% first to last sample")
    step = max(args.seconds / 10, args.interval)
    series = []
    moment = samples[0][0]
    while moment <= samples[-1][0]:
        sample = at(samples, moment)
        series.append(f"{sample[0] - first_at:+.0f}s {sample[1] / MIB:.1f}MiB/{sample[2]}t")
        moment += step
    print(f"   samples (from the first frame): {' '.join(series)}")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        child_live(json.loads(sys.argv[2]))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=60.0,
                        help="seconds of video after the first frame (default 60)")
    parser.add_argument("--size", type=size_arg, default=(320, 240), help="WxH (default 320x240)")
    parser.add_argument("--rate", type=int, default=25, help="frames/s (default 25)")
    parser.add_argument("--interval", type=float, default=0.5,
                        help="seconds between samples (default 0.5)")
    args = parser.parse_args()
    from media import LiveStream

    load_before = load_note()
    with PlatformProcess() as platform, \
            LiveStream(size=args.size, rate=args.rate, realtime=True) as stream:
        outcome = run(platform, stream.url, args.seconds, args.interval)
    report(args, platform, *outcome, load_before)


if __name__ == "__main__":
    main()
