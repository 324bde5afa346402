"""Frames per second of an auto-annotation task on a fixed-size video, with a
model that answers at once and the local platform (a process of its own)
accepting every upload, against ffmpeg running the task's own command line
into a pipe that is read to its end.

The command is the one the task logs as it launches its child: a warm-up
run at DEBUG takes it, so the reference follows any change to the task's
command and to the VANTOREL_FFMPEG_* settings. Each repetition runs these,
each in a fresh interpreter, in alternating order (ABC, CBA, ...):

  pipe   the command's output read in 32 KiB reads (PyAV's buffer size for a
         file object) until its end: the reference
  demux  the same output read through PyAV's demuxer (PyAV loaded before the
         clock starts), each packet copied out as the task's reader does
  task   AutoAnnotationTask.start() until the task is done; PyAV is not loaded
         before start(), as in a runner's first task

Ratios to the pipe reference are taken within each repetition and printed as
min/median/max over the repetitions, as are the frame rates and times.

  whole run      every frame over the time from start() to done
  after launch   every frame, those PyAV buffers while opening included, over
                 the time from the child's launch to the end of the last model
                 call: the frame loop with its opening, over the same window
                 as the reference (which also starts at ffmpeg's launch)
  first frame    from start() to the first model call, split at the child's
                 launch (before it: the probe and the task's set-up)
  per frame      time between two model calls, outside the model: in the
                 timed runs, and over frames recorded beforehand that the
                 task's frame loop reads on one thread with no child (the
                 task's own work per frame)

--decode runs instead a runner (started on its main thread, one poll
thread) whose task comes as a work item and whose model decodes every frame
into an RGB array (PyAV, rgb24; 6.2 MB at 1920x1080, the default size
there), once with no MALLOC_* settings, where the runner's idle release
applies to the frame loop, and once with the release kept off by MALLOC_*
settings (KEPT_OFF), alternated; it prints frames/s, CPU ms and page faults
per frame of the runner's process over the frame loop.

Run by hand:
    PYTHONPATH=build/python /usr/bin/python3 bench/bench_task.py
        [--seconds 10 60] [--size 640x480] [--reps 5] [--decode]
"""
import argparse
import itertools
import json
import logging
import os
import pathlib
import shlex
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from support.task_runs import (BOX, CHILD_COMMAND, TOKEN_ENV, VIDEO_DETECTED, PlatformProcess,
                               TimedModel, load_note, make_task, run_child, say, size_arg,
                               spread, task_logger)

RATE = 25
# PyAV's read size on a file object (av.open's buffer_size default).
READ_SIZE = 32768
KINDS = ("pipe", "demux", "task")


# ----------------------------------------------------------------------------
# The children: one run each, reported as one JSON line; times in seconds
# from the start of the run.


def child_task(settings):
    """A task from start() until done; with `debug`, also the child's command
    as the task logs it."""
    level = logging.DEBUG if settings["debug"] else logging.INFO
    logger, marks = task_logger(level, (VIDEO_DETECTED, CHILD_COMMAND))
    model = TimedModel(logger)
    task = make_task(settings["video"], model, settings["task_id"], settings["base_url"])
    av_loaded = "av" in sys.modules
    start = time.perf_counter()
    task.start()
    started = time.perf_counter()
    if not task._done.wait(settings["timeout"]):
        task.stop(wait=False)
        raise SystemExit(f"task {settings['task_id']} not done within {settings['timeout']} s")
    done = time.perf_counter()
    task.stop(wait=True)
    say({
        "frames": len(model.calls),
        "av_loaded_before_start": av_loaded,
        "command": marks.first(CHILD_COMMAND, "ffmpeg ")[1],
        "started": started - start,
        "launch": marks.first(VIDEO_DETECTED)[0] - start,
        "first": model.calls[0][0] - start,
        "last_end": model.calls[-1][1] - start,
        "done": done - start,
        "stop": time.perf_counter() - done,
        "gaps_us": model.gaps_us(),
    })


def read_output(command, units):
    """Runs `command` with its output on a pipe that `units(pipe)` reads to
    its end, yielding each unit it reads; returns the count of units and the
    seconds from the launch to the first unit and to the child's end."""
    start = time.perf_counter()
    ffmpeg = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    first = None
    count = 0
    with ffmpeg.stdout as pipe:
        for _ in units(pipe):
            if first is None:
                first = time.perf_counter()
            count += 1
    if ffmpeg.wait() != 0:
        raise SystemExit(f"ffmpeg exited with status {ffmpeg.returncode}")
    return count, first - start, time.perf_counter() - start


def chunks(pipe):
    while chunk := pipe.read(READ_SIZE):
        yield chunk


