"""Objects whose __init__ has not run: what test frameworks, copy helpers and
mocks make when they call a class's __new__ alone."""
import importlib
import inspect

import pytest

from childproc import run_child
from test_package import MODULES

NOT_INITIALISED = "object is not initialised: its __init__ has not run"

# In one child per module: every class that the module defines, made by
# __new__ alone, and every member that the package's classes in its MRO
# define touched: properties read and set, methods called with as many
# arguments as they require (None each: the instance is checked first).
# Each touch is printed before it runs, so that a crash names its culprit.
SWEEP = r'''
import copy, importlib, inspect, pickle, sys

# Members that an instance's use does not reach, or that are the class's
# own description.
SKIPPED = {"__init__", "__new__", "__init_subclass__", "__subclasshook__", "__class_getitem__",
           "__dict__", "__weakref__", "__module__", "__qualname__", "__doc__", "__slots__",
           "__abstractmethods__", "_abc_impl", "__signature__", "__text_signature__"}

def outcome(action):
    try:
        value = action()
    except Exception as error:
        return f"{type(error).__name__}: {str(error).splitlines()[0] if str(error) else ''}"
    return "ok"

def own_members(cls):
    seen = set()
    for klass in cls.__mro__:
        if not klass.__module__.startswith("vantorel_protocol"):
            continue
        for name, raw in vars(klass).items():
            if name not in seen and name not in SKIPPED:
                seen.add(name)
                yield name, raw

def touches(obj, name, raw):
    if isinstance(raw, (staticmethod, classmethod, type)):
        return
    if hasattr(type(raw), "__set__") or isinstance(raw, property):
        yield "get", lambda: getattr(obj, name)
        if getattr(raw, "fset", True) is not None:
            yield "set", lambda: setattr(obj, name, None)
        return
    if not callable(raw):
        return
    def call():
        method = getattr(obj, name)
        try:
            required = sum(1 for p in inspect.signature(method).parameters.values()
                           if p.default is p.empty and p.kind in (p.POSITIONAL_ONLY,
                                                                  p.POSITIONAL_OR_KEYWORD))
        except (TypeError, ValueError):
            required = 0
        return method(*[None] * required)
    yield "call", call

module = importlib.import_module(sys.argv[1])
for class_name, cls in list(vars(module).items()):
    if not isinstance(cls, type) or cls.__module__ != module.__name__:
        continue
    print("CLASS", class_name, flush=True)
    if getattr(cls, "__abstractmethods__", None):
        # As a host's subclass with its hooks.
        cls = type(class_name, (cls,), {n: lambda self, *a, **k: None
                                        for n in cls.__abstractmethods__})
    try:
        obj = cls.__new__(cls)
    except TypeError:
        print("REFUSED", class_name, flush=True)
        continue
    native = any(base.__name__ == "pybind11_object" for base in type(obj).__mro__)
    for name, raw in own_members(cls):
        for kind, action in touches(obj, name, raw):
            print("TOUCH", class_name, name, kind, flush=True)
            print("GAVE", native, class_name, name, kind, outcome(action), flush=True)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        print("TOUCH", class_name, "pickle", protocol, flush=True)
        outcome(lambda: pickle.loads(pickle.dumps(obj, protocol)))
    for helper in (copy.copy, copy.deepcopy):
        print("TOUCH", class_name, helper.__name__, flush=True)
        outcome(lambda: helper(obj))
print("SWEPT", flush=True)
'''


def defined_classes(module_name):
    module = importlib.import_module(module_name)
    return sorted(name for name, value in vars(module).items()
                  if isinstance(value, type) and value.__module__ == module_name)


def wrong_outcome(native, member, kind, gave):
    """Why an outcome is wrong, or None. A pybind11 class refuses every use
    of its own members with the one TypeError (pickling with its own); a
    class with a Python body behaves as a Python class does, whose __init__
    sets what its methods read."""
    if not native:
        return None
    if member in ("__reduce__", "__reduce_ex__") and gave.startswith("TypeError: cannot pickle"):
        return None
    if gave.startswith("TypeError: ") and gave.endswith(NOT_INITIALISED):
        return None
    return "not refused"


@pytest.mark.parametrize("module", MODULES)
def test_every_class_made_by_new_alone_refuses_use_or_is_safe(module):
    result = run_child(f"import sys; sys.argv[1:] = [{module!r}]\n" + SWEEP)
    lines = result.stdout.splitlines()
    last = [line for line in lines if line.startswith("TOUCH")][-1:]
    assert result.returncode == 0 and lines[-1:] == ["SWEPT"], (
        result.returncode, last, result.stderr[-1500:])
    assert sorted(line.split()[1] for line in lines if line.startswith("CLASS")) == \
        defined_classes(module)
    wrong = []
    for line in lines:
        if line.startswith("GAVE"):
            _, native, class_name, member, kind, gave = line.split(" ", 5)
            why = wrong_outcome(native == "True", member, kind, gave)
            if why:
                wrong.append((class_name, member, kind, gave, why))
    assert wrong == []


def test_the_refusal_names_the_class_and_init_still_makes_a_working_object():
    from vantorel_protocol.utils.pid_controller import PIDController

    class Tuned(PIDController):
        pass

    for cls in (PIDController, Tuned):
        controller = cls.__new__(cls)
        for use in (lambda: controller.compute(1.0, 0.5), lambda: controller.kp,
                    lambda: PIDController.compute(controller, 1.0, 0.5)):
            with pytest.raises(TypeError) as raised:
                use()
            assert str(raised.value) == f"PIDController {NOT_INITIALISED}"
        # What pickle and copy do: __new__, then the state.
        controller.__init__(2.0, 0.0, 0.0, 0.5)
        assert controller.compute(1.0, 0.5) == pytest.approx(1.0)
        assert controller.kp == 2.0

