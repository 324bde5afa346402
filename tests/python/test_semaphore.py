"""MultiAcquireSemaphore: strict arrival order, head-of-line blocking, waits
that release the GIL and let signals through on the main thread."""
import signal
import threading

import pytest

from childproc import ending, signal_and_wait, start_child
from waiting import wait_until
from vantorel_protocol.base_runner import MultiAcquireSemaphore


class Waiter(threading.Thread):
    """Acquires `n` permits on its own thread, recording the grant order."""

    def __init__(self, sem, n, order):
        super().__init__(daemon=True)
        self.sem, self.n, self.order = sem, n, order
        self.granted = threading.Event()

    def run(self):
        self.sem.acquire(self.n)
        self.order.append(self.n)
        self.granted.set()


def queue_waiters(sem, counts, order):
    """Starts one waiter per count, each queued before the next starts."""
    waiters = []
    for n in counts:
        w = Waiter(sem, n, order)
        w.start()
        wait_until(lambda: sem._waiter_count == len(waiters) + 1)
        waiters.append(w)
    return waiters


def test_queued_request_holds_back_one_that_fits():
    sem = MultiAcquireSemaphore(4)
    sem.acquire(3)
    order = []
    two, one = queue_waiters(sem, [2, 1], order)
    assert sem._value == 1 and not one.granted.is_set()
    sem.release(3)
    assert two.granted.wait(5) and one.granted.wait(5)
    assert sem._value == 1 and sem._waiter_count == 0


def test_head_of_line_blocking_then_prefix_in_arrival_order():
    sem = MultiAcquireSemaphore(4)
    sem.acquire(4)
    order = []
    waiters = queue_waiters(sem, [3, 1, 2, 1], order)
    sem.release(2)  # the head asks for 3: nothing moves, not even the 1 behind it
    assert sem._waiter_count == 4 and sem._value == 2
    sem.release(2)  # 4 free: grants 3 and 1, then the 2 does not fit
    assert waiters[0].granted.wait(5) and waiters[1].granted.wait(5)
    assert sem._value == 0 and sem._waiter_count == 2
    assert not waiters[2].granted.is_set() and not waiters[3].granted.is_set()
    sem.release(3)
    assert waiters[2].granted.wait(5) and waiters[3].granted.wait(5)
    assert sem._value == 0


@pytest.mark.parametrize("initial, n", [(0, 0), (3, 3)])
def test_request_for_exactly_the_free_count_is_granted_at_once(initial, n):
    sem = MultiAcquireSemaphore(initial)
    sem.acquire(n)
    assert sem._value == 0


def test_release_beyond_initial_value_and_negative_counts():
    sem = MultiAcquireSemaphore(1)
    sem.release(3)
    assert sem._value == 4
    for call in (sem.acquire, sem.release, MultiAcquireSemaphore):
        with pytest.raises(ValueError):
            call(-1)


def test_bound_holds_under_threads():
    sem = MultiAcquireSemaphore(4)
    lock = threading.Lock()
    state = {"in_use": 0, "peak": 0}

    def work(t):
        for i in range(300):
            n = 1 + (t + i) % 4
            sem.acquire(n)
            with lock:
                state["in_use"] += n
                state["peak"] = max(state["peak"], state["in_use"])
            with lock:
                state["in_use"] -= n
            sem.release(n)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert not any(t.is_alive() for t in threads)
    assert state["peak"] <= 4 and sem._value == 4 and sem._waiter_count == 0


INTERRUPTED_WAIT = """
import signal, sys, threading
from vantorel_protocol.base_runner import MultiAcquireSemaphore

class Stop(Exception):
    pass

def on_term(signum, frame):
    raise Stop()

signal.signal(signal.SIGTERM, on_term)
sem = MultiAcquireSemaphore(1)
sem.acquire(1)
behind = threading.Event()

def second():
    sem.acquire(1)
    behind.set()

def announce():
    while sem._waiter_count < 1:
        threading.Event().wait(0.005)
    threading.Thread(target=second, daemon=True).start()
    while sem._waiter_count < 2:
        threading.Event().wait(0.005)
    sem.release(1)  # one free, but the head (the main thread) asks for 2
    print("queued", flush=True)

threading.Thread(target=announce, daemon=True).start()
try:
    sem.acquire(2)
except (Stop, KeyboardInterrupt) as e:
    print(type(e).__name__, flush=True)
print(behind.wait(10), sem._value, sem._waiter_count, flush=True)
"""


@pytest.mark.parametrize("signum, raised", [(signal.SIGTERM, "Stop"),
                                            (signal.SIGINT, "KeyboardInterrupt")])
def test_signal_interrupts_a_wait_on_the_main_thread(signum, raised):
    # The wait releases the GIL (the other threads run meanwhile), the signal
    # handler runs on the main thread, and the interrupted request leaves the
    # queue so that the request behind it is granted.
    with ending(start_child(INTERRUPTED_WAIT)) as child:
        assert child.stdout.readline().strip() == "queued"
        out, err = signal_and_wait(child, signum, 30)
    assert child.returncode == 0, err
    assert out.split() == [raised, "True", "0", "0"]
