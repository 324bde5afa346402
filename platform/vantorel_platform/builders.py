"""Small builders of the messages that tests and demos hand to the platform."""

from vantorel_grpc.grpc.api import resources_pb2, service_pb2
from vantorel_grpc.grpc.api.status import status_code_pb2, status_pb2

__all__ = [
    "runner_item",
    "work_response",
    "status_response",
    "cancelled_item",
    "task_concept",
    "auto_annotation_item",
]


def runner_item(item_id, method=resources_pb2.UNARY_UNARY, texts=("hello",)):
    """A RunnerItem of the given method type with one text input per text."""
    return resources_pb2.RunnerItem(
        id=item_id,
        processing_info=resources_pb2.ProcessingInfo(runner_method_type=method),
        post_model_outputs_request=resources_pb2.PostModelOutputsRequest(inputs=[
            resources_pb2.Input(data=resources_pb2.Data(text=resources_pb2.Text(raw=text)))
            for text in texts
        ]),
    )


def work_response(*items, code=status_code_pb2.SUCCESS, req_id=""):
    """A MultiRunnerItemResponse carrying `items` (any number, also none)."""
    return service_pb2.MultiRunnerItemResponse(
        status=status_pb2.Status(code=code, req_id=req_id), runner_items=list(items))


def status_response(code, description=""):
    """A MultiRunnerItemResponse without items whose status is `code`."""
    return service_pb2.MultiRunnerItemResponse(
        status=status_pb2.Status(code=code, description=description))


def cancelled_item(item_id):
    """The RunnerItem that tells a runner that `item_id` was cancelled."""
    return resources_pb2.RunnerItem(
        id=item_id,
        processing_info=resources_pb2.ProcessingInfo(
            status=status_pb2.Status(code=status_code_pb2.RUNNER_ITEM_CANCELLED)),
    )


def task_concept(concept_id, value=1.0, data_types=resources_pb2.TAG | resources_pb2.BOUNDING_BOX,
                 lower=0.0, upper=1.0):
    """A TaskConcept admitting scores in [lower, upper] for the given kinds."""
    return resources_pb2.TaskConcept(
        concept=resources_pb2.Concept(id=concept_id, value=value),
        auto_annotation_config=resources_pb2.TaskConceptAutoAnnotationConfig(
            annotation_data_types=data_types,
            threshold_range=resources_pb2.ThresholdRange(
                lower=lower, upper=upper, is_lower_inclusive=True, is_upper_inclusive=True),
            status_code=status_code_pb2.ANNOTATION_SUCCESS,
        ),
    )


def auto_annotation_item(task_id, video_url, *, user_id, app_id, authorization_value, input_id,
                         model_version_id, concepts=None, sample_ms=0, item_suffix=""):
    """A UNARY_UNARY RunnerItem carrying an auto-annotation request.

    The item id is "task-" + task_id + item_suffix; `authorization_value` is
    the credential the task will upload with.
    """
    if concepts is None:
        concepts = [task_concept("concept-1")]
    request = resources_pb2.AutoAnnotationRequest(
        task=resources_pb2.Task(
            id=task_id,
            user_id=user_id,
            app_id=app_id,
            concepts=concepts,
            input_source=resources_pb2.TaskInputSource(
                type=resources_pb2.TaskInputSource.INPUT, id=input_id),
            worker=resources_pb2.TaskWorker(workers=[resources_pb2.Worker(
                model=resources_pb2.Model(
                    model_version=resources_pb2.ModelVersion(id=model_version_id)))]),
            sample_ms=sample_ms,
        ),
        post_model_outputs_request=resources_pb2.PostModelOutputsRequest(inputs=[
            resources_pb2.Input(data=resources_pb2.Data(video=resources_pb2.Video(url=video_url)))
        ]),
        authorization_value=authorization_value,
    )
    return resources_pb2.RunnerItem(
        id=f"task-{task_id}{item_suffix}",
        processing_info=resources_pb2.ProcessingInfo(runner_method_type=resources_pb2.UNARY_UNARY),
        auto_annotation_request=request,
    )
