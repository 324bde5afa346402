"""The demo: a local platform server in one process and the example runner
in another, talking gRPC on 127.0.0.1. The platform hands out one work item
of each runner method type and one auto-annotation task on a short video
that the demo makes with ffmpeg; the runner serves them, the task annotates
every frame, and the runner is stopped with SIGTERM once every output, the
task's end and its last metrics have arrived.

    make demo
"""
import collections
import json
import os
import pathlib
import re
import secrets
import signal
import subprocess
import sys
import tempfile
import threading

ROOT = pathlib.Path(__file__).resolve().parents[1]
PYTHON = "/usr/bin/python3"
PYTHONPATH = os.environ.get("VANTOREL_DEMO_PYTHONPATH", str(ROOT / "build" / "python"))
DEADLINE_SECONDS = 60

# item id -> (runner method type, input texts, outputs expected)
ITEMS = {
    "predict-1": ("UNARY_UNARY", ["hello world", "vantorel"], 1),
    "generate-1": ("UNARY_STREAMING", ["one two three"], 3),
    "stream-1": ("STREAMING_STREAMING", ["a stream request"], 1),
}
TASK_ID = "demo"
TASK_ITEM = "task-" + TASK_ID
VIDEO_SECONDS, VIDEO_RATE = 2, 5  # 10 frames, 200 ms apart


def make_video(path):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                    f"testsrc=size=160x120:rate={VIDEO_RATE}:duration={VIDEO_SECONDS}",
                    "-c:v", "mpeg4", str(path)], check=True, timeout=60)


def task_item(video, token):
    """The auto-annotation item as protobuf JSON; the task uploads its
    annotations with `token`."""
    sys.path.insert(0, PYTHONPATH)
    from google.protobuf import json_format
    from vantorel_platform.builders import auto_annotation_item, task_concept

    item = auto_annotation_item(TASK_ID, str(video), user_id="user-1", app_id="app-1",
                                authorization_value=token, input_id="input-1",
                                model_version_id="model-version-1",
                                concepts=[task_concept("object")])
    return json_format.MessageToDict(item)


def write_items(path, video, token):
    with open(path, "w", encoding="utf-8") as handle:
        for item_id, (method, texts, _) in ITEMS.items():
            item = {
                "id": item_id,
                "processingInfo": {"runnerMethodType": method},
                "postModelOutputsRequest": {"inputs": [{"data": {"text": {"raw": t}}} for t in texts]},
            }
            handle.write(json.dumps({"runner_id": "runner-1", "item": item}) + "\n")
        handle.write(json.dumps({"runner_id": "runner-1", "item": task_item(video, token)}) + "\n")


class Received:
    """What the platform's lines tell about the work and the task."""

    def __init__(self):
        self.outputs = collections.Counter()
        self.frame_times = []
        self.notices = []
        self.metrics = []  # figures of each metrics post of the task
        self.metrics_after_end = 0

    def add(self, line):
        fields = dict(f.split("=", 1) for f in line.split() if "=" in f)
        kind = line.split(maxsplit=1)[0] if line.strip() else ""
        if kind == "output":
            self.outputs[fields.get("item")] += 1
        elif kind == "annotation" and fields.get("task") == TASK_ID:
            self.frame_times.append(int(fields["frame_ms"]))
        elif kind == "notice" and fields.get("task") == TASK_ID:
            self.notices.append(fields["notice"])
        elif kind == "metrics" and TASK_ID in fields.get("tasks", "").split(","):
            self.metrics.append(re.search(TASK_ID + r":(\S+)", line).group(1))
            if self.task_ended():
                self.metrics_after_end += 1

    def task_ended(self):
        return "task-completed" in self.notices or "task-failed" in self.notices

    def complete(self):
        return (all(self.outputs[i] >= ITEMS[i][2] for i in ITEMS)
                and self.outputs[TASK_ITEM] >= 1 and self.task_ended()
                and self.metrics_after_end >= 1)


def main():
    token = secrets.token_hex(16)
    env = dict(os.environ)
    env["PYTHONPATH"] = PYTHONPATH
    with tempfile.TemporaryDirectory() as tmp:
        video = pathlib.Path(tmp) / "demo.mp4"
        make_video(video)
        print(f"demo: made a {VIDEO_SECONDS} s video at {VIDEO_RATE} frames/s", flush=True)
        items_file = os.path.join(tmp, "items.jsonl")
        write_items(items_file, video, token)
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
            received = Received()
            for line in platform.stdout:
                print(f"platform: {line.rstrip()}", flush=True)
                received.add(line)
                if received.complete():
                    break
            timer.cancel()
            runner.send_signal(signal.SIGTERM)
            status = runner.wait(timeout=60)
            served = received.complete()
            print(f"demo: every item served: {served}; runner exited with status {status}")
            print(f"demo: task {TASK_ID}: {len(received.frame_times)} frame annotations at "
                  f"{received.frame_times} ms; notices {received.notices}")
            print(f"demo: task {TASK_ID}: {len(received.metrics)} metrics posts, the last "
                  f"{received.metrics[-1] if received.metrics else '-'}")
            annotated = "task-completed" in received.notices and received.frame_times == [
                i * 1000 // VIDEO_RATE for i in range(VIDEO_SECONDS * VIDEO_RATE)]
            return 0 if served and annotated and status == 0 else 1
        finally:
            if runner is not None and runner.poll() is None:
                runner.kill()
            platform.terminate()
            platform.wait(timeout=30)


if __name__ == "__main__":
    sys.exit(main())
