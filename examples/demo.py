"""The demo: a local platform server in one process and the example runner
in another, talking gRPC on 127.0.0.1. The platform hands out one work item
of each runner method type; the runner serves them and is stopped with
SIGTERM once every output has arrived.

    make demo
"""
import collections
import json
import os
import pathlib
import secrets
import signal
import subprocess
import sys
import tempfile
import threading

ROOT = pathlib.Path(__file__).resolve().parents[1]
PYTHON = "/usr/bin/python3"
DEADLINE_SECONDS = 120

# item id -> (runner method type, input texts, outputs expected)
ITEMS = {
    "predict-1": ("UNARY_UNARY", ["hello world", "vantorel"], 1),
    "generate-1": ("UNARY_STREAMING", ["one two three"], 3),
    "stream-1": ("STREAMING_STREAMING", ["a stream request"], 1),
}


def write_items(path):
    with open(path, "w", encoding="utf-8") as handle:
        for item_id, (method, texts, _) in ITEMS.items():
            item = {
                "id": item_id,
                "processingInfo": {"runnerMethodType": method},
                "postModelOutputsRequest": {"inputs": [{"data": {"text": {"raw": t}}} for t in texts]},
            }
            handle.write(json.dumps({"runner_id": "runner-1", "item": item}) + "\n")


def main():
    token = secrets.token_hex(16)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.environ.get("VANTOREL_DEMO_PYTHONPATH", str(ROOT / "build" / "python"))
    with tempfile.TemporaryDirectory() as tmp:
        items_file = os.path.join(tmp, "items.jsonl")
        write_items(items_file)
        platform_env = dict(env, VANTOREL_PLATFORM_TOKEN=token)
        platform = subprocess.Popen([PYTHON, "-m", "vantorel_platform", "--port", "0", "--items",
                                     items_file], env=platform_env, stdout=subprocess.PIPE, text=True)
        runner = None
        try:
            port = int(platform.stdout.readline())
            print(f"platform: listening on 127.0.0.1:{port}", flush=True)
            runner_env = dict(env, VANTOREL_PAT=token)
            runner = subprocess.Popen([PYTHON, str(ROOT / "examples" / "example_runner.py"),
                                       "--base-url", f"http://127.0.0.1:{port}"], env=runner_env)
            timer = threading.Timer(DEADLINE_SECONDS, platform.kill)
            timer.start()
            seen = collections.Counter()
            for line in platform.stdout:
                print(f"platform: {line.rstrip()}", flush=True)
                fields = dict(f.split("=", 1) for f in line.split()[1:] if "=" in f)
                if line.startswith("output ") and fields.get("item") in ITEMS:
                    seen[fields["item"]] += 1
                if all(seen[i] >= ITEMS[i][2] for i in ITEMS):
                    break
            timer.cancel()
            served = all(seen[i] >= ITEMS[i][2] for i in ITEMS)
            runner.send_signal(signal.SIGTERM)
            status = runner.wait(timeout=60)
            print(f"demo: every item served: {served}; runner exited with status {status}")
            return 0 if served and status == 0 else 1
        finally:
            if runner is not None and runner.poll() is None:
                runner.kill()
            platform.terminate()
            platform.wait(timeout=30)


if __name__ == "__main__":
    sys.exit(main())
