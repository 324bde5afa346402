"""Acquire/release pairs per second: MultiAcquireSemaphore against
threading.Semaphore, 8 threads contending for 4 permits.

Run by hand: PYTHONPATH=build/python /usr/bin/python3 bench/bench_semaphore.py
"""
import sys
import threading
import time

from vantorel_protocol.base_runner import MultiAcquireSemaphore

THREADS = 8
PERMITS = 4
PAIRS_PER_THREAD = 20000


def run(sem):
    start = threading.Barrier(THREADS + 1)

    def work():
        start.wait()
        for _ in range(PAIRS_PER_THREAD):
            sem.acquire(1)
            sem.release(1)

    threads = [threading.Thread(target=work) for _ in range(THREADS)]
    for t in threads:
        t.start()
    start.wait()
    began = time.perf_counter()
    for t in threads:
        t.join()
    return THREADS * PAIRS_PER_THREAD / (time.perf_counter() - began)


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    ours = max(run(MultiAcquireSemaphore(PERMITS)) for _ in range(rounds))
    baseline = max(run(threading.Semaphore(PERMITS)) for _ in range(rounds))
    print(f"MultiAcquireSemaphore: {ours:,.0f} pairs/s")
    print(f"threading.Semaphore:   {baseline:,.0f} pairs/s")
    print(f"ratio: {ours / baseline:.2f}")


if __name__ == "__main__":
    main()
