"""The SDK's shared logger and the per-thread request context its lines carry.

Every line written through `logger` shows the request ids that the writing
thread last set with `set_logger_context`, so that the lines of concurrent
requests can be told apart.
"""

import logging
import os
import sys
import threading

__all__ = ["logger", "set_logger_context", "clear_logger_context"]

_context = threading.local()

_FORMAT = ("%(asctime)s %(levelname)s %(threadName)s "
           "[req_id=%(req_id)s orig_req_id=%(orig_req_id)s] %(message)s")


def set_logger_context(req_id=None, orig_req_id=None):
    """Sets the request ids carried by the log lines this thread writes next."""
    _context.req_id = req_id
    _context.orig_req_id = orig_req_id


def clear_logger_context():
    """Removes this thread's request ids from its later log lines."""
    _context.req_id = None
    _context.orig_req_id = None


def _current(name):
    value = getattr(_context, name, None)
    return "-" if value is None else value


class _ContextFilter(logging.Filter):
    """Stamps each record with the writing thread's request ids."""

    def filter(self, record):
        record.req_id = _current("req_id")
        record.orig_req_id = _current("orig_req_id")
        return True


class _StderrHandler(logging.StreamHandler):
    """Writes to whatever sys.stderr is at the time of each line, so that
    redirections made after import (test capture, daemons) are honoured."""

    def __init__(self, level=logging.NOTSET):
        logging.Handler.__init__(self, level)

    @property
    def stream(self):
        return sys.stderr


def _level_from_env():
    """The level that LOG_LEVEL names, and the value itself when it names none."""
    value = os.environ.get("LOG_LEVEL", "INFO")
    level = logging.getLevelName(value.strip().upper())
    return (level, None) if isinstance(level, int) else (logging.INFO, value)


def _build_logger():
    log = logging.getLogger("vantorel")
    context_filter = _ContextFilter()
    log.addFilter(context_filter)
    if not any(isinstance(h, _StderrHandler) for h in log.handlers):
        handler = _StderrHandler()
        # Records of child loggers reach this handler without passing the
        # logger's own filter; stamp them here as well.
        handler.addFilter(context_filter)
        handler.setFormatter(logging.Formatter(_FORMAT))
        log.addHandler(handler)
    level, unknown = _level_from_env()
    log.setLevel(level)
    if unknown is not None:
        log.warning("LOG_LEVEL=%r is not a logging level (DEBUG, INFO, WARNING, ERROR, "
                    "CRITICAL); logging at INFO", unknown)
    return log


logger = _build_logger()
