"""BaseRunner construction: arguments, environment, attributes, description."""
import inspect
import os
import pydoc
import re
import signal
import threading

import pytest

from childproc import child_env, run_child
from runners import EchoRunner, make_runner
import vantorel_protocol
from vantorel_protocol import BaseRunner, base_runner
from vantorel_protocol.utils.health import HealthProbeRequestHandler


@pytest.fixture
def clean_env(monkeypatch):
    for name in ("VANTOREL_USER_ID", "VANTOREL_MAX_BATCH_SIZE", "MAX_CONN_ERROR_INTERVAL_SEC",
                 "VANTOREL_RUNNER_REPLICA_ID"):
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


def test_attributes_of_a_constructed_runner(platform_client_kwargs, clean_env):
    HealthProbeRequestHandler.is_ready = HealthProbeRequestHandler.is_startup = True
    runner = make_runner(platform_client_kwargs)
    assert (runner.runner_id, runner.nodepool_id, runner.compute_cluster_id) == (
        "runner-1", "nodepool-1", "cluster-1")
    assert runner.user_id == "user-1" and runner.is_stop is False
    assert runner.max_batch_inputs == 4 and runner.num_parallel_polls == 4
    assert runner.max_conn_error_interval_sec == 1800 and runner._conn_error_count == 0
    assert re.fullmatch(r"[0-9a-f]{32}", runner.runner_replica_id)
    assert runner.auto_annotation_tasks == {} and runner._active_streams == set()
    assert runner.stub is not None and runner.channel is not None
    assert runner.logger is base_runner.logger
    assert runner.base == platform_client_kwargs["base_url"]
    assert runner.user_app_id.user_id == "user-1" and runner.user_app_id.app_id == ""
    assert not (HealthProbeRequestHandler.is_alive or HealthProbeRequestHandler.is_ready
                or HealthProbeRequestHandler.is_startup)
    assert signal.getsignal(signal.SIGTERM) == runner.stop
    assert str(runner) == "Runner Details: \nid=runner-1\n"
    assert make_runner(platform_client_kwargs).runner_replica_id != runner.runner_replica_id


@pytest.mark.parametrize(
    "env, kwargs, expected",
    [
        ({"VANTOREL_USER_ID": "env-user"}, {"user_id": None}, {"user_id": "env-user"}),
        ({"VANTOREL_USER_ID": "env-user"}, {"user_id": ""}, {"user_id": "env-user"}),
        ({"VANTOREL_USER_ID": "env-user"}, {"user_id": "arg-user"}, {"user_id": "arg-user"}),
        ({"VANTOREL_MAX_BATCH_SIZE": "16"}, {"num_parallel_polls": 2}, {"max_batch_inputs": 16}),
        ({"VANTOREL_MAX_BATCH_SIZE": " 8 "}, {}, {"max_batch_inputs": 8}),
        ({}, {"num_parallel_polls": 3}, {"max_batch_inputs": 3}),
        ({"MAX_CONN_ERROR_INTERVAL_SEC": "60"}, {}, {"max_conn_error_interval_sec": 60}),
        ({"VANTOREL_RUNNER_REPLICA_ID": "replica-7"}, {}, {"runner_replica_id": "replica-7"}),
        ({"VANTOREL_RUNNER_REPLICA_ID": ""}, {}, {"runner_replica_id": ""}),
    ],
)
def test_configuration_from_arguments_and_environment(platform_client_kwargs, clean_env, env,
                                                      kwargs, expected):
    for name, value in env.items():
        clean_env.setenv(name, value)
    runner = make_runner(platform_client_kwargs, **kwargs)
    for name, value in expected.items():
        assert getattr(runner, name) == value


