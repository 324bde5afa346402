"""Runs the local platform as a process.

    python3 -m vantorel_platform --port PORT [--items FILE]

Prints the bound port as its first line of standard output, then one line
per work item served and per output, failure, metrics upload and annotation
batch received (followed by one line per annotation of the batch), and serves
until SIGTERM or SIGINT. Auto-annotation items go to the runner's primary
poll loop, the only one that serves them. Calls must carry the
token of the environment variable VANTOREL_PLATFORM_TOKEN when it is set.

FILE holds work items, one JSON object per line:
    {"runner_id": "runner-1", "item": {<RunnerItem in protobuf JSON>}}
Blank lines and lines starting with "#" are skipped.
"""

import argparse
import json
import os
import signal
import sys
import threading

from google.protobuf import json_format

from vantorel_grpc.grpc.api import resources_pb2
from vantorel_grpc.grpc.api.status import status_code_pb2

from vantorel_platform.builders import status_response, work_response
from vantorel_platform.server import (METHOD_ANNOTATIONS, METHOD_METRICS, METHOD_WORK,
                                      Exchange, LocalPlatform, Received, Routed, Served)

TOKEN_ENV = "VANTOREL_PLATFORM_TOKEN"

_print_lock = threading.Lock()


def _say(line):
    with _print_lock:
        print(line, flush=True)


def _code(code):
    try:
        return status_code_pb2.StatusCode.Name(code)
    except ValueError:
        return str(code)


def _method_type(value):
    try:
        return resources_pb2.RunnerMethodType.Name(value)
    except ValueError:
        return str(value)


def _annotation_line(annotation):
    metadata = annotation.data.metadata
    if "runner_notice" in metadata:
        notice = metadata["runner_notice"]
        details = metadata["details"] if "details" in metadata else ""
        return f"  notice task={annotation.task_id} notice={notice}" + (
            f" details={details!r}" if details else "")
    frames = ",".join(str(f.frame_info.time) for f in annotation.data.frames) or "-"
    concepts = sorted({c.id for f in annotation.data.frames for r in f.data.regions
                       for c in r.data.concepts}
                      | {c.id for f in annotation.data.frames for c in f.data.concepts})
    regions = sum(len(f.data.regions) for f in annotation.data.frames)
    return (f"  annotation task={annotation.task_id} frame_ms={frames} regions={regions} "
            f"concepts={','.join(concepts) or '-'}")


def _metrics_line(m):
    return (f" {m.task_id}:processed={m.frames_processed},dropped={m.frames_dropped},"
            f"skipped={m.frames_skipped},uploaded={m.annotations_uploaded},"
            f"failed={m.annotations_failed}")


def summarize(record):
    """Lines about a record: ids, counts, status codes, frame times, concept
    ids and notices, never other message contents or credentials. None for
    records not worth a line."""
    if isinstance(record, Served):
        item = record.item
        if item is not None:
            return (f"served runner={record.runner_id} call={record.call_id} item={item.id} "
                    f"method={_method_type(item.processing_info.runner_method_type)}")
        return (f"served runner={record.runner_id} call={record.call_id} "
                f"entry={type(record.entry).__name__}")
    if not isinstance(record, Received):
        return None
    request = record.request
    if record.method == METHOD_WORK:
        if request.status.code == status_code_pb2.RUNNER_STREAM_START:
            return None
        kind = "failure" if request.status.code == status_code_pb2.RUNNER_PROCESSING_FAILED else "output"
        results = ",".join(_code(o.multi_output_response.status.code)
                           for o in request.runner_item_outputs) or "-"
        return (f"{kind} runner={record.runner_id} call={record.call_id} "
                f"item={request.runner_item_id} status={_code(request.status.code)} "
                f"results={results}")
    if record.method == METHOD_METRICS:
        tasks = ",".join(m.task_id for m in request.runner_replica_task_metrics) or "-"
        figures = "".join(_metrics_line(m) for m in request.runner_replica_task_metrics)
        return f"metrics call={record.call_id} tasks={tasks}{figures}"
    if record.method == METHOD_ANNOTATIONS:
        tasks = ",".join(sorted({a.task_id for a in request.annotations})) or "-"
        return "\n".join(
            [f"annotations call={record.call_id} count={len(request.annotations)} tasks={tasks}"]
            + [_annotation_line(a) for a in request.annotations])
    return None


def load_items(path):
    """[(runner_id, RunnerItem)] from an items file; raises ValueError
    naming the line (not its content) of a malformed entry."""
    items = []
    with open(path, encoding="utf-8") as handle:
        for number, line in enumerate(handle, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            try:
                entry = json.loads(line)
                runner_id = entry["runner_id"]
                if not isinstance(runner_id, str) or not runner_id:
                    raise ValueError("runner_id must be a non-empty string")
                item = json_format.ParseDict(entry["item"], resources_pb2.RunnerItem())
            except (ValueError, KeyError, TypeError, json_format.ParseError) as exc:
                raise ValueError(f"{path}:{number}: not a work item entry "
                                 f"({type(exc).__name__})") from None
            items.append((runner_id, item))
    return items


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m vantorel_platform",
                                     description="Serves the local platform on 127.0.0.1.")
    parser.add_argument("--port", type=int, default=0, help="port to listen on (0: any free port)")
    parser.add_argument("--items", help="file of work items to queue (one JSON object per line)")
    args = parser.parse_args(argv)

    items = []
    if args.items:
        try:
            items = load_items(args.items)
        except (OSError, ValueError) as exc:
            print(f"vantorel_platform: {exc}", file=sys.stderr)
            return 2

    token = os.environ.get(TOKEN_ENV) or None
    if token is None:
        print(f"vantorel_platform: {TOKEN_ENV} is not set; calls are not authenticated",
              file=sys.stderr)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())

    def listener(record):
        line = summarize(record)
        if line is not None:
            _say(line)

    platform = LocalPlatform(token=token, listener=listener)
    try:
        port = platform.start(args.port)
    except OSError as exc:
        print(f"vantorel_platform: {exc}", file=sys.stderr)
        return 1
    _say(str(port))
    for runner_id, item in items:
        if item.processing_info.runner_method_type == resources_pb2.STREAMING_STREAMING:
            # A file holds one request per item: end the client's stream after it.
            item = Exchange(responses=[work_response(item),
                                       status_response(status_code_pb2.RUNNER_STREAM_END)])
        elif item.WhichOneof("request") == "auto_annotation_request":
            item = Routed(item, primary=True)
        platform.enqueue(runner_id, item)
    try:
        while not stop.wait(0.2):
            pass
    finally:
        platform.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
