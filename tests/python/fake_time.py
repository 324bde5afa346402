"""A stand-in for a module's `time` whose clocks move only when a test says so."""


class FakeTime:
    """Both `time()` and `monotonic()` read `now`, in seconds."""

    def __init__(self, now):
        self.now = now

    def time(self):
        return self.now

    def monotonic(self):
        return self.now


def fake_time(monkeypatch, module, now):
    """Replaces `module.time` for the test and returns the stand-in."""
    clock = FakeTime(now)
    monkeypatch.setattr(module, "time", clock)
    return clock
