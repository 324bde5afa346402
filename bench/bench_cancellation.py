"""Cancellation latency: from the platform writing RUNNER_ITEM_CANCELLED on
the control connection to the abort callback starting, over 200
cancellations (platform and runner in one process, one clock).

Run by hand: PYTHONPATH=build/python /usr/bin/python3 bench/bench_cancellation.py
"""
import secrets
import statistics
import sys
import threading
import time

from vantorel_grpc.grpc.api import service_pb2
from vantorel_platform import LocalPlatform
from vantorel_protocol import BaseRunner, base_runner, register_item_abort_callback

COUNT = 200


class NullRunner(BaseRunner):
    def get_runner_item_output_for_status(self, status):
        return service_pb2.RunnerItemOutput()

    def runner_item_predict(self, request):
        return service_pb2.RunnerItemOutput()

    def runner_item_generate(self, request):
        return iter(())

    def runner_item_stream(self, request_iterator):
        return iter(())


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else COUNT
    token = secrets.token_hex(16)
    platform = LocalPlatform(token=token)
    platform.start()
    runner = NullRunner("runner-1", "nodepool-1", "cluster-1", user_id="u",
                        base_url=platform.base_url, pat=token)
    arrived = {}
    done = threading.Semaphore(0)

    def on_abort(item_id):
        arrived[item_id] = time.perf_counter()
        done.release()

    register_item_abort_callback(on_abort)
    control = threading.Thread(target=base_runner._start_control_connection, args=(runner,),
                               daemon=True)
    control.start()
    platform.wait_for(lambda: platform.control_calls("runner-1"), timeout=30)

    latencies = []
    for i in range(count):
        item_id = f"item-{i}"
        sent = time.perf_counter()
        platform.cancel("runner-1", item_id)
        if not done.acquire(timeout=10):
            raise SystemExit(f"cancellation {item_id} never reached the callback")
        latencies.append((arrived[item_id] - sent) * 1000)

    runner.stop()
    platform.stop()
    latencies.sort()
    p99 = latencies[min(len(latencies) - 1, int(round(0.99 * len(latencies))) - 1)]
    print(f"cancellations: {count}")
    print(f"median: {statistics.median(latencies):.3f} ms")
    print(f"p99:    {p99:.3f} ms")


if __name__ == "__main__":
    main()
