"""Builders of task concepts and model outputs for the concept-filter tests."""
from vantorel_grpc.grpc.api import resources_pb2
from vantorel_grpc.grpc.api.status import status_code_pb2
from vantorel_grpc.grpc.api.utils import time_pb2

TAG = resources_pb2.TAG
BOX = resources_pb2.BOUNDING_BOX
SQUARE = [(0, 0), (10, 0), (10, 10), (0, 10)]  # (col, row)


def tod(hours=0, minutes=0, seconds=0, nanos=0):
    return time_pb2.TimeOfDay(hours=hours, minutes=minutes, seconds=seconds, nanos=nanos)


def window(start, end, start_inclusive=True, end_inclusive=True):
    """A TimeOfDayRange from two (hours, minutes, seconds) tuples."""
    return time_pb2.TimeOfDayRange(
        start=tod(*start), end=tod(*end),
        is_start_inclusive=start_inclusive, is_end_inclusive=end_inclusive)


def task_concept(concept_id, value=1.0, types=TAG | BOX, lower=0.25, upper=0.75,
                 lower_inclusive=True, upper_inclusive=True, threshold=True,
                 status=status_code_pb2.ANNOTATION_SUCCESS, polygon=None, time_range=None):
    tc = resources_pb2.TaskConcept()
    tc.concept.id = concept_id
    tc.concept.value = value
    config = tc.auto_annotation_config
    config.annotation_data_types = types
    if threshold:
        config.threshold_range.lower = lower
        config.threshold_range.upper = upper
        config.threshold_range.is_lower_inclusive = lower_inclusive
        config.threshold_range.is_upper_inclusive = upper_inclusive
    if status is not None:
        config.status_code = status
    for col, row in polygon or []:
        config.polygon.points.add(col=col, row=row)
    if time_range is not None:
        config.time_of_day_range.CopyFrom(time_range)
    return tc


def region(box=None, concepts=(), regions=()):
    """A Region; `box` is (left_col, top_row, right_col, bottom_row) or None."""
    r = resources_pb2.Region()
    if box is not None:
        left, top, right, bottom = box
        r.region_info.bounding_box.CopyFrom(resources_pb2.BoundingBox(
            left_col=left, top_row=top, right_col=right, bottom_row=bottom))
    for concept_id, score in concepts:
        r.data.concepts.add(id=concept_id, value=score)
    r.data.regions.extend(regions)
    return r


def data(concepts=(), regions=()):
    d = resources_pb2.Data()
    for concept_id, score in concepts:
        d.concepts.add(id=concept_id, value=score)
    d.regions.extend(regions)
    return d


def concept_pairs(d):
    return [(c.id, c.value) for c in d.concepts]