def child_pipe(settings):
    _, first, end = read_output(settings["command"], chunks)
    say({"first": first, "end": end})


def child_demux(settings):
    import av

    def packets(pipe):
        container = av.open(pipe)
        try:
            for packet in container.demux():
                if packet.size != 0:
                    yield bytes(packet)
        finally:
            container.close()

    frames, first, end = read_output(settings["command"], packets)
    say({"frames": frames, "first": first, "end": end})


class Unseekable:
    """A file read as the task reads its child's pipe, with no seeks: on a
    seekable file the demuxer looks for an index at the end, and on a small
    recording it seeks before the start and fails."""

    def __init__(self, file):
        self.read = file.read
        self.close = file.close


def child_own(settings):
    """The task's frame loop on this thread over recorded frames, with a
    child that has already ended in place of ffmpeg."""
    logger, _ = task_logger(logging.INFO, ())
    model = TimedModel(logger)
    task = make_task(settings["video"], model, settings["task_id"], settings["base_url"])
    task.ffmpeg = subprocess.Popen(["true"])
    task.ffmpeg.wait()
    with open(settings["recorded"], "rb") as file:
        task._run(Unseekable(file))
    task.stop(wait=True)
    say({"frames": len(model.calls), "gaps_us": model.gaps_us()})


def child_decode(settings):
    """A runner started on this process's main thread, as a host runs it,
    whose model decodes every frame's JPEG into an RGB array before it
    answers. Its task comes as a work item, which ends as the task starts: the
    runner then counts as idle and its heap release applies to the frames.
    Reports the frame loop's pace, CPU and page faults of this process (every
    thread; not ffmpeg) from the first model call to the last."""
    import resource

    import av
    import av.logging
    from task_fixtures import TaskRunner, region_answer

    # The JPEG frames' full-range pixel format draws a warning per frame.
    av.logging.set_level(av.logging.ERROR)

    def sample():
        usage = resource.getrusage(resource.RUSAGE_SELF)
        return (time.perf_counter(), usage.ru_utime + usage.ru_stime,
                usage.ru_minflt + usage.ru_majflt)

    samples = []

    class DecodingRunner(TaskRunner):
        def runner_item_predict(self, request):
            (single,) = request.post_model_outputs_request.inputs
            jpeg = single.data.image.base64
            if not jpeg:
                return super().runner_item_predict(request)
            codec = av.CodecContext.create("mjpeg", "r")
            (frame,) = codec.decode(av.Packet(jpeg))
            rgb = frame.to_ndarray(format="rgb24")
            assert rgb.shape[2] == 3
            samples.append(sample())
            return region_answer(jpeg, box=BOX)

    runner = DecodingRunner(settings["runner_id"], "nodepool", "cluster", user_id="user-1",
                            base_url=settings["base_url"], pat=os.environ[TOKEN_ENV],
                            num_parallel_polls=1)

    def watch():
        # Ends the process either way, the runner with it: nothing of it is
        # measured after the task.
        deadline = time.monotonic() + settings["timeout"]
        pause = threading.Event()
        while settings["task_id"] not in runner.auto_annotation_tasks:
            if time.monotonic() > deadline:
                sys.stderr.write("the task did not start\n")
                os._exit(1)
            pause.wait(0.05)
        task = runner.auto_annotation_tasks[settings["task_id"]]
        if not task._done.wait(max(0.0, deadline - time.monotonic())) or len(samples) < 2:
            sys.stderr.write(f"the task did not end in time ({len(samples)} frames)\n")
            os._exit(1)
        (t0, cpu0, faults0), (t1, cpu1, faults1) = samples[0], samples[-1]
        spans = len(samples) - 1
        say({"frames": len(samples), "rate": spans / (t1 - t0),
             "cpu_ms": (cpu1 - cpu0) / spans * 1e3, "faults": (faults1 - faults0) / spans})
        sys.stderr.flush()
        os._exit(0)

    threading.Thread(target=watch, name="bench-watch", daemon=True).start()
    runner.start()


CHILDREN = {"task": child_task, "pipe": child_pipe, "demux": child_demux, "own": child_own,
            "decode": child_decode}


# ----------------------------------------------------------------------------
# The driver


