"""The package entry: one extension module serving every module by name."""
import copy
import enum
import pathlib
import pickle
import re
import subprocess
import sys
import types
import typing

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
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "['BaseRunner', 'get_item_id', 'register_item_abort_callback', 'shutdown_abort_executor']",
        "True",
        "False",
        "True",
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
        ("abc", "ValueError: VANTOREL_TIME_BETWEEN_STREAM_REQUESTS='abc': "
                "invalid literal for int() with base 10: 'abc'"),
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
    for name in ("vantorel_protocol.function",
                 "vantorel_protocol.base_runner._GenerateIterator",
                 "vantorel_protocol.base_runner._Prepend",
                 "vantorel_protocol.base_runner._ChunkedRequest"):
        assert name in lines


# What a class holds that is no method of its own making: classes, Python
# functions (an enum's), static and class methods, C types' slot wrappers;
# and an enum's own _sunder_ names.
NOT_METHODS = (type, types.FunctionType, staticmethod, classmethod, types.WrapperDescriptorType,
               types.MethodDescriptorType, types.ClassMethodDescriptorType)


def methods_of_the_package_classes():
    """(class, attribute name, accessor) for every method that the package's
    Python-level classes hold: functions, abstract hooks, and properties'
    accessors (accessor names fget/fset/fdel; None for a plain method)."""
    import importlib

    rows = []
    for module in MODULES:
        for cls in vars(importlib.import_module(module)).values():
            if (not isinstance(cls, type) or cls.__module__ != module
                    or type(cls).__name__ == "_NativeType"):  # a pybind11 class
                continue
            for name, value in vars(cls).items():
                if isinstance(value, property):
                    rows += [(cls, name, accessor) for accessor in ("fget", "fset", "fdel")
                             if getattr(value, accessor) is not None]
                elif (callable(value) and not isinstance(value, NOT_METHODS)
                      and not (isinstance(cls, enum.EnumMeta) and enum._is_sunder(name))):
                    rows.append((cls, name, None))
    return rows


METHODS = methods_of_the_package_classes()


def test_the_method_sweep_finds_every_kind():
    found = {(cls.__name__, name, accessor) for cls, name, accessor in METHODS}
    assert {("BaseRunner", "stop", None), ("BaseRunner", "__init__", None),
            ("BaseRunner", "runner_item_predict", None), ("UnbufferedStream", "__next__", None),
            ("Watchdog", "_run", None), ("HealthProbeRequestHandler", "do_GET", None)} <= found
    assert any(accessor for _, _, accessor in found)


# A method read from one of the package's classes behaves as a Python
# function does there: read from the class it is itself, so that stored back
# (a monkeypatch restored by hand) or aliased in another class it still binds
# to the instance it is read from.
@pytest.mark.parametrize("cls, name, accessor", METHODS, ids=[
    f"{c.__name__}.{n}" + (f".{a}" if a else "") for c, n, a in METHODS])
def test_a_method_read_from_its_class_binds_again(monkeypatch, cls, name, accessor):
    if accessor:
        method = getattr(cls.__dict__[name], accessor)
    else:
        method = getattr(cls, name)
        assert method is cls.__dict__[name]
        monkeypatch.setattr(cls, name, getattr(cls, name))
        assert cls.__dict__[name] is method
    holder = type("Holder", (), {"alias": method})()
    bound = holder.alias
    assert (bound.__self__, bound.__func__) == (holder, method)
    assert method.__name__ == name
    assert typing.get_type_hints(method) == {}  # as for a function without annotations
    if not accessor:
        # Pickled and copied by reference, as a function is.
        assert pickle.loads(pickle.dumps(method)) is method and copy.copy(method) is method


def test_stored_back_and_aliased_methods_run(monkeypatch):
    from vantorel_protocol.utils.buffered_stream import UnbufferedStream as Stream

    for name in ("__init__", "__iter__", "__next__", "__enter__", "__exit__", "stop"):
        monkeypatch.setattr(Stream, name, getattr(Stream, name))

    class Aliasing(Stream):
        read = Stream.__next__
        close_stream = Stream.stop
        start = Stream.__init__

    with Stream(iter([1, 2])) as stream:
        assert list(stream) == [1, 2]
    aliasing = Aliasing(iter([3, 4]))
    assert aliasing.read() == 3
    aliasing.start(iter([5]))
    assert [*aliasing] == [5] and aliasing.close_stream() is None


# A method of the package's classes refuses an instance of another class, as
# the interpreter's own method descriptors do, before its body runs.
@pytest.mark.parametrize("cls, name, accessor", METHODS, ids=[
    f"{c.__name__}.{n}" + (f".{a}" if a else "") for c, n, a in METHODS])
def test_a_method_refuses_an_instance_of_another_class(cls, name, accessor):
    method = getattr(cls.__dict__[name], accessor) if accessor else getattr(cls, name)
    with pytest.raises(TypeError) as raised:
        method(object())
    assert str(raised.value) == (
        f"descriptor '{name}' requires a '{cls.__name__}' object but received a 'object'")


def test_a_method_called_without_its_instance_says_so():
    from vantorel_protocol import BaseRunner

    for call, text in (
            (lambda: BaseRunner.stop(1, 2, 3),
             "descriptor 'stop' requires a 'BaseRunner' object but received a 'int'"),
            (BaseRunner.stop, "descriptor 'stop' of 'BaseRunner' object needs an argument")):
        with pytest.raises(TypeError) as raised:
            call()
        assert str(raised.value) == text


def module_functions():
    import importlib
    import inspect

    return [(module, name, value) for module in MODULES
            for name, value in vars(importlib.import_module(module)).items()
            if inspect.isroutine(value) and getattr(value, "__module__", None) == module]


# A module function is a built-in function bound to its module, as a C
# extension's are: stored on a class (a host's alias) it does not bind.
def test_module_functions_stored_on_a_class_do_not_bind(monkeypatch):
    import inspect

    import vantorel_protocol
    from vantorel_protocol import base_runner
    from vantorel_protocol.utils import health

    monkeypatch.setattr(base_runner, "_abort_callback", base_runner._abort_callback)

    class Host:
        current_item = vantorel_protocol.get_item_id
        on_abort = vantorel_protocol.register_item_abort_callback
        serving = health.is_server_running

    host = Host()
    # Another test of the session may have started the probe server.
    for name, args, expected in (("current_item", (), None), ("on_abort", (print,), None),
                                 ("serving", (), health.is_server_running())):
        assert getattr(host, name)(*args) == expected, name
    functions = module_functions()
    assert len(functions) > 25
    wrong = []
    for module, name, function in functions:
        holder = type("Holder", (), {"alias": function})()
        if not (inspect.isbuiltin(function) and function.__self__ is sys.modules[module]
                and holder.alias is function):
            wrong.append(f"{module}.{name}")
    assert wrong == []


def test_a_profiler_lists_the_package_functions():
    import cProfile
    import pstats

    from vantorel_protocol.utils import video_metadata

    profile = cProfile.Profile()
    profile.enable()
    for value in ("3", 4):
        video_metadata._to_int(value)
    profile.disable()
    listed = [name for _, _, name in pstats.Stats(profile).stats]
    assert "<built-in method vantorel_protocol.utils.video_metadata._to_int>" in listed, listed
