"""Timing work that several threads run at once."""
import threading
import time


def run_together(work, threads):
    """Runs `work()` on `threads` threads released at the same moment; returns
    the seconds from their release until the last of them has ended."""
    start = threading.Barrier(threads + 1)

    def body():
        start.wait()
        work()

    workers = [threading.Thread(target=body) for _ in range(threads)]
    for t in workers:
        t.start()
    start.wait()
    began = time.perf_counter()
    for t in workers:
        t.join()
    return time.perf_counter() - began
