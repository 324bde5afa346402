"""The standard library's generic protocols on every object of the package:
pickle at every protocol, copy and deepcopy, inspect.signature and help()."""
import datetime
import importlib
import json
import inspect
import pickle
import pydoc
import re

import pytest

from childproc import run_child
from test_package import MODULES

# Every object that a module's namespace reaches: its names, and what its
# classes hold, both as read from the class and from the class's __dict__.
# Its qualified name is printed before each object is tried, so that a crash
# names its culprit.
SWEEP = '''
import copy, importlib, pickle, sys

def reached(module_name):
    module = importlib.import_module(module_name)
    yield module_name, module
    for name, value in list(vars(module).items()):
        yield f"{module_name}.{name}", value
        if isinstance(value, type) and value.__module__.startswith("vantorel_protocol"):
            for attr, raw in list(vars(value).items()):
                yield f"{module_name}.{name}.__dict__[{attr!r}]", raw
                try:
                    yield f"{module_name}.{name}.{attr}", getattr(value, attr)
                except Exception:
                    pass
    if module_name == "vantorel_protocol":
        for finder in sys.meta_path:
            if type(finder).__module__.startswith("vantorel_protocol"):
                yield "the package's finder", finder
'''


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("module", MODULES)
def test_pickle_and_copy_give_a_result_or_an_exception(module, protocol):
    # copyreg builds the first base that is not a heap type at protocols 0
    # and 1: for a pybind11 class that was pybind11's base type, which aborts.
    code = SWEEP + f'''
for label, value in reached({module!r}):
    print(label, flush=True)
    for attempt in (lambda: pickle.loads(pickle.dumps(value, {protocol})),
                    lambda: copy.copy(value), lambda: copy.deepcopy(value)):
        try:
            attempt()
        except Exception:
            pass
print("SWEPT")
'''
    result = run_child(code)
    assert result.returncode == 0 and result.stdout.endswith("SWEPT\n"), (
        result.returncode, result.stdout[-300:], result.stderr[-1500:])


def test_functions_and_methods_pickle_and_copy_by_reference():
    # As a Python module's functions and methods do: module-level functions,
    # methods of every kind of class (a pybind11 class's too), static methods
    # and abstract hooks.
    code = SWEEP + f'''
import types
MODULES = {MODULES!r}
kinds = set()
wrong = []
for module in MODULES:
    for label, value in reached(module):
        if isinstance(value, (type, types.ModuleType, property, staticmethod)):
            continue
        if not callable(value) or not str(getattr(value, "__module__", "")).startswith(
                "vantorel_protocol") or isinstance(getattr(value, "__self__", None), type(value)):
            continue
        if not hasattr(value, "__qualname__") or type(value).__module__.startswith("enum"):
            continue
        # A class kept under another name is found by reference no more than
        # a Python class would be: nor are its methods.
        owner = value.__qualname__.rpartition(".")[0]
        if owner and not hasattr(sys.modules[value.__module__], owner):
            continue
        kinds.add(type(value).__name__)
        # A class method read from its class is bound afresh at each read:
        # what comes back is equal, as for a Python class's.
        same = (lambda other: other == value) if isinstance(value, types.MethodType) else (
            lambda other: other is value)
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            try:
                back = same(pickle.loads(pickle.dumps(value, protocol)))
            except Exception as error:
                back = repr(error)
            if back is not True:
                wrong.append((label, protocol, back))
        try:
            copied = same(copy.copy(value)) and same(copy.deepcopy(value))
        except Exception as error:
            copied = repr(error)
        if copied is not True:
            wrong.append((label, "copy", copied))
print("KINDS", sorted(kinds))
print("WRONG", wrong)
'''
    result = run_child(code)
    assert result.returncode == 0, result.stderr[-1500:]
    assert result.stdout.splitlines()[-1] == "WRONG []"
    assert "_abstractmethod" in result.stdout.splitlines()[-2]


