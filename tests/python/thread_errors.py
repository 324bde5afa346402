"""The errors that end threads, as `threading.excepthook` reports them."""
import contextlib
import threading


@contextlib.contextmanager
def thread_errors():
    """Collects the hook's arguments for each thread that ends with an error.

    Enter it inside the test body: pytest installs a hook of its own for each
    phase of a test, over whatever the fixtures set.
    """
    errors = []
    saved, threading.excepthook = threading.excepthook, errors.append
    try:
        yield errors
    finally:
        threading.excepthook = saved