class Video:
    """The runs over one video, checked against the platform's records."""

    # Task ids, unique across the videos of a run (the platform counts by id).
    _ids = itertools.count()

    def __init__(self, platform, video, frames):
        self.platform = platform
        self.video = video
        self.frames = frames
        self.timeout = 120 + frames / 5
        self.command = None

    def child(self, kind, **settings):
        return run_child(__file__, [kind, json.dumps(settings)], self.platform.child_env(),
                         self.timeout + 30)

    def task_settings(self):
        return {"video": self.video, "task_id": f"b{next(self._ids)}",
                "base_url": self.platform.base_url, "timeout": self.timeout}

    def checked(self, settings, result):
        """`result`, once the platform holds every prediction and the
        completion of the task of `settings`."""
        uploaded, notices = self.platform.wait_for_end(settings["task_id"])
        if result["frames"] != self.frames or uploaded != self.frames or \
                "task-completed" not in notices:
            raise RuntimeError(f"task {settings['task_id']}: {result['frames']} of {self.frames} "
                               f"frames predicted, {uploaded} uploaded, notices {notices}")
        return result

    def warm_up(self):
        """One task run, untimed, that logs the child's command."""
        settings = self.task_settings()
        result = self.checked(settings, self.child("task", debug=True, **settings))
        self.command = shlex.split(result["command"] or "")
        if self.video not in self.command:
            raise RuntimeError(f"the task's logged command does not name the video: "
                               f"{result['command']!r}")

    def run(self, kind):
        if kind == "task":
            settings = self.task_settings()
            return self.checked(settings, self.child("task", debug=False, **settings))
        result = self.child(kind, command=self.command)
        if kind == "demux" and result["frames"] != self.frames:
            raise RuntimeError(f"PyAV read {result['frames']} of {self.frames} frames")
        return result

    def own(self, recorded):
        with open(recorded, "wb") as file:
            done = subprocess.run(self.command, stdin=subprocess.DEVNULL, stdout=file,
                                  stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"recording the frames failed: {done.stderr[-2000:]}")
        settings = self.task_settings()
        return self.checked(settings, self.child("own", recorded=recorded, **settings))


def bench_video(platform, tmp, seconds, size, reps):
    frames = round(seconds * RATE)
    video = Video(platform, str(make_video_file(tmp, seconds, size)), frames)
    video.warm_up()
    load_before = load_note()
    runs = {kind: [] for kind in KINDS}
    for rep in range(reps):
        for kind in KINDS if rep % 2 == 0 else reversed(KINDS):
            runs[kind].append(video.run(kind))
    own = video.own(str(pathlib.Path(tmp) / "frames.nut"))
    report(video, size, seconds, runs, own, load_before)


def report(video, size, seconds, runs, own, load_before):
    frames = video.frames
    tasks = runs["task"]
    pipe = [frames / r["end"] for r in runs["pipe"]]
    rates = [
        ("ffmpeg -> pipe (reference)", pipe),
        ("ffmpeg -> pipe -> PyAV demux", [frames / r["end"] for r in runs["demux"]]),
        ("task, whole run", [frames / r["done"] for r in tasks]),
        ("task, frame loop (from launch)", [frames / (r["last_end"] - r["launch"]) for r in tasks]),
    ]
    times = [
        ("task: start() to first frame", tasks, lambda r: r["first"]),
        ("  start() to the child's launch", tasks, lambda r: r["launch"]),
        ("  the child's launch to first frame", tasks, lambda r: r["first"] - r["launch"]),
        ("task: start() returns", tasks, lambda r: r["started"]),
        ("task: stop(wait=True) once done", tasks, lambda r: r["stop"]),
        ("ffmpeg -> pipe: first bytes", runs["pipe"], lambda r: r["first"]),
        ("ffmpeg -> pipe -> PyAV demux: first packet", runs["demux"], lambda r: r["first"]),
    ]
    print(f"== {frames} frames of {size[0]}x{size[1]} ({seconds:g} s at {RATE} frames/s), "
          f"{len(pipe)} repetitions")
    print(f"   before: {load_before}; after: {load_note()}")
    print(f"   command (the task's): {shlex.join(video.command)}")
    print(f"   {'frames/s':42} {'min/median/max':>20}   ratio to the reference")
    for name, values in rates:
        ratios = "" if values is pipe else spread([v / p for v, p in zip(values, pipe)], "{:.3f}")
        print(f"   {name:42} {spread(values):>20}   {ratios}")
    print(f"   {'ms':42} {'min/median/max':>20}")
    for name, group, value in times:
        print(f"   {name:42} {spread([value(r) * 1e3 for r in group], '{:.0f}'):>20}")
    print(f"   {'us per frame outside the model':42} {'mean':>20}   median")
    print(f"   {'task, timed runs (waits for ffmpeg included)':42} "
          f"{spread([statistics.mean(r['gaps_us']) for r in tasks], '{:.0f}'):>20}   "
          f"{spread([statistics.median(r['gaps_us']) for r in tasks], '{:.0f}')}")
    print(f"   {'task, recorded frames with no child':42} "
          f"{statistics.mean(own['gaps_us']):>20.0f}   {statistics.median(own['gaps_us']):.0f}")
    print(f"   PyAV loaded before start(): {sorted({r['av_loaded_before_start'] for r in tasks})}")


