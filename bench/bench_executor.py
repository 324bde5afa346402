"""Submissions per second through ThreadPoolExecutorLimitedDeque against the
interpreter's ThreadPoolExecutor, with trivial jobs and the same worker count.

Each figure counts from the first submit until every job has run. Run by hand:
    PYTHONPATH=build/python /usr/bin/python3 bench/bench_executor.py [jobs]
"""
import concurrent.futures
import itertools
import sys
import time

from vantorel_protocol.utils.thread_pool_executor_limited_deque import (
    ThreadPoolExecutorLimitedDeque,
)

QUEUE_SIZE = 500  # the upload queue size of an auto-annotation task


def bench_limited_deque(jobs, workers):
    counter = itertools.count()
    ex = ThreadPoolExecutorLimitedDeque(max_workers=workers, max_queue_size=QUEUE_SIZE)
    start = time.perf_counter()
    for _ in range(jobs):
        ex.submit(next, counter)
    ex.wait_until_idle()
    elapsed = time.perf_counter() - start
    ex.shutdown()
    assert next(counter) == jobs, "not every job ran"
    return jobs / elapsed


def bench_thread_pool(jobs, workers):
    counter = itertools.count()
    ex = concurrent.futures.ThreadPoolExecutor(max_workers=workers)
    start = time.perf_counter()
    futures = [ex.submit(next, counter) for _ in range(jobs)]
    concurrent.futures.wait(futures)
    elapsed = time.perf_counter() - start
    ex.shutdown()
    assert next(counter) == jobs, "not every job ran"
    return jobs / elapsed


def main():
    jobs = int(sys.argv[1]) if len(sys.argv) > 1 else 50_000
    print(f"{jobs} trivial jobs, queue bound {QUEUE_SIZE}, best of 3 runs")
    for workers in (1, 4):
        ours = max(bench_limited_deque(jobs, workers) for _ in range(3))
        base = max(bench_thread_pool(jobs, workers) for _ in range(3))
        print(
            f"workers={workers}: ThreadPoolExecutorLimitedDeque {ours:,.0f}/s, "
            f"ThreadPoolExecutor {base:,.0f}/s, ratio {ours / base:.2f}"
        )


if __name__ == "__main__":
    main()
