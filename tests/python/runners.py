"""A minimal model runner for the tests, and helpers to build and serve one."""
import contextlib
import threading

from vantorel_grpc.grpc.api import service_pb2
from vantorel_grpc.grpc.api.status import status_code_pb2
from vantorel_protocol import BaseRunner


def text_output(*texts, code=status_code_pb2.SUCCESS):
    out = service_pb2.RunnerItemOutput()
    out.multi_output_response.status.code = code
    for text in texts:
        out.multi_output_response.outputs.add().data.text.raw = text
    return out


def input_texts(item):
    return [i.data.text.raw for i in item.post_model_outputs_request.inputs]


class EchoRunner(BaseRunner):
    """Upper-cases its inputs; generate and stream answer per input."""

    def get_runner_item_output_for_status(self, status):
        out = service_pb2.RunnerItemOutput()
        out.multi_output_response.status.CopyFrom(status)
        return out

    def runner_item_predict(self, request):
        return text_output(*[t.upper() for t in input_texts(request)])

    def runner_item_generate(self, request):
        for text in input_texts(request):
            yield text_output(text.upper())

    def runner_item_stream(self, request_iterator):
        for item in request_iterator:
            yield self.runner_item_predict(item)


class IdleRunner(EchoRunner):
    """Its work loop is a stand-in that idles until the runner stops, so
    that start and stop can be driven without serving work."""

    def _long_poll_loop(self):
        print("serving", flush=True)
        while not self.is_stop:
            threading.Event().wait(0.02)


# The end of a host script that has made `runner`: `delay` seconds after it
# began to serve, it prints "exiting <time.monotonic()>" and leaves as `how`
# says: "sigterm" (start() runs on the main thread, and the runner's stop is
# the SIGTERM handler), "return" from the main thread or "exit" through
# sys.exit (start() runs on a daemon thread). Needs os, signal, sys,
# threading and time.
HOST_LEAVES = """
def leave():
    if delay:
        time.sleep(delay)
    print("exiting", time.monotonic(), flush=True)

if how == "sigterm":
    def terminate():
        leave()
        os.kill(os.getpid(), signal.SIGTERM)

    threading.Thread(target=terminate, daemon=True).start()
    runner.start()
else:
    threading.Thread(target=runner.start, daemon=True).start()
    leave()
    if how == "exit":
        sys.exit(0)
"""


def make_runner(platform_client_kwargs, runner_cls=EchoRunner, runner_id="runner-1", **kwargs):
    kwargs.setdefault("user_id", "user-1")
    return runner_cls(runner_id, "nodepool-1", "cluster-1", **platform_client_kwargs, **kwargs)


@contextlib.contextmanager
def serving(platform_client_kwargs, runner_cls=EchoRunner, **kwargs):
    """A runner started on a thread of its own; stopped at the end."""
    kwargs.setdefault("num_parallel_polls", 1)
    runner = make_runner(platform_client_kwargs, runner_cls, **kwargs)
    errors = []

    def run():
        try:
            runner.start()
        except BaseException as e:  # noqa: B902 - reported to the test
            errors.append(e)

    thread = threading.Thread(target=run, name="test-runner")
    thread.start()
    try:
        yield runner
    finally:
        runner.stop()
        thread.join(30)
        assert not thread.is_alive()
        assert not errors, errors


def posts_of(platform, item_id, count=1, timeout=15):
    platform.wait_for(lambda: len(platform.posts("runner-1", item_id)) >= count, timeout)
    return [r.request for r in platform.posts("runner-1", item_id)]


def outputs_of(post):
    return [o.data.text.raw for out in post.runner_item_outputs
            for o in out.multi_output_response.outputs]
