"""The package entry: one extension module serving every module by name."""
import pathlib
import re
import subprocess
import sys
import types

import pytest

from childproc import BUILD_PYTHON, child_env, run_child

MODULES = [
    "vantorel_protocol",
    "vantorel_protocol.base_runner",
    "vantorel_protocol.auto_annotation_task",
    "vantorel_protocol.utils",
    "vantorel_protocol.utils.constants",
    "vantorel_protocol.utils.health",
    "vantorel_protocol.utils.grpc_server",
    "vantorel_protocol.utils.buffered_stream",
    "vantorel_protocol.utils.thread_pool_executor_limited_deque",
    "vantorel_protocol.utils.batcher",
    "vantorel_protocol.utils.watchdog",
    "vantorel_protocol.utils.pid_controller",
    "vantorel_protocol.utils.video_metadata",
    "vantorel_protocol.utils.auto_annotation_task.frame_drop_chance",
    "vantorel_protocol.utils.auto_annotation_task.logger",
    "vantorel_protocol.utils.auto_annotation_task.concept_filter",
    "vantorel_protocol.utils.auto_annotation_task.metrics",
]


def test_only_the_entry_point_is_exported():
    (so,) = BUILD_PYTHON.glob("vantorel_protocol.cpython-*.so")
    out = subprocess.run(["nm", "-D", "--defined-only", str(so)], capture_output=True,
                         text=True, check=True).stdout
    assert [line.split()[-1] for line in out.splitlines() if line.strip()] == [
        "PyInit_vantorel_protocol"
    ]


# A caught error's bare value() has no frames until an except clause would
# attach them; py::caught(e) attaches them. Handed on bare, as exc_info=, to
# a formatter or as a cause, it logs or posts the error without its frames.
BARE_CAUGHT_VALUE = re.compile(
    r'exc_info"_a\s*=\s*\w+\.value\(\)'
    r'|(format_exception\w*|log_exception|failure_status)\([^;]*?\b\w+\.value\(\)'
    r'|py::raise\([^;]*,\s*\w+\.value\(\)\s*\)', re.S)


def test_caught_errors_are_handed_on_with_their_frames():
    src = pathlib.Path(__file__).resolve().parents[2] / "src" / "vantorel_protocol"
    bare = [f"{path.relative_to(src)}: {match.group(0)}"
            for path in sorted(src.rglob("*.[ch]pp"))
            for match in BARE_CAUGHT_VALUE.finditer(path.read_text())]
    assert bare == []


