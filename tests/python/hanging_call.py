"""A work call that hangs, and a stub whose first work call is one."""
import threading


class HangingCall:
    """A work call whose read blocks until released and that reports itself
    inactive, so that the runner's time-limited read gives up at once. The
    released read raises what `ending()` returns (StopIteration by default)."""

    def __init__(self, ending=StopIteration):
        self.ending = ending
        self.release = threading.Event()
        self.cancelled = threading.Event()
        self.read_ended = threading.Event()

    def __iter__(self):
        return self

    def __next__(self):
        self.release.wait(60)
        self.read_ended.set()
        raise self.ending()

    def is_active(self):
        return False

    def cancel(self):
        self.cancelled.set()

    def done(self):
        return self.cancelled.is_set()

    def add_done_callback(self, callback):
        pass


class FirstCallHangs:
    """Stands in for the runner's stub: its first work call hangs (a
    connection that the runner makes anew replaces it)."""

    def __init__(self, call):
        self.call = call

    def ProcessRunnerItems(self, requests, **kwargs):  # noqa: N802 - the stub's name
        return self.call
