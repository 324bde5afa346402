"""Bounded waits for conditions that no event announces."""
import threading
import time


def wait_until(predicate, timeout=10.0, interval=0.005):
    """Re-checks `predicate` until it holds; fails the test after `timeout`."""
    deadline = time.monotonic() + timeout
    pause = threading.Event()
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"condition not met within {timeout} s")
        pause.wait(interval)
