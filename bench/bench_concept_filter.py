"""Regions per second through ConceptFilter.filter on model outputs of 1, 10
and 100 regions with a polygon setting, against a plain Python loop doing
the same tests with shapely's prepared geometry, in the same run.

Each region holds one concept the task names and one it does not; its box
lies inside the polygon, straddles its edge or lies outside it ("mixed"), or
always meets it ("meeting": every box needs the geometry test).

Run by hand: PYTHONPATH=build/python /usr/bin/python3 bench/bench_concept_filter.py
"""
import sys
import threading
import time

from shapely.geometry import Polygon, box
from shapely.prepared import prep

from vantorel_grpc.grpc.api import resources_pb2
from vantorel_grpc.grpc.api.status import status_code_pb2
from vantorel_protocol.utils.auto_annotation_task.concept_filter import ConceptFilter

REGIONS_PER_RUN = 6000
OCTAGON = [(0.3, 0.2), (0.7, 0.2), (0.8, 0.3), (0.8, 0.7), (0.7, 0.8), (0.3, 0.8), (0.2, 0.7),
           (0.2, 0.3)]
BOXES = {
    "mixed": [(0.4, 0.4, 0.5, 0.5), (0.75, 0.6, 0.95, 0.9), (0.0, 0.0, 0.1, 0.1)],
    "meeting": [(0.4, 0.4, 0.5, 0.5), (0.75, 0.6, 0.95, 0.9), (0.1, 0.1, 0.3, 0.35)],
}


def task_concepts():
    tc = resources_pb2.TaskConcept()
    tc.concept.id = "person"
    tc.concept.value = 1.0
    config = tc.auto_annotation_config
    config.annotation_data_types = resources_pb2.TAG | resources_pb2.BOUNDING_BOX
    config.status_code = status_code_pb2.ANNOTATION_SUCCESS
    config.threshold_range.lower = 0.5
    config.threshold_range.upper = 1.0
    config.threshold_range.is_upper_inclusive = True
    for col, row in OCTAGON:
        config.polygon.points.add(col=col, row=row)
    return [tc]


def output(regions, boxes):
    data = resources_pb2.Data()
    data.concepts.add(id="person", value=0.9)
    for i in range(regions):
        left, top, right, bottom = boxes[i % len(boxes)]
        region = data.regions.add()
        bb = region.region_info.bounding_box
        bb.left_col, bb.top_row, bb.right_col, bb.bottom_row = left, top, right, bottom
        region.data.concepts.add(id="person", value=0.8)
        region.data.concepts.add(id="car", value=0.7)
    return data


class PythonFilter:
    """The same pruning as a plain Python loop."""

    def __init__(self, concepts):
        self._configs = {}
        for tc in concepts:
            points = tc.auto_annotation_config.polygon.points
            polygon = Polygon([(p.col, p.row) for p in points]) if points else None
            self._configs[tc.concept.id] = (tc, prep(polygon) if polygon is not None else None)
        self._lock = threading.Lock()
        self._active = dict(self._configs)

    def filter(self, data, data_type=resources_pb2.TAG, parent_region=None):
        with self._lock:
            snapshot = self._active
        kept = False
        for field, _ in data.ListFields():
            name = field.name
            if name == "concepts":
                test = lambda c: self._filter_concept(  # noqa: E731
                    snapshot.get(c.id), c, data_type, parent_region)
            elif name == "regions":
                test = self._filter_region
            else:
                data.ClearField(name)
                continue
            elements = getattr(data, name)
            passing = [element for element in elements if test(element)]
            if not passing:
                data.ClearField(name)
                continue
            if len(passing) < len(elements):
                del elements[:]
                elements.extend(passing)
            kept = True
        return kept

    @staticmethod
    def _filter_concept(entry, concept, data_type, parent_region):
        if entry is None:
            return False
        tc, prepared = entry
        config = tc.auto_annotation_config
        if not data_type & config.annotation_data_types:
            return False
        score = concept.value
        threshold = config.threshold_range
        if not (score >= threshold.lower if threshold.is_lower_inclusive else score > threshold.lower):
            return False
        if not (score <= threshold.upper if threshold.is_upper_inclusive else score < threshold.upper):
            return False
        if prepared is not None:
            if parent_region is None:
                return False
            bb = parent_region.region_info.bounding_box
            if not prepared.intersects(box(bb.left_col, bb.top_row, bb.right_col, bb.bottom_row)):
                return False
        concept.metadata["prediction_score"] = score
        concept.value = tc.concept.value
        return True

    def _filter_region(self, region):
        if not region.region_info.HasField("bounding_box"):
            return False
        return self.filter(region.data, resources_pb2.BOUNDING_BOX, region)


def regions_per_second(filter_, template, regions):
    outputs = []
    for _ in range(max(1, REGIONS_PER_RUN // regions)):
        data = resources_pb2.Data()
        data.CopyFrom(template)
        outputs.append(data)
    began = time.perf_counter()
    for data in outputs:
        filter_.filter(data)
    return len(outputs) * regions / (time.perf_counter() - began)


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    ours, baseline = ConceptFilter(task_concepts()), PythonFilter(task_concepts())
    # Both must prune alike.
    for boxes in BOXES.values():
        a, b = output(10, boxes), output(10, boxes)
        assert ours.filter(a) == baseline.filter(b) and a == b
    for name, boxes in BOXES.items():
        for regions in (1, 10, 100):
            template = output(regions, boxes)
            fast = max(regions_per_second(ours, template, regions) for _ in range(rounds))
            slow = max(regions_per_second(baseline, template, regions) for _ in range(rounds))
            print(f"{name:8} {regions:3} regions: ConceptFilter {fast:10,.0f} regions/s, "
                  f"Python loop {slow:10,.0f} regions/s, ratio {fast / slow:.2f}")


if __name__ == "__main__":
    main()