# The host's MALLOC_* settings that keep the runner's heap code off: its own
# working thresholds, set by the host.
KEPT_OFF = {"MALLOC_MMAP_THRESHOLD_": str(32 << 20), "MALLOC_TRIM_THRESHOLD_": str(64 << 20)}
HEAP_SETTINGS = ("MALLOC_", "GLIBC_TUNABLES")


def bench_decode(tmp, seconds, size, reps):
    """A runner whose model decodes every frame, its task's frame loop with
    the runner's idle release (no MALLOC_* settings) and with it kept off
    (KEPT_OFF), alternated."""
    from google.protobuf import json_format
    from task_fixtures import request_item

    frames = round(seconds * RATE)
    video = str(make_video_file(tmp, seconds, size))
    variants = {"release": {}, "kept off": KEPT_OFF}
    runs = [(rep, label) for rep in range(reps)
            for label in (list(variants) if rep % 2 == 0 else list(variants)[::-1])]
    items = pathlib.Path(tmp) / "items.jsonl"
    platform = PlatformProcess(items=items)
    with open(items, "w") as file:
        for rep, label in runs:
            # No dashes in a task id: the item id's form "task-<task id>" is cut at them.
            name = label.replace(" ", "")
            item = request_item(video, platform.token, task_id=f"d{rep}{name}")
            file.write(json.dumps({"runner_id": f"decode-{rep}-{name}",
                                   "item": json_format.MessageToDict(item)}) + "\n")
    results = {label: [] for label in variants}
    with platform:
        load_before = load_note()
        for rep, label in runs:
            name = label.replace(" ", "")
            env = {k: v for k, v in platform.child_env().items() if not k.startswith(HEAP_SETTINGS)}
            env.update(variants[label])
            timeout = 120 + frames / 5
            result = run_child(__file__, ["decode", json.dumps({
                "runner_id": f"decode-{rep}-{name}", "task_id": f"d{rep}{name}",
                "base_url": platform.base_url, "timeout": timeout})], env, timeout + 30)
            uploaded, notices = platform.wait_for_end(f"d{rep}{name}")
            if result["frames"] != frames or uploaded != frames or "task-completed" not in notices:
                raise RuntimeError(f"decode run {rep} {label}: {result['frames']} of {frames} "
                                   f"frames decoded, {uploaded} uploaded, notices {notices}")
            results[label].append(result)
    print(f"== {frames} frames of {size[0]}x{size[1]} ({seconds:g} s at {RATE} frames/s), a model "
          f"that decodes each frame to RGB, {reps} runs each, alternated")
    print(f"   before: {load_before}; after: {load_note()}")
    print(f"   kept off: {' '.join(f'{k}={v}' for k, v in KEPT_OFF.items())}; release: no "
          f"MALLOC_* settings. Figures min/median/max over the frame loop (first to last model "
          f"call)")
    print(f"   {'':12} {'frames/s':>20} {'CPU ms/frame':>20} {'faults/frame':>20}")
    for label, got in results.items():
        print(f"   {label:12} {spread([r['rate'] for r in got]):>20} "
              f"{spread([r['cpu_ms'] for r in got]):>20} {spread([r['faults'] for r in got]):>20}")
    ratios = [r["rate"] / k["rate"] for r, k in zip(results["release"], results["kept off"])]
    print(f"   frames/s release / kept off, run by run: {spread(ratios, '{:.2f}')}")


def make_video_file(tmp, seconds, size):
    from media import make_video

    path = pathlib.Path(tmp) / f"bench-{seconds:g}s-{size[0]}x{size[1]}.mp4"
    return make_video(path, [size], duration=seconds, rate=RATE)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--child":
        CHILDREN[sys.argv[2]](json.loads(sys.argv[3]))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, nargs="+", default=[10.0],
                        help="video lengths, one benchmark each (default: 10)")
    parser.add_argument("--size", type=size_arg,
                        help="WxH (default 640x480; 1920x1080 with --decode)")
    parser.add_argument("--reps", type=int, default=5,
                        help="repetitions of each kind of run (default 5)")
    parser.add_argument("--decode", action="store_true",
                        help="a runner whose model decodes every frame, with the idle release "
                             "and with it kept off by MALLOC_* settings")
    args = parser.parse_args()
    if args.decode:
        with tempfile.TemporaryDirectory() as tmp:
            for seconds in args.seconds:
                bench_decode(tmp, seconds, args.size or (1920, 1080), args.reps)
        return
    args.size = args.size or (640, 480)
    with tempfile.TemporaryDirectory() as tmp, PlatformProcess() as platform:
        for seconds in args.seconds:
            bench_video(platform, tmp, seconds, args.size, args.reps)


if __name__ == "__main__":
    main()
