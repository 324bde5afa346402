import sys

import pytest

from childproc import BUILD_PYTHON  # noqa: E402

if str(BUILD_PYTHON) not in sys.path:
    sys.path.insert(0, str(BUILD_PYTHON))

from fixtures_platform import *  # noqa: E402,F401,F403


@pytest.fixture(autouse=True)
def _restore_sigterm_handler():
    # A runner constructed on the main thread installs its stop as the
    # SIGTERM handler; keep that from leaking into later tests.
    import signal

    saved = signal.getsignal(signal.SIGTERM)
    yield
    signal.signal(signal.SIGTERM, saved)


@pytest.fixture
def cancellation_state():
    """The module-wide cancellation state, reset before and after the test."""
    from vantorel_protocol import base_runner

    def reset():
        base_runner.register_item_abort_callback(base_runner._default_abort_callback)
        with base_runner._recently_aborted_lock:
            base_runner._recently_aborted_ids.clear()
            base_runner._recently_aborted_ids_set.clear()
        base_runner.shutdown_abort_executor()

    reset()
    yield base_runner
    reset()