@pytest.mark.parametrize(
    "env, kwargs, error, message",
    [
        ({}, {"user_id": None}, base_runner.UserError,
         "Set VANTOREL_USER_ID as environment variables or pass user_id as input arguments"),
        ({"VANTOREL_MAX_BATCH_SIZE": "x"}, {}, ValueError, "invalid literal for int()"),
        ({"VANTOREL_MAX_BATCH_SIZE": ""}, {}, ValueError,
         "VANTOREL_MAX_BATCH_SIZE must be a positive integer, got ''"),
        ({"VANTOREL_MAX_BATCH_SIZE": "-2"}, {}, ValueError,
         "VANTOREL_MAX_BATCH_SIZE must be a positive integer, got '-2'"),
        ({"VANTOREL_MAX_BATCH_SIZE": "9223372036854775808"}, {}, ValueError,
         "VANTOREL_MAX_BATCH_SIZE must be a positive integer of at most 9223372036854775807, "
         "got '9223372036854775808'"),
        ({}, {"num_parallel_polls": 0}, ValueError,
         "num_parallel_polls must be a positive integer, got 0"),
        ({"MAX_CONN_ERROR_INTERVAL_SEC": "1.5"}, {}, ValueError, "invalid literal for int()"),
        ({}, {"no_such_field": 1}, ValueError, "no_such_field"),
    ],
)
def test_refused_configuration_installs_nothing(platform_client_kwargs, clean_env, env, kwargs,
                                                error, message):
    for name, value in env.items():
        clean_env.setenv(name, value)
    before = signal.getsignal(signal.SIGTERM)
    with pytest.raises(error) as info:
        make_runner(platform_client_kwargs, **kwargs)
    assert message in str(info.value)
    assert signal.getsignal(signal.SIGTERM) is before