def test_module_functions_are_named_as_a_python_modules_are():
    import vantorel_protocol
    from vantorel_protocol import base_runner
    from vantorel_protocol.utils.pid_controller import PIDController

    assert vantorel_protocol.get_item_id is base_runner.get_item_id
    assert base_runner._abort_callback is base_runner._default_abort_callback
    assert (base_runner.get_item_id.__qualname__, base_runner.get_item_id.__module__) == (
        "get_item_id", "vantorel_protocol.base_runner")
    assert PIDController.__dict__["compute"].__qualname__ == "PIDController.compute"


def test_objects_that_hold_native_state_refuse_pickling_with_a_type_error():
    code = '''
import copy, pickle, sys
from vantorel_protocol.base_runner import process_chunked_request
from vantorel_protocol.utils.pid_controller import PIDController
finder = [f for f in sys.meta_path if type(f).__module__ == "vantorel_protocol"][0]
# A pybind11 object, the package's finder, and a native iterator (whose
# protocol 0 and 1 pickles would not load).
for value in (PIDController(1.0, 0.0, 0.0, 0.5), finder, process_chunked_request(None, 1, id)):
    for attempt in [lambda p=p: pickle.dumps(value, p) for p in range(6)] + [
            lambda: copy.copy(value), lambda: copy.deepcopy(value)]:
        try:
            attempt()
            print("PICKLED", type(value).__name__)
        except TypeError as error:
            name = type(value).__module__ + "." + type(value).__qualname__
            assert str(error) == f"cannot pickle {name!r} object", error
print("DONE")
'''
    result = run_child(code)
    assert (result.returncode, result.stdout) == (0, "DONE\n"), result.stderr[-1500:]


def test_no_constructor_of_the_package_aborts_on_wrong_arguments():
    # Every type that the package's objects reach through their classes and
    # bases, pybind11's base type among them (the package's own, named
    # vantorel_protocol._NativeObject), and a Python subclass of
    # that base, which registers no C++ type.
    code = f"""
import gc, importlib, sys
for name in {MODULES!r}:
    importlib.import_module(name)
found = {{}}
for value in [v for m in {MODULES!r} for v in vars(sys.modules[m]).values()] + gc.get_objects():
    for cls in ([value] if isinstance(value, type) else []) + [type(value)]:
        if str(getattr(cls, "__module__", "")).startswith("vantorel_protocol"):
            for base in cls.__mro__:
                found.setdefault(base.__module__ + "." + base.__qualname__, base)
base = found["vantorel_protocol._NativeObject"]
found["Subclass"] = type("Subclass", (base,), {{}})
for qualname, cls in sorted(found.items()):
    print(qualname, flush=True)
    for args, kwargs in (((object(),), {{}}), ((1, 2, 3, 4, 5, 6, 7), {{"x": 1}})):
        try:
            cls(*args, **kwargs)
        except SystemError as error:
            print("SYSTEMERROR", qualname, error)
        except Exception:
            pass
for cls in (base, found["Subclass"]):
    try:
        cls()
    except TypeError as error:
        print("REFUSED", error)
print("TYPES", len(found))
"""
    result = run_child(code)
    assert result.returncode == 0, (result.stdout[-300:], result.stderr[-1500:])
    assert "SYSTEMERROR" not in result.stdout
    assert result.stdout.count("REFUSED cannot create") == 2, result.stdout[-500:]
    assert int(result.stdout.split()[-1]) >= 40


