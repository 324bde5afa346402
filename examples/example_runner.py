"""An example model runner: the shape of what a model team writes.

The "model" upper-cases text: predict answers one output per input, generate
yields one output per word, stream answers each request of the stream. Given
an image (each video frame of an auto-annotation task reaches predict as
one), it answers with one region, a box around the middle of the frame, that
shows the concept "object".

Run against a platform (README.md's quick start runs it against the local one):
    PYTHONPATH=build/python VANTOREL_PAT=... /usr/bin/python3 examples/example_runner.py \
        --base-url http://127.0.0.1:PORT --runner-id runner-1 [--health-port 8080]

With --health-port it serves the health probes on that port, as a deployment
on Kubernetes would.
"""
import argparse
import os
import sys

from vantorel_grpc.grpc.api import service_pb2
from vantorel_grpc.grpc.api.status import status_code_pb2
from vantorel_protocol import BaseRunner, get_item_id, register_item_abort_callback
from vantorel_protocol.utils.health import HealthProbeRequestHandler, start_health_server_thread
from vantorel.utils.logging import logger


def text_output(text, code=status_code_pb2.SUCCESS):
    out = service_pb2.RunnerItemOutput()
    out.multi_output_response.status.code = code
    if text is not None:
        out.multi_output_response.outputs.add().data.text.raw = text
    return out


def input_texts(item):
    return [i.data.text.raw for i in item.post_model_outputs_request.inputs]


def add_region(out):
    region = out.multi_output_response.outputs.add().data.regions.add()
    box = region.region_info.bounding_box
    box.top_row, box.left_col, box.bottom_row, box.right_col = 0.25, 0.25, 0.75, 0.75
    region.data.concepts.add(id="object", value=0.9)


class ExampleRunner(BaseRunner):
    def get_runner_item_output_for_status(self, status):
        out = service_pb2.RunnerItemOutput()
        out.multi_output_response.status.CopyFrom(status)
        return out

    def runner_item_predict(self, request):
        out = text_output(None)
        for model_input in request.post_model_outputs_request.inputs:
            if model_input.data.image.base64:
                add_region(out)
                continue
            text = model_input.data.text.raw
            out.multi_output_response.outputs.add().data.text.raw = text.upper()
        return out

    def runner_item_generate(self, request):
        for text in input_texts(request):
            for word in text.split():
                yield text_output(word.upper())

    def runner_item_stream(self, request_iterator):
        for item in request_iterator:
            yield self.runner_item_predict(item)


def on_abort(item_id):
    logger.info("example model: aborting %s (serving %s)", item_id, get_item_id())


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--base-url", required=True)
    parser.add_argument("--runner-id", default="runner-1")
    parser.add_argument("--nodepool-id", default="nodepool-1")
    parser.add_argument("--compute-cluster-id", default="cluster-1")
    parser.add_argument("--user-id", default=os.environ.get("VANTOREL_USER_ID", "user-1"))
    parser.add_argument("--polls", type=int, default=2)
    parser.add_argument("--health-port", type=int, help="serve the health probes on this port")
    args = parser.parse_args(argv)

    if args.health_port is not None:
        start_health_server_thread(port=args.health_port)
    register_item_abort_callback(on_abort)
    runner = ExampleRunner(args.runner_id, args.nodepool_id, args.compute_cluster_id,
                           user_id=args.user_id, base_url=args.base_url,
                           num_parallel_polls=args.polls)
    # The constructor clears both flags; the model is loaded, so raise them now.
    HealthProbeRequestHandler.is_startup = True
    HealthProbeRequestHandler.is_ready = True
    print(str(runner).strip().replace("\n", " "), "connected:", runner.stub is not None,
          flush=True)
    runner.start()
    return 0


if __name__ == "__main__":
    sys.exit(main())