class Index:
    """An integer-like object of the host's (numpy's integers are such)."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


# Only a positive integer is a number of poll threads: anything else is
# refused by the constructor, under the keyword's name, whether or not
# VANTOREL_MAX_BATCH_SIZE sets the batch size apart from it.
@pytest.mark.parametrize("batch_size", [None, "8"], ids=["batch-from-polls", "batch-from-env"])
@pytest.mark.parametrize("value, error, shown", [
    (0, ValueError, "0"),
    (-1, ValueError, "-1"),
    (2.5, TypeError, "2.5"),
    (2.0, TypeError, "2.0"),
    ("2", TypeError, "'2'"),
    (True, TypeError, "True"),
    (None, TypeError, "None"),
    (Index(0), ValueError, "<"),
    (2**63, ValueError, "of at most 9223372036854775807, got 9223372036854775808"),
])
def test_num_parallel_polls_other_than_a_positive_integer_is_refused(
        platform_client_kwargs, clean_env, batch_size, value, error, shown):
    if batch_size is not None:
        clean_env.setenv("VANTOREL_MAX_BATCH_SIZE", batch_size)
    with pytest.raises(error) as info:
        make_runner(platform_client_kwargs, num_parallel_polls=value)
    assert str(info.value).startswith("num_parallel_polls must be a positive integer")
    assert shown in str(info.value)


def test_num_parallel_polls_takes_an_integer_like_object(platform_client_kwargs, clean_env):
    runner = make_runner(platform_client_kwargs, num_parallel_polls=Index(3))
    assert type(runner.num_parallel_polls) is int
    assert runner.num_parallel_polls == runner.max_batch_inputs == 3


def test_user_error_class():
    assert base_runner.UserError.__bases__ == (Exception,)
    assert base_runner.UserError.__doc__ == "User Error"


def test_extra_keyword_arguments_become_runner_fields(platform_client_kwargs):
    runner = make_runner(platform_client_kwargs, description="a model")
    assert list(runner.kwargs) == ["description", "id"]
    assert runner.description == "a model" and runner.runner_info.id == "runner-1"
    assert str(runner) == "Runner Details: \ndescription=a model, id=runner-1\n"

    runner = make_runner(platform_client_kwargs, id="other", description="d")
    assert list(runner.kwargs.items()) == [("id", "runner-1"), ("description", "d")]
    # A keyword that the message has no field for refuses the construction.
    with pytest.raises(ValueError, match='Protocol message Runner has no "model" field'):
        make_runner(platform_client_kwargs, model="m")


def test_attribute_fallback_reads_the_runner_message(platform_client_kwargs):
    runner = make_runner(platform_client_kwargs)
    assert runner.description == ""  # a field never set reads as its default
    assert not hasattr(runner, "no_such_name")
    with pytest.raises(AttributeError):
        runner.no_such_name
    # Before the constructor ran there is no message to fall back on.
    bare = EchoRunner.__new__(EchoRunner)
    with pytest.raises(AttributeError, match="runner_info"):
        bare.runner_info
    with pytest.raises(AttributeError):
        bare.description


def test_hooks_are_abstract_and_base_versions_raise(platform_client_kwargs):
    with pytest.raises(TypeError, match="abstract"):
        BaseRunner("r", "n", "c", user_id="u", **platform_client_kwargs)

    class ThreeHooks(BaseRunner):
        def get_runner_item_output_for_status(self, status):
            pass

        def runner_item_predict(self, request):
            return super().runner_item_predict(request)

        def runner_item_generate(self, request):
            pass

    with pytest.raises(TypeError, match="runner_item_stream"):
        make_runner(platform_client_kwargs, ThreeHooks)

    runner = make_runner(platform_client_kwargs)
    for name, args in [("runner_item_predict", (None,)), ("runner_item_generate", (None,)),
                       ("runner_item_stream", (iter(()),))]:
        with pytest.raises(NotImplementedError, match=rf"^{name}\(\) not implemented$"):
            getattr(BaseRunner, name)(runner, *args)


def test_admission(platform_client_kwargs, monkeypatch):
    runner = make_runner(platform_client_kwargs)
    assert runner.admission_control_backoff == 1.0
    monkeypatch.setattr(base_runner, "is_server_running", lambda: False)
    HealthProbeRequestHandler.is_ready = False
    assert runner.check_admission() is True
    monkeypatch.setattr(base_runner, "is_server_running", lambda: True)
    assert runner.check_admission() is False
    runner.is_ready = True  # on the runner object: changes nothing
    assert runner.check_admission() is False
    HealthProbeRequestHandler.is_ready = 1
    assert runner.check_admission() is True


def test_help_shows_how_to_use_the_runner():
    page = pydoc.render_doc(BaseRunner, renderer=pydoc.plaintext)
    assert BaseRunner.__doc__ and inspect.getdoc(BaseRunner) == inspect.cleandoc(BaseRunner.__doc__)
    assert BaseRunner.__doc__.splitlines()[0] in page
    members = ("start", "stop", "check_admission", "get_runner_item_output_for_status",
               "runner_item_predict", "runner_item_generate", "runner_item_stream")
    calls = [getattr(BaseRunner, name) for name in members]
    for call in calls + [vantorel_protocol.get_item_id,
                         vantorel_protocol.register_item_abort_callback]:
        doc = inspect.getdoc(call)
        # Prose, not only the signature line that pybind11 writes ("stop(self: handle, ...").
        assert doc and not doc.startswith(call.__name__ + "("), call
        assert call not in calls or doc.splitlines()[0] in page
    assert list(inspect.signature(BaseRunner.stop).parameters) == ["self", "signum", "frame"]


def test_construction_off_the_main_thread_installs_no_handler(platform_client_kwargs):
    before = signal.getsignal(signal.SIGTERM)
    built = []
    thread = threading.Thread(target=lambda: built.append(make_runner(platform_client_kwargs)))
    thread.start()
    thread.join(30)
    assert built and signal.getsignal(signal.SIGTERM) is before


@pytest.mark.parametrize(
    "name, value, expected",
    [
        ("EXTRA_LOGS", None, False),
        ("EXTRA_LOGS", "Yes", True),
        ("EXTRA_LOGS", " yes", False),
        ("EXTRA_LOGS", "on", False),
        ("VANTOREL_CONTROL_CHANNEL_ENABLE", None, True),
        ("VANTOREL_CONTROL_CHANNEL_ENABLE", "0", False),
        ("VANTOREL_CONTROL_CHANNEL_ENABLE", "YES", True),
        ("VANTOREL_ENABLE_PROCESS_CLEANUP", None, False),
        ("VANTOREL_ENABLE_PROCESS_CLEANUP", "1", True),
        ("VANTOREL_ENABLE_PROCESS_CLEANUP", "", False),
    ],
)
def test_module_flags_read_at_load(name, value, expected):
    result = run_child(f"from vantorel_protocol import base_runner; print(base_runner.{name})",
                       env=child_env(**{name: value}))
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(expected)


ADMISSION_WITH_PROBE_SERVER = """
import sys, threading
sys.path.insert(0, {tests!r})
from runners import EchoRunner
from vantorel_protocol.utils import health

runner = EchoRunner("runner-1", "nodepool-1", "cluster-1", user_id="u", base_url={base_url!r},
                    pat={pat!r})
before = runner.check_admission()
health.start_health_server_thread(port=0, address="127.0.0.1")
pause = threading.Event()
for _ in range(1000):
    if health.is_server_running():
        break
    pause.wait(0.01)
refused = runner.check_admission()
health.HealthProbeRequestHandler.is_ready = True
print(before, refused, runner.check_admission(), flush=True)
"""


def test_admission_follows_readiness_once_the_probe_server_runs(platform_client_kwargs):
    code = ADMISSION_WITH_PROBE_SERVER.format(tests=os.path.dirname(__file__),
                                              **platform_client_kwargs)
    result = run_child(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", "False", "True"]