def test_a_value_of_the_wrong_type_raises_what_python_raises():
    # pybind11's own error for a value it cannot convert is a RuntimeError
    # that names C++ types.
    from vantorel_protocol.base_runner import MultiAcquireSemaphore
    from vantorel_protocol.utils.auto_annotation_task.logger import FrameLogger
    from vantorel_protocol.utils.auto_annotation_task.metrics import TaskMetrics
    from vantorel_protocol.utils.batcher import Batcher
    from vantorel_protocol.utils.pid_controller import PIDController
    from vantorel_protocol.utils.thread_pool_executor_limited_deque import (
        ThreadPoolExecutorLimitedDeque)

    def set_chance():
        TaskMetrics().current_frame_drop_chance = "x"

    def wait_until_idle(timeout):
        executor = ThreadPoolExecutorLimitedDeque(max_workers=1, max_queue_size=2)
        try:
            executor.wait_until_idle(None, timeout)
        finally:
            executor.shutdown()

    cases = [
        (lambda: TaskMetrics(frames_processed=1.5), TypeError,
         "frames_processed: expected int, got float"),
        (lambda: TaskMetrics(1, "2"), TypeError, "frames_dropped: expected int, got str"),
        (set_chance, TypeError, "current_frame_drop_chance: expected float, got str"),
        (lambda: TaskMetrics(upload_queue_size=2 ** 70), OverflowError,
         "upload_queue_size: int out of range"),
        (lambda: Batcher(batch_size=2 ** 70, max_interval=datetime.timedelta(seconds=1)),
         OverflowError, "int out of range"),
        # An int too large for a float, as float(10**400) refuses it: taken
        # as a float parameter or converted inside the call.
        (lambda: PIDController(10 ** 400, 0.0, 0.0), OverflowError,
         "int too large to convert to float"),
        (lambda: PIDController(1.0, 0.0, 0.0).compute(0.0, 1.0, dt=-10 ** 400), OverflowError,
         "int too large to convert to float"),
        (lambda: FrameLogger(None, 10 ** 400), OverflowError,
         "int too large to convert to float"),
        (lambda: wait_until_idle(10 ** 400), OverflowError, "int too large to convert to float"),
        (lambda: setattr(PIDController(1.0, 0.0, 0.0), "kp", 10 ** 400), OverflowError,
         "int too large to convert to float"),
        (lambda: setattr(FrameLogger(None, 1.0), "log_interval_seconds", -10 ** 400),
         OverflowError, "int too large to convert to float"),
        # An int out of range for an integer parameter; a float stays a mismatch.
        (lambda: MultiAcquireSemaphore(1).acquire(2 ** 63), OverflowError, "int out of range"),
        (lambda: MultiAcquireSemaphore(-2 ** 70), OverflowError, "int out of range"),
        (lambda: MultiAcquireSemaphore(1).release(1.0), TypeError, None),
    ]
    for make, kind, text in cases:
        with pytest.raises(kind) as raised:
            make()
        assert text is None or str(raised.value) == text


def test_calls_of_the_wrong_shape_are_refused_in_pythons_words():
    # Every public function and class, called with more arguments than it
    # takes and a keyword it lacks: the interpreter's own wording, under the
    # function's qualified name, never pybind11's list of bindings.
    code = """
import importlib, json
import test_generic_protocols as g
from test_package import MODULES
for name in MODULES:
    for label, value in g.public_names(importlib.import_module(name)):
        if not (callable(value) and label.count(".") == name.count(".") + 1) or (
                isinstance(value, type) and issubclass(value, BaseException)):
            continue
        try:
            value(*[object()] * 7, unexpected_keyword=1)
        except TypeError as error:
            print(label[len(name) + 1:] + ("", ".__init__")[isinstance(value, type)])
            print(json.dumps(str(error)))
        except Exception:
            pass
"""
    result = run_child(code)
    assert result.returncode == 0, result.stderr[-1500:]
    lines = result.stdout.splitlines()
    refusals = dict(zip(lines[::2], map(json.loads, lines[1::2])))
    assert len(refusals) > 30 and "Batcher.__init__" in refusals
    # An abstract class refuses before its initialiser runs; TaskMetrics
    # reads its fields by name itself.
    del refusals["BaseRunner.__init__"], refusals["TaskMetrics.__init__"]
    # (An initialiser inherited from the standard library is named by its own class.)
    pythons = re.compile(r"[\w.]+\(\) (got an unexpected keyword argument 'unexpected_keyword'"
                         r"|takes (?:at most )?\d+ (?:positional )?arguments)")
    wrong = {qualname: text for qualname, text in refusals.items() if not pythons.match(text)}
    assert wrong == {}
    assert refusals["Batcher.__init__"].startswith("Batcher.__init__() ")