def test_exports_and_load_order():
    result = run_child(
        """
        import sys
        import vantorel_protocol
        print(vantorel_protocol.__all__)
        print(all(hasattr(vantorel_protocol, n) for n in vantorel_protocol.__all__))
        print("vantorel_protocol.utils.grpc_server" in sys.modules)
        # sys.modules keeps the order in which loads finished: the constants
        # finish inside the stream wrappers' load, after the auto-annotation side.
        done = [m for m in sys.modules if m.startswith("vantorel_protocol")]
        print([done.index("vantorel_protocol." + m) for m in (
            "auto_annotation_task", "utils.constants", "utils.buffered_stream",
            "utils.health", "base_runner")] == sorted(range(len(done)))[-6:-1])
        print(vantorel_protocol.__doc__)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "['BaseRunner', 'get_item_id', 'register_item_abort_callback', 'shutdown_abort_executor']",
        "True",
        "False",
        "True",
        "None",
    ]


def test_every_module_imports_by_dotted_name():
    code = "import importlib\n" + "".join(
        f"print(importlib.import_module({name!r}).__name__)\n" for name in MODULES
    )
    result = run_child(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == MODULES


def test_constants_module_body_runs_once():
    # A module body that ran twice would make a second sentinel.
    result = run_child(
        """
        import vantorel_protocol
        from vantorel_protocol.utils import constants
        from vantorel_protocol.utils.constants import END_OF_QUEUE
        from vantorel_protocol.base_runner import END_OF_QUEUE as seen_by_runner
        import importlib
        again = importlib.import_module("vantorel_protocol.utils.constants")
        print(END_OF_QUEUE is seen_by_runner is again.END_OF_QUEUE, again is constants)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", "True"]


@pytest.mark.parametrize(
    "value, error",
    [
        ("abc", "ValueError: invalid literal for int() with base 10: 'abc'"),
        ("1797", "AssertionError: Buffer waits too long [4]"),
    ],
)
def test_failed_load_leaves_nothing_behind_and_fails_again(value, error):
    result = run_child(
        """
        import sys
        for attempt in range(2):
            try:
                import vantorel_protocol
            except BaseException as e:
                print(f"{type(e).__name__}: {e}")
            print(sorted(m for m in sys.modules if m.startswith("vantorel_protocol")))
        print(sum(type(f).__name__ == "_Importer" for f in sys.meta_path))
        """,
        env=child_env(VANTOREL_TIME_BETWEEN_STREAM_REQUESTS=value),
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [error, "[]", error, "[]", "0"]


def test_load_that_fails_while_resolving_the_standard_library_succeeds_next_time():
    # The standard-library objects are resolved once for the process; a load
    # that fails half-way through resolving them must not leave them half-made.
    result = run_child(
        """
        import sys
        import threading
        sys.modules["shlex"] = None
        try:
            import vantorel_protocol
        except ImportError as e:
            print(type(e).__name__)
        del sys.modules["shlex"]
        import vantorel_protocol
        from datetime import timedelta
        from vantorel_protocol.utils.batcher import Batcher
        from vantorel_protocol.utils.thread_pool_executor_limited_deque import (
            ThreadPoolExecutorLimitedDeque,
        )
        print(Batcher.__bases__ == (object,))
        pool = ThreadPoolExecutorLimitedDeque(max_workers=1, max_queue_size=1)
        ran = threading.Event()
        pool.submit(ran.set)
        print(ran.wait(10))
        pool.shutdown(wait=True)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["ModuleNotFoundError", "True", "True"]


def test_importer_refuses_a_module_outside_its_table():
    import vantorel_protocol  # noqa: F401 - installs the importer

    importer = next(f for f in sys.meta_path if type(f).__name__ == "_Importer")
    expected = r"^no module named 'vantorel_protocol\.nope' in vantorel_protocol$"
    with pytest.raises(ImportError, match=expected):
        importer.exec_module(types.ModuleType("vantorel_protocol.nope"))


def test_every_type_is_safe_to_build_and_use_from_python():
    # Sweeps every class the package defines, found by module and by the
    # collector, so that a new type is covered without being named here.
    code = "MODULES = " + repr(MODULES) + "\n" + '''
import gc, importlib, sys

for name in MODULES:
    importlib.import_module(name)

def ours(value):
    return isinstance(value, type) and str(getattr(value, "__module__", "")).startswith(
        "vantorel_protocol")

found = {}
for value in [v for name in MODULES for v in vars(sys.modules[name]).values()] + gc.get_objects():
    if ours(value):
        found.setdefault(value.__module__ + "." + value.__qualname__, value)

problems = []

def poke(label, action):
    try:
        return action()
    except SystemError as e:
        problems.append(f"{label}: {e!r}")
    except Exception:
        pass

for qualname, cls in sorted(found.items()):
    print(qualname, flush=True)  # the last name printed is the culprit of a crash
    poke(f"repr({qualname})", lambda: repr(cls))
    refused = []
    for how, make in (("()", cls), (".__new__", lambda: cls.__new__(cls))):
        try:
            made = make()
        except TypeError:
            refused.append(how)
            continue
        except SystemError as e:
            problems.append(f"{qualname}{how}: {e!r}")
            continue
        except Exception:
            continue
        poke(f"repr({qualname}{how})", lambda: repr(made))
        iterator = poke(f"iter({qualname}{how})", lambda: iter(made))
        if iterator is not None:
            poke(f"next({qualname}{how})", lambda: next(iterator))
    # A C-level type (no instance dict) without a constructor of its own is
    # made by C++ alone: it refuses both ways.
    own_init = type(cls.__dict__.get("__init__")).__name__ not in ("NoneType", "wrapper_descriptor")
    if cls.__dictoffset__ == 0 and not own_init and refused != ["()", ".__new__"]:
        problems.append(f"{qualname} can be built from Python: {refused}")
print("PROBLEMS", problems)
print("TYPES", len(found))
'''
    result = run_child(code)
    assert result.returncode == 0, result.stdout[-2000:] + result.stderr[-2000:]
    lines = result.stdout.splitlines()
    assert lines[-2] == "PROBLEMS []"
    assert int(lines[-1].split()[1]) >= 40
    for name in ("vantorel_protocol.base_runner._GenerateIterator",
                 "vantorel_protocol.base_runner._Prepend",
                 "vantorel_protocol.base_runner._ChunkedRequest"):
        assert name in lines
