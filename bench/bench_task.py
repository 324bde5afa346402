"""Frames per second of an auto-annotation task on a fixed-size video, with a
model that answers at once and the local platform accepting every upload,
against ffmpeg alone turning the same file into the same MJPEG frames (into
/dev/null), in the same run; and the task's own time per frame outside ffmpeg
and the model, from a run over frames recorded beforehand.

Run by hand:
    PYTHONPATH=build/python /usr/bin/python3 bench/bench_task.py [seconds] [WxH]
"""
import logging
import pathlib
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))

from media import make_video  # noqa: E402
from task_fixtures import StubRunner, region_answer, request_item  # noqa: E402
from vantorel_platform import LocalPlatform  # noqa: E402
from vantorel_protocol import auto_annotation_task as aat  # noqa: E402

RATE = 25


def ffmpeg_command(video, output):
    return ["ffmpeg", "-y", "-nostdin", "-loglevel", "warning", "-i", video, "-write_index", "0", "-map", "0:0",
            "-copyts", "-codec", "mjpeg", "-f", "nut", output]


def bench_ffmpeg(video, frames):
    start = time.perf_counter()
    subprocess.run(ffmpeg_command(video, "/dev/null"), check=True)
    return frames / (time.perf_counter() - start)


def make_task(platform, video, runner):
    item = request_item(video, "tok")
    return aat.AutoAnnotationTask(item.id, item.auto_annotation_request, runner=runner,
                                  base_url=platform.base_url)


def bench_task(platform, video, frames):
    """Whole-task frames/s (from start() to done: probe and start-up
    included) and frames/s between the first and the last prediction."""
    runner = TimedRunner()
    task = make_task(platform, video, runner)
    start = time.perf_counter()
    task.start()
    task._done.wait()
    elapsed = time.perf_counter() - start
    task.stop(wait=True)
    assert runner.frames == frames, (runner.frames, frames)
    steady = (frames - 1) / (runner.calls[-1][0] - runner.calls[0][0])
    return frames / elapsed, steady


class TimedRunner(StubRunner):
    """Records when each prediction starts and how long the model took."""

    def __init__(self):
        super().__init__(region_answer)
        self.calls = []  # (start, model seconds)

    def runner_item_predict(self, item):
        start = time.perf_counter()
        out = super().runner_item_predict(item)
        self.calls.append((start, time.perf_counter() - start))
        return out


def bench_own_time(platform, video, recorded):
    """The worker's frame loop over recorded frames on this thread: the gap
    between two predictions, minus the model's own time, is the task's work
    per frame (demuxing, filtering, annotations, batching, submission)."""
    runner = TimedRunner()
    task = make_task(platform, video, runner)
    task.ffmpeg = subprocess.Popen(["true"])
    task.ffmpeg.wait()
    with open(recorded, "rb") as file:
        task._run(file)
    task.stop(wait=True)
    gaps = [b[0] - a[0] - a[1] for a, b in zip(runner.calls, runner.calls[1:])]
    return statistics.median(gaps) * 1e6, statistics.mean(gaps) * 1e6


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 20.0
    width, height = map(int, (sys.argv[2] if len(sys.argv) > 2 else "640x480").split("x"))
    frames = int(seconds * RATE)
    logging.getLogger("test.auto_annotation_task").disabled = True
    with tempfile.TemporaryDirectory() as tmp:
        video = str(make_video(pathlib.Path(tmp) / "bench.mp4", [(width, height)],
                               duration=seconds, rate=RATE))
        recorded = str(pathlib.Path(tmp) / "frames.nut")
        subprocess.run(ffmpeg_command(video, recorded), check=True)
        platform = LocalPlatform(token="tok")
        platform.start()
        try:
            alone = bench_ffmpeg(video, frames)
            task, steady = bench_task(platform, video, frames)
            median_us, mean_us = bench_own_time(platform, video, recorded)
        finally:
            platform.stop()
    print(f"{frames} frames of {width}x{height}")
    print(f"ffmpeg alone:  {alone:8.1f} frames/s")
    print(f"task:          {task:8.1f} frames/s")
    print(f"ratio:         {task / alone:8.3f}  (start-up and probe included)")
    print(f"task, frame loop only: {steady:8.1f} frames/s, ratio {steady / alone:.3f}")
    print(f"task's own time per frame: median {median_us:.0f} us, mean {mean_us:.0f} us")
    print(f"threads left: {[t.name for t in threading.enumerate()]}")


if __name__ == "__main__":
    main()