def test_argument_errors_read_as_pythons():
    from runners import EchoRunner
    from vantorel_protocol import get_item_id, register_item_abort_callback
    from vantorel_protocol.utils.buffered_stream import UnbufferedStream
    from vantorel_protocol.utils.health import is_server_running, start_health_server_thread
    from vantorel_protocol.utils.pid_controller import PIDController
    from vantorel_protocol.utils.video_metadata import _to_int

    stream = UnbufferedStream(iter([]))
    cases = [
        (lambda: EchoRunner(), "BaseRunner.__init__() missing 3 required positional arguments: "
                               "'runner_id', 'nodepool_id', and 'compute_cluster_id'"),
        (lambda: stream.stop(1, 2, 3),
         "UnbufferedStream.stop() takes 1 positional argument but 4 were given"),
        (lambda: get_item_id(1), "get_item_id() takes 0 positional arguments but 1 was given"),
        (lambda: register_item_abort_callback(),
         "register_item_abort_callback() missing 1 required positional argument: 'callback'"),
        (lambda: is_server_running(x=1),
         "is_server_running() got an unexpected keyword argument 'x'"),
        (lambda: _to_int("3", value="4"), "_to_int() got multiple values for argument 'value'"),
        (lambda: start_health_server_thread(1, 2, 3),
         "start_health_server_thread() takes from 0 to 2 positional arguments but 3 were given"),
        (lambda: PIDController(1.0),
         "PIDController.__init__() missing 2 required positional arguments: 'ki' and 'kd'"),
        (lambda: PIDController(1.0, kp=1.0, ki=0.0, kd=0.0),
         "PIDController.__init__() got multiple values for argument 'kp'"),
    ]
    for call, text in cases:
        with pytest.raises(TypeError) as raised:
            call()
        assert str(raised.value) == text
    # Arguments of the right shape and a wrong type: pybind11's list of
    # bindings, under the qualified name and in Python's names.
    with pytest.raises(TypeError) as raised:
        PIDController("a", 0.0, 0.0, 0.5)
    text = str(raised.value).partition("Invoked with:")[0]
    assert text.startswith("PIDController.__init__(): incompatible constructor arguments")
    assert CPP_NAMES.findall(text) == []


def test_task_metrics_shows_its_fields_as_its_signature():
    from vantorel_protocol.utils.auto_annotation_task.metrics import TaskMetrics

    shown = {name: p.default for name, p in inspect.signature(TaskMetrics).parameters.items()}
    made = TaskMetrics()
    assert shown == {name: getattr(made, name) for name in shown}
    assert repr(made) == "TaskMetrics(" + ", ".join(f"{n}={v!r}" for n, v in shown.items()) + ")"


# What help() must never show a model team: C++ types in a signature line.
CPP_NAMES = re.compile(r"(?::|->) *(?:handle|object)\b|detail::|accessor|PyCapsule|std::")


def public_names(module):
    """(label, value) for the module's public names and, for its public
    classes, their public methods and initialiser."""
    names = getattr(module, "__all__", None) or [
        n for n, v in vars(module).items()
        if not n.startswith("_") and getattr(v, "__module__", None) == module.__name__]
    for name in names:
        value = getattr(module, name)
        yield f"{module.__name__}.{name}", value
        if isinstance(value, type) and not issubclass(value, BaseException):
            for attr, raw in vars(value).items():
                if attr != "__init__" and attr.startswith("_") or isinstance(raw, type):
                    continue
                method = getattr(value, attr)  # a class or static method as it is called
                if callable(method):
                    yield f"{module.__name__}.{name}.{attr}", method


def own_doc(value):
    # inspect.getdoc() falls back to a base class's text, which would let a
    # class or method with no words of its own pass.
    doc = vars(value).get("__doc__") if isinstance(value, type) else value.__doc__
    return (doc or "").strip()


