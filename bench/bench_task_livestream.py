"""Memory and threads of a livestream task over minutes of video: RSS and
thread count after the first 10 s of video and at the end. The stream is
served as fast as the task reads it (a model that answers at once keeps the
task ahead of the video's clock, so nothing is skipped), so 5 minutes of
video take well under 5 minutes.

Run by hand:
    PYTHONPATH=build/python /usr/bin/python3 bench/bench_task_livestream.py [video-seconds]
"""
import logging
import pathlib
import sys
import threading

import psutil

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))

from media import LiveStream  # noqa: E402
from task_fixtures import StubRunner, region_answer, request_item  # noqa: E402
from vantorel_platform import LocalPlatform  # noqa: E402
from vantorel_protocol import auto_annotation_task as aat  # noqa: E402

RATE = 25


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 300.0
    logging.getLogger("test.auto_annotation_task").disabled = True
    process = psutil.Process()
    samples = {}
    reached = threading.Event()
    frames_wanted = int(seconds * RATE)

    def model(jpeg):
        runner.frames_seen += 1
        if runner.frames_seen % RATE == 0:
            # The in-process platform keeps every request it receives; that
            # memory is not the task's.
            with platform._cond:
                platform.received.clear()
        if runner.frames_seen == 10 * RATE:
            samples["start"] = (process.memory_info().rss, threading.active_count())
        if runner.frames_seen == frames_wanted:
            samples["end"] = (process.memory_info().rss, threading.active_count())
            reached.set()
        return region_answer(jpeg)

    runner = StubRunner(model)
    runner.frames_seen = 0
    platform = LocalPlatform(token="tok")
    platform.start()
    try:
        with LiveStream(size=(320, 240), rate=RATE) as stream:
            item = request_item(stream.url, "tok")
            task = aat.AutoAnnotationTask(item.id, item.auto_annotation_request, runner=runner,
                                          base_url=platform.base_url)
            task.start()
            assert task._is_livestream
            reached.wait()
            task.stop(wait=True)
    finally:
        platform.stop()
    (rss0, threads0), (rss1, threads1) = samples["start"], samples["end"]
    print(f"{frames_wanted} frames ({seconds:.0f} s of video at {RATE} frames/s)")
    print(f"RSS at 10 s: {rss0 / 2**20:.1f} MiB, at the end: {rss1 / 2**20:.1f} MiB, "
          f"change {100 * (rss1 - rss0) / rss0:+.1f}%")
    print(f"threads at 10 s: {threads0}, at the end: {threads1}")


if __name__ == "__main__":
    main()
