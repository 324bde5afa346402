"""A private standard logger and what it received, for tests of log lines."""
import contextlib
import itertools
import logging
import threading
import traceback

_names = itertools.count()


class LogRecords(logging.Handler):
    """The records a logger received, with a bounded wait for a matching one."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []
        self._cond = threading.Condition()
        self.base = None  # the logger this handler listens to

    def emit(self, record):
        with self._cond:
            self.records.append(record)
            self._cond.notify_all()

    @property
    def messages(self):
        with self._cond:
            return [r.getMessage() for r in self.records]

    def matching(self, start):
        with self._cond:
            return [r for r in self.records if r.getMessage().startswith(start)]

    def wait_for(self, start, count=1, timeout=10.0):
        with self._cond:
            assert self._cond.wait_for(lambda: len(self.matching(start)) >= count, timeout)
        return self.matching(start)


@contextlib.contextmanager
def private_logger(prefix):
    """A fresh logger (level DEBUG, not propagating) and its LogRecords."""
    handler = LogRecords()
    handler.base = logging.getLogger(f"{prefix}.{next(_names)}")
    handler.base.propagate = False
    handler.base.setLevel(logging.DEBUG)
    handler.base.addHandler(handler)
    try:
        yield handler
    finally:
        handler.base.removeHandler(handler)


def traceback_of(record):
    """The exception that a record carries, as the interpreter prints it."""
    return "".join(traceback.format_exception(*record.exc_info))


def has_frame(text, function, source):
    """Whether the printed traceback `text` holds a frame of `function` at the line `source`."""
    lines = text.split("\n")
    return any(line.startswith("  File ") and line.endswith(f", in {function}")
               and lines[i + 1].strip() == source for i, line in enumerate(lines[:-1]))