@pytest.mark.parametrize("module", MODULES)
def test_help_shows_python_signatures_and_docstrings(module):
    module = importlib.import_module(module)
    text = pydoc.render_doc(module, renderer=pydoc.plaintext)
    assert CPP_NAMES.findall(text) == []
    assert "pybind11" not in text  # a class's bases included
    lacking = [] if own_doc(module) else [(module.__name__, "no docstring")]
    for label, value in public_names(module):
        if isinstance(value, type):
            # Every public property says what it holds.
            lacking += [(f"{label}.{name}", "no docstring") for name, raw in vars(value).items()
                        if isinstance(raw, property) and not name.startswith("_")
                        and not (raw.__doc__ or "").strip()]
            # A parameter is named as the function reads it, not "arg0".
            for name, raw in vars(value).items():
                function = getattr(raw, "__func__", raw)
                try:
                    names = inspect.signature(function).parameters
                except (TypeError, ValueError):
                    continue
                lacking += [(f"{label}.{name}", f"parameter {p}") for p in names
                            if re.fullmatch(r"arg\d+", p)]
        if not callable(value):
            continue
        if not own_doc(value) and not (
                # A constructor's arguments may be told by its class.
                label.endswith(".__init__") and own_doc(getattr(module, label.split(".")[-2]))):
            lacking.append((label, "no docstring"))
        # An exception class has no signature, as one defined in Python has none.
        if isinstance(value, type) and issubclass(value, BaseException):
            continue
        try:
            parameters = inspect.signature(value).parameters.values()
        except (TypeError, ValueError) as error:
            lacking.append((label, f"no signature: {error}"))
            continue
        # (*args, **kwargs) tells a reader nothing of what the callable takes.
        if parameters and {p.kind for p in parameters if p.name != "self"} == {
                inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD}:
            lacking.append((label, "a signature of *args and **kwargs only"))
    assert lacking == []


def test_signatures_keep_python_defaults():
    from vantorel_protocol import BaseRunner, shutdown_abort_executor

    assert str(inspect.signature(shutdown_abort_executor)) == "()"
    assert "runner_id" in inspect.signature(BaseRunner.__init__).parameters
    assert str(inspect.signature(BaseRunner.force_stop)) == "(self, /, signum=None, frame=None)"


def test_the_package_says_what_it_is():
    import vantorel_protocol

    lines = vantorel_protocol.__doc__.strip().splitlines()
    assert len(lines) == 2 and "BaseRunner" in vantorel_protocol.__doc__


def test_the_request_side_of_a_pass_refuses_pickling():
    # What only a running pass makes (its request side, its response reader,
    # the output sequence), found through the collector inside the hook.
    code = '''
import copy, gc, pickle, secrets
from vantorel_platform import LocalPlatform
from vantorel_platform.builders import runner_item
from vantorel_grpc.grpc.api import resources_pb2
from runners import EchoRunner, serving, posts_of

seen = {}

class Looking(EchoRunner):
    def runner_item_predict(self, request):
        for value in gc.get_objects():
            name = type(value).__module__ + "." + type(value).__qualname__
            if name.startswith("vantorel_protocol.") and name not in seen:
                seen[name] = []
                for attempt in [lambda p=p: pickle.dumps(value, p) for p in range(6)] + [
                        lambda: copy.copy(value), lambda: copy.deepcopy(value)]:
                    try:
                        attempt()
                        seen[name].append("ok")
                    # A method of a class that its module no longer holds
                    # (the package's finder) is not found by reference.
                    except (TypeError, pickle.PicklingError) as error:
                        seen[name].append(str(error))
        return super().runner_item_predict(request)

token = secrets.token_hex(8)
platform = LocalPlatform(token=token)
platform.start()
try:
    platform.enqueue("runner-1", runner_item("u-1", resources_pb2.UNARY_UNARY, ["a"]))
    with serving({"base_url": platform.base_url, "pat": token}, Looking):
        posts_of(platform, "u-1")
finally:
    platform.stop()
for name, outcomes in sorted(seen.items()):
    print(name, outcomes.count("ok"), len(outcomes))
print("DONE")
'''
    result = run_child(code, timeout=120)
    assert result.returncode == 0 and result.stdout.endswith("DONE\n"), result.stderr[-1500:]
    pickled = {name: (int(ok), int(tried)) for name, ok, tried in
               (line.split() for line in result.stdout.splitlines()[:-1])}
    # Its queue and hand-off live in this process only: refused every time, by a TypeError.
    assert pickled["vantorel_protocol.base_runner._SendIterator"] == (0, 8), result.stdout
