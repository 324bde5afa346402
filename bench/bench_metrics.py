"""Nanoseconds per MetricsCollector.record_frame_processed call from Python,
with one thread and with four, against a Python class doing the same
bookkeeping (counter, frame-time range, running mean, maximum and last
delay) under a threading.Lock.

Run by hand: PYTHONPATH=build/python /usr/bin/python3 bench/bench_metrics.py
"""
import sys
import threading
from datetime import timedelta

from support.threads import run_together
from vantorel_protocol.utils.auto_annotation_task.metrics import MetricsCollector

CALLS = 200_000  # in total, split between the threads


class NoQueue:
    def get_pending_queue_size(self):
        return 0


class PythonCollector:
    """The same per-frame work in plain Python."""

    def __init__(self):
        self._lock = threading.Lock()
        self.frames_processed = 0
        self.start_frame_time = None
        self.end_frame_time = None
        self.avg_stream_delay = None
        self.max_stream_delay = None
        self.last_stream_delay = None
        self.stream_delay_count = 0

    def record_frame_processed(self, frame_time, delay):
        with self._lock:
            self.frames_processed += 1
            if self.start_frame_time is None:
                self.start_frame_time = frame_time
            self.end_frame_time = frame_time
            self.last_stream_delay = delay
            self.stream_delay_count += 1
            if self.max_stream_delay is None:
                self.max_stream_delay = delay
                self.avg_stream_delay = delay
            else:
                self.max_stream_delay = max(self.max_stream_delay, delay)
                self.avg_stream_delay += (delay - self.avg_stream_delay) / self.stream_delay_count


def run(collector, threads):
    per_thread = CALLS // threads
    frame_times = [timedelta(milliseconds=40 * i) for i in range(per_thread)]
    delays = [timedelta(microseconds=1000 + i % 997) for i in range(per_thread)]
    record = collector.record_frame_processed

    def work():
        for frame_time, delay in zip(frame_times, delays):
            record(frame_time, delay)

    return run_together(work, threads) * 1e9 / (per_thread * threads)


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    for threads in (1, 4):
        ours = min(run(MetricsCollector(upload_executor=NoQueue()), threads)
                   for _ in range(rounds))
        baseline = min(run(PythonCollector(), threads) for _ in range(rounds))
        print(f"{threads} thread(s): MetricsCollector {ours:.0f} ns/call, "
              f"Python + threading.Lock {baseline:.0f} ns/call, ratio (baseline/ours) "
              f"{baseline / ours:.2f}")


if __name__ == "__main__":
    main()
