"""Items per second served by a runner whose model does nothing, against a
bare loop that makes the same calls with plain grpc (open the call, send the
start message, read the item, post the output, end), both against the local
platform server in another process; with 1 and 4 poll threads. Then the
runner's peak memory while it serves 10,000 items.

Run by hand: PYTHONPATH=build/python /usr/bin/python3 bench/bench_work_loop.py [items]
"""
import json
import os
import queue
import secrets
import subprocess
import sys
import tempfile
import threading
import time
import uuid

import grpc
import psutil

from vantorel_grpc.grpc.api import service_pb2, service_pb2_grpc
from vantorel_grpc.grpc.api.status import status_code_pb2, status_pb2
from vantorel_protocol import BaseRunner, base_runner

PYTHON = "/usr/bin/python3"


class NullRunner(BaseRunner):
    def get_runner_item_output_for_status(self, status):
        return service_pb2.RunnerItemOutput()

    def runner_item_predict(self, request):
        out = service_pb2.RunnerItemOutput()
        out.multi_output_response.status.code = status_code_pb2.SUCCESS
        return out

    def runner_item_generate(self, request):
        return iter(())

    def runner_item_stream(self, request_iterator):
        return iter(())


class Platform:
    """The local platform server as a process, with work for several runners."""

    def __init__(self, items_per_runner):
        self.token = secrets.token_hex(16)
        self.dir = tempfile.TemporaryDirectory()
        path = os.path.join(self.dir.name, "items.jsonl")
        with open(path, "w") as f:
            for runner_id, count in items_per_runner.items():
                for i in range(count):
                    item = {"id": f"{runner_id}-{i}",
                            "processingInfo": {"runnerMethodType": "UNARY_UNARY"},
                            "postModelOutputsRequest": {"inputs": [{"data": {"text": {"raw": "x"}}}]}}
                    f.write(json.dumps({"runner_id": runner_id, "item": item}) + "\n")
        env = dict(os.environ, VANTOREL_PLATFORM_TOKEN=self.token)
        self.proc = subprocess.Popen([PYTHON, "-m", "vantorel_platform", "--port", "0", "--items", path],
                                     env=env, stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())
        self.outputs = {}
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith("output "):
                fields = dict(f.split("=", 1) for f in line.split()[1:] if "=" in f)
                runner = fields["runner"]
                with self.cond:
                    self.outputs[runner] = self.outputs.get(runner, 0) + 1
                    self.cond.notify_all()

    def wait_outputs(self, runner_id, count, timeout=600):
        with self.cond:
            if not self.cond.wait_for(lambda: self.outputs.get(runner_id, 0) >= count, timeout):
                raise SystemExit(f"{runner_id}: only {self.outputs.get(runner_id, 0)} of {count} outputs")

    def close(self):
        self.proc.terminate()
        self.proc.wait(30)
        self.dir.cleanup()


def bare_loop(port, token, runner_id, threads, stop):
    """The same calls as the runner, with nothing around them."""
    channel = grpc.insecure_channel(f"127.0.0.1:{port}")
    stub = service_pb2_grpc.PlatformStub(channel)
    end = object()

    def one_thread():
        while not stop.is_set():
            send = queue.Queue()
            send.put(service_pb2.PostRunnerItemOutputsRequest(
                runner_id=runner_id, status=status_pb2.Status(code=status_code_pb2.RUNNER_STREAM_START)))
            metadata = [("x-request-id", "runner-" + uuid.uuid4().hex), ("authorization", f"Key {token}")]
            call = stub.ProcessRunnerItems(iter(send.get, end), metadata=metadata, timeout=1845,
                                           wait_for_ready=False)
            try:
                response = next(call)
            except (StopIteration, grpc.RpcError):
                send.put(end)
                continue
            item = response.runner_items[0]
            out = service_pb2.RunnerItemOutput()
            out.multi_output_response.status.code = status_code_pb2.SUCCESS
            send.put(service_pb2.PostRunnerItemOutputsRequest(
                runner_id=runner_id, runner_item_id=item.id,
                status=status_pb2.Status(code=status_code_pb2.SUCCESS), runner_item_outputs=[out]))
            send.put(end)
            for _ in call:
                pass

    workers = [threading.Thread(target=one_thread, daemon=True) for _ in range(threads)]
    for w in workers:
        w.start()
    return workers


def rate(platform, runner_id, count, start):
    began = time.perf_counter()
    start()
    platform.wait_outputs(runner_id, count)
    return count / (time.perf_counter() - began)


def run_runner(platform, runner_id, polls):
    runner = NullRunner(runner_id, "nodepool", "cluster", user_id="u",
                        base_url=f"http://127.0.0.1:{platform.port}", pat=platform.token,
                        num_parallel_polls=polls)
    thread = threading.Thread(target=runner.start, daemon=True)
    return runner, thread


def main():
    items = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    base_runner.VANTOREL_CONTROL_CHANNEL_ENABLE = False
    memory_items = 10000
    work = {f"runner-{p}": items for p in (1, 4)}
    work.update({f"bare-{p}": items for p in (1, 4)})
    work["memory"] = memory_items
    platform = Platform(work)
    try:
        for polls in (1, 4):
            runner, thread = run_runner(platform, f"runner-{polls}", polls)
            ours = rate(platform, f"runner-{polls}", items, thread.start)
            runner.stop()
            stop = threading.Event()
            bare = rate(platform, f"bare-{polls}", items,
                        lambda: bare_loop(platform.port, platform.token, f"bare-{polls}", polls, stop))
            stop.set()
            print(f"{polls} poll thread(s): runner {ours:,.0f} items/s, bare loop {bare:,.0f} items/s, "
                  f"runner/bare {ours / bare:.2f}", flush=True)

        runner, thread = run_runner(platform, "memory", 4)
        process = psutil.Process()
        samples = []
        thread.start()
        for done in range(1000, memory_items + 1, 1000):
            platform.wait_outputs("memory", done)
            samples.append(process.memory_info().rss / 2**20)
        runner.stop()
        print(f"RSS after 1,000 items: {samples[0]:.1f} MiB; after {memory_items:,}: {samples[-1]:.1f} MiB; "
              f"peak {max(samples):.1f} MiB")
    finally:
        platform.close()


if __name__ == "__main__":
    main()
