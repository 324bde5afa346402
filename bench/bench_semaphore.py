"""Acquire/release pairs per second: MultiAcquireSemaphore against
threading.Semaphore, 8 threads contending for 4 permits.

Run by hand: PYTHONPATH=build/python /usr/bin/python3 bench/bench_semaphore.py
"""
import sys
import threading

from support.threads import run_together
from vantorel_protocol.base_runner import MultiAcquireSemaphore

THREADS = 8
PERMITS = 4
PAIRS_PER_THREAD = 20000


def run(sem):
    def work():
        for _ in range(PAIRS_PER_THREAD):
            sem.acquire(1)
            sem.release(1)

    return THREADS * PAIRS_PER_THREAD / run_together(work, THREADS)


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    ours = max(run(MultiAcquireSemaphore(PERMITS)) for _ in range(rounds))
    baseline = max(run(threading.Semaphore(PERMITS)) for _ in range(rounds))
    print(f"MultiAcquireSemaphore: {ours:,.0f} pairs/s")
    print(f"threading.Semaphore:   {baseline:,.0f} pairs/s")
    print(f"ratio: {ours / baseline:.2f}")


if __name__ == "__main__":
    main()
