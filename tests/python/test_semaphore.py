"""MultiAcquireSemaphore as Python code sees it: waits that let go of the GIL,
main-thread waits in slices that let signals through, and the refusal of
negative counts. The granting algorithm is tested natively
(tests/native/semaphore_test.cpp)."""
import signal

import pytest

from childproc import ending, signal_and_wait, start_child
from vantorel_protocol.base_runner import MultiAcquireSemaphore


def test_negative_counts_are_refused():
    sem = MultiAcquireSemaphore(2)
    for call in (sem.acquire, sem.release, MultiAcquireSemaphore):
        with pytest.raises(ValueError, match="^permit count must not be negative, got -1$"):
            call(-1)
    assert (sem._value, sem._waiter_count) == (2, 0)


def test_a_release_past_the_largest_count_is_refused_and_changes_nothing():
    sem = MultiAcquireSemaphore(2)
    sem.release(2 ** 62)
    with pytest.raises(OverflowError, match="^releasing 4611686018427387904 permits would "
                                            "overflow the count of 4611686018427387906 free"):
        sem.release(2 ** 62)
    assert sem._value == 2 ** 62 + 2
    sem.release(2 ** 63 - 1 - sem._value)  # up to the largest count itself
    with pytest.raises(OverflowError):
        sem.release(1)
    # An acquire that does not fit the count is refused before it queues.
    for n in (2 ** 63, 2 ** 64 + 1):
        with pytest.raises(OverflowError, match="^int out of range$"):
            sem.acquire(n)
    sem.acquire(2 ** 63 - 1)
    assert (sem._value, sem._waiter_count) == (0, 0)


# The main thread asks for 2 of 1 free permit; another thread then queues a
# request for 1 behind it and frees one more, which still leaves the head
# waiting. Every step of the helper runs while both requests wait, so each
# wait lets go of the GIL. How the main thread's wait ends is up to `how`.
MAIN_THREAD_WAIT = """
import faulthandler, signal, threading
faulthandler.dump_traceback_later(30, exit=True)  # a wait that keeps the GIL hangs: show it
from waiting import wait_until
from vantorel_protocol.base_runner import MultiAcquireSemaphore

how = {how!r}

class Stop(Exception):
    pass

def raise_stop(signum, frame):
    raise Stop()

def release_one(signum, frame):
    sem.release(1)  # the head now fits; the handler returns normally

signal.signal(signal.SIGTERM, raise_stop)
signal.signal(signal.SIGUSR1, release_one)
sem = MultiAcquireSemaphore(1)
sem.acquire(1)
behind = threading.Event()

def second():
    sem.acquire(1)
    behind.set()

def queue_behind_the_main_thread():
    wait_until(lambda: sem._waiter_count == 1)
    threading.Thread(target=second, daemon=True).start()
    wait_until(lambda: sem._waiter_count == 2)
    sem.release(1)
    print("queued", flush=True)
    if how == "many slices":
        threading.Event().wait(0.3)  # lets the main thread's wait time out a few times
        sem.release(1)

threading.Thread(target=queue_behind_the_main_thread, daemon=True).start()
try:
    sem.acquire(2)
    print("granted", behind.is_set(), sem._value, sem._waiter_count, flush=True)
    sem.release(2)
except (Stop, KeyboardInterrupt) as e:
    print(type(e).__name__, flush=True)
print(behind.wait(10), sem._value, sem._waiter_count, flush=True)
"""

# Granted in its turn, the main thread's request has kept its place: the one
# behind it still waits, and is granted once the main thread gives back its two.
GRANTED = ["granted", "False", "0", "1", "True", "1", "0"]

# How the main thread's wait ends: the signal sent (if any), and what the
# child prints. An error from a signal handler takes the request out of the
# queue, so the request behind it is granted.
ENDINGS = {
    "handler raises": (signal.SIGTERM, ["Stop", "True", "0", "0"]),
    "Ctrl-C": (signal.SIGINT, ["KeyboardInterrupt", "True", "0", "0"]),
    "handler returns": (signal.SIGUSR1, GRANTED),
    "many slices": (None, GRANTED),
}


@pytest.mark.parametrize("how", ENDINGS)
def test_main_thread_wait_ends_with_its_grant_or_a_signal_handlers_error(how):
    signum, expected = ENDINGS[how]
    with ending(start_child(MAIN_THREAD_WAIT.format(how=how))) as child:
        assert child.stdout.readline().strip() == "queued"
        if signum is None:
            out, err = child.communicate(timeout=30)
        else:
            out, err = signal_and_wait(child, signum, 30)
    assert child.returncode == 0, err
    assert out.split() == expected
