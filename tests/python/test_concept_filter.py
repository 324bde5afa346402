"""ConceptFilter: validation of task concepts, and pruning of model output by
data type, score range and polygon."""
import math

import pytest

from childproc import run_child
from concept_messages import (
    BOX, SQUARE, TAG, concept_pairs, data, region, task_concept, tod, window)
from vantorel_grpc.grpc.api import resources_pb2
from vantorel_grpc.grpc.api.status import status_code_pb2
from vantorel_protocol.utils.auto_annotation_task import concept_filter as module
from vantorel_protocol.utils.auto_annotation_task.concept_filter import (
    ConceptFilter, ConceptFilterConfig)


def test_supported_data_types_are_tag_and_bounding_box():
    assert module.SUPPORTED_ANNOTATION_DATA_TYPES == TAG | BOX


# ------------------------------------------------------------- validation

POLYGON = resources_pb2.POLYGON


@pytest.mark.parametrize("concepts, message", [
    ([task_concept("a", types=TAG | POLYGON)], "Unsupported annotation data types: 4"),
    ([task_concept("a", types=POLYGON | 8 | TAG)], "Unsupported annotation data types: 12"),
    ([task_concept("a", status=None)], "Unsupported status code: 0"),
    ([task_concept("a", status=status_code_pb2.SUCCESS)],
     f"Unsupported status code: {status_code_pb2.SUCCESS}"),
    # Data types are checked before the status code.
    ([task_concept("a", types=8, status=status_code_pb2.SUCCESS)],
     "Unsupported annotation data types: 8"),
    # A bad concept after good ones fails the whole construction.
    ([task_concept("a"), task_concept("b"), task_concept("c", types=16)],
     "Unsupported annotation data types: 16"),
])
def test_validation_refuses(concepts, message):
    with pytest.raises(NotImplementedError, match=f"^{message}$"):
        ConceptFilter(concepts)


OUTSIDE = "Invalid time_of_day_range for concept '{}': {} {} lies outside the day (0:00 to 24:00)."


@pytest.mark.parametrize("start, end, bound, text", [
    ((-1, 0, 0), (2, 0, 0), "start", "-1:00"),
    ((-30, 0, 0), (-29, 0, 0), "start", "-30:00"),
    ((22, 0, 0), (24, 0, 0, 1), "end", "24:00:00.000000001"),
    ((25, 0, 0), (26, 0, 0), "start", "25:00"),
])
def test_windows_outside_the_day_are_refused(start, end, bound, text):
    concepts = [task_concept("a"), task_concept("b", time_range=window(start, end))]
    with pytest.raises(ValueError) as raised:
        ConceptFilter(concepts)
    assert str(raised.value) == OUTSIDE.format("b", bound, text)


@pytest.mark.parametrize("start, end", [
    ((0, 0, 0), (24, 0, 0)),
    ((24, 0, 0), (6, 0, 0)),
    ((1, -30, 0), (23, 59, 59, 999_999_999)),  # 0:30, however it is written
])
def test_windows_within_the_day_are_accepted(start, end):
    f = ConceptFilter([task_concept("a", time_range=window(start, end))])
    assert list(f._all_configs) == ["a"]


@pytest.mark.parametrize("types", [TAG, BOX, TAG | BOX, 0])
def test_validation_accepts_supported_data_types(types):
    f = ConceptFilter([task_concept("a", types=types)])
    assert not f.is_empty() and list(f._all_configs) == ["a"]


def test_empty_and_duplicate_ids():
    empty = ConceptFilter([])
    assert empty.is_empty() and not empty.is_active()
    first, other, later = task_concept("a", value=1.0), task_concept("b"), task_concept("a", value=2.0)
    f = ConceptFilter([first, other, later])
    assert list(f._all_configs) == ["a", "b"]
    assert f._all_configs["a"].task_concept is later  # held, not copied
    assert list(f._active_configs) == ["a", "b"]
    assert f._active_configs["a"] is f._all_configs["a"]


def test_polygon_of_a_config():
    config = ConceptFilterConfig(task_concept("a", polygon=[(1, 2), (5, 2), (5, 7)]))
    assert list(config.polygon.exterior.coords)[:3] == [(1, 2), (5, 2), (5, 7)]
    assert ConceptFilterConfig(task_concept("a")).polygon is None


def test_shapely_errors_propagate():
    with pytest.raises(ValueError):
        ConceptFilter([task_concept("a", polygon=[(0, 0), (1, 1)])])


def test_no_shapely_needed_without_polygon_points():
    result = run_child("""
        import sys
        sys.modules["shapely"] = None  # any import of it fails
        from concept_messages import data, region, task_concept
        from vantorel_protocol.utils.auto_annotation_task.concept_filter import ConceptFilter
        f = ConceptFilter([task_concept("a")])
        d = data([("a", 0.5)], [region((1, 1, 2, 2), [("a", 0.5)])])
        print(f.filter(d), len(d.concepts), len(d.regions))
        try:
            ConceptFilter([task_concept("a", polygon=[(0, 0), (1, 0), (1, 1)])])
        except ImportError:
            print("needs shapely")
    """)
    assert (result.returncode, result.stderr, result.stdout) == (0, "", "True 1 1\nneeds shapely\n")


# ------------------------------------------------------------- predicates

@pytest.mark.parametrize("score, lower_inclusive, upper_inclusive, passes", [
    (0.25, True, False, True), (0.25, False, True, False),
    (0.75, False, True, True), (0.75, True, False, False),
    (0.5, False, False, True), (0.875, True, True, False), (0.125, True, True, False),
    (math.nan, True, True, False),
])
def test_score_range_bounds(score, lower_inclusive, upper_inclusive, passes):
    tc = task_concept("a", lower_inclusive=lower_inclusive, upper_inclusive=upper_inclusive)
    threshold = tc.auto_annotation_config.threshold_range
    assert module._in_range(score, threshold) is passes
    d = data([("a", score)])
    assert ConceptFilter([tc]).filter(d) is passes
    assert len(d.concepts) == passes


def test_unset_threshold_range_admits_nothing():
    tc = task_concept("a", threshold=False)
    assert not tc.auto_annotation_config.HasField("threshold_range")
    for score in (0.0, 0.5, 1.0):
        assert not ConceptFilter([tc]).filter(data([("a", score)]))
    threshold = resources_pb2.ThresholdRange(lower=0.25, upper=0.75)
    assert module._is_above(0.5, threshold) and not module._is_above(0.25, threshold)
    assert module._is_below(0.5, threshold) and not module._is_below(0.75, threshold)


def polygon_of(points):
    from shapely.geometry import Polygon
    return Polygon(points)


TRIANGLE = [(0, 0), (10, 0), (0, 10)]


@pytest.mark.parametrize("points, box, meets", [
    (SQUARE, (2, 2, 4, 4), True),        # inside
    (SQUARE, (8, 8, 12, 12), True),      # straddling an edge
    (SQUARE, (10, 3, 12, 5), True),      # touching an edge
    (SQUARE, (10, 10, 11, 11), True),    # touching a corner
    (SQUARE, (-1, -1, 11, 11), True),    # enclosing the polygon
    (SQUARE, (12, 8, 10, 4), True),      # touching, corners given in the other order
    (SQUARE, (10.5, 3, 12, 5), False),   # outside, envelopes apart
    (SQUARE, (13, 8, 11, 4), False),     # outside, corners given in the other order
    (TRIANGLE, (6, 6, 9, 9), False),     # outside the triangle, inside its envelope
    (TRIANGLE, (4, 4, 9, 9), True),      # straddling the triangle's long edge
])
def test_polygon_against_boxes(points, box, meets):
    assert module._is_region_in_polygon(region(box), polygon_of(points)) is meets
    f = ConceptFilter([task_concept("a", polygon=points)])
    d = data(regions=[region(box, [("a", 0.5)])])
    assert f.filter(d) is meets and len(d.regions) == meets


def test_polygon_predicate_without_polygon_or_region():
    assert module._is_region_in_polygon(None, None)
    assert module._is_region_in_polygon(region((100, 100, 200, 200)), None)
    assert not module._is_region_in_polygon(None, polygon_of(SQUARE))


# ------------------------------------------------------------- filtering

@pytest.mark.parametrize("types, frame_passes, region_passes", [
    (TAG, True, False), (BOX, False, True), (TAG | BOX, True, True), (0, False, False),
])
def test_data_types(types, frame_passes, region_passes):
    f = ConceptFilter([task_concept("a", types=types)])
    d = data([("a", 0.5)], [region((1, 1, 2, 2), [("a", 0.5)])])
    assert f.filter(d) is (frame_passes or region_passes)
    assert len(d.concepts) == frame_passes and len(d.regions) == region_passes


def test_passing_concepts_carry_the_task_value_and_the_score():
    f = ConceptFilter([task_concept("a", value=1.0), task_concept("b", value=0.0)])
    d = data([("a", 0.5), ("x", 0.5), ("b", 0.3), ("a", 0.9), ("a", 0.25)])
    assert f.filter(d)
    assert concept_pairs(d) == [("a", 1.0), ("b", 0.0), ("a", 1.0)]
    assert [c.metadata["prediction_score"] for c in d.concepts] == [0.5, 0.3, 0.25]


def test_all_passing_keeps_every_concept_in_place():
    f = ConceptFilter([task_concept("a", value=1.0)])
    d = data([("a", 0.5), ("a", 0.75)])
    d.concepts[0].metadata["source"] = "model"
    assert f.filter(d)
    assert concept_pairs(d) == [("a", 1.0), ("a", 1.0)]
    assert dict(d.concepts[0].metadata) == {"source": "model", "prediction_score": 0.5}


def test_failing_concept_is_left_unchanged():
    f = ConceptFilter([task_concept("a")])
    concept = resources_pb2.Concept(id="a", value=0.9)
    assert not ConceptFilter._filter_concept(f._all_configs["a"], concept, TAG, None)
    assert concept == resources_pb2.Concept(id="a", value=0.9)
    assert not ConceptFilter._filter_concept(None, concept, TAG, None)
    d = data([("a", 0.9), ("b", 0.5)])
    assert not f.filter(d) and not d.concepts


def test_other_fields_are_cleared_whatever_passes():
    f = ConceptFilter([task_concept("a")])
    for scores in ([0.5], [0.9]):
        d = data([("a", s) for s in scores])
        d.metadata["k"] = "v"
        d.frames.add().frame_info.time = 5
        d.string_value = "x"
        d.image.url = "u"
        assert f.filter(d) is (scores == [0.5])
        assert [fd.name for fd, _ in d.ListFields()] == (["concepts"] if scores == [0.5] else [])


def test_empty_data_is_left_alone():
    d = resources_pb2.Data()
    assert not ConceptFilter([task_concept("a")]).filter(d)
    assert d == resources_pb2.Data()


def test_regions():
    f = ConceptFilter([task_concept("a", value=1.0)])
    d = data([("a", 0.9)], [
        region((1, 1, 2, 2), [("a", 0.9)]),          # concept fails: dropped
        region(None, [("a", 0.5)]),                  # no box: dropped
        region((3, 3, 4, 4), [("a", 0.5), ("b", 0.5)]),
    ])
    d.regions[2].data.metadata["k"] = "v"
    assert f.filter(d)
    assert not d.concepts and len(d.regions) == 1
    kept = d.regions[0]
    assert kept.region_info.bounding_box.left_col == 3  # fields outside data untouched
    assert concept_pairs(kept.data) == [("a", 1.0)]
    assert not kept.data.HasField("metadata")
    none_pass = data(regions=[region((1, 1, 2, 2), [("b", 0.5)])])
    assert not f.filter(none_pass) and not none_pass.regions
    assert not f._filter_region(region(None, [("a", 0.5)]))


def test_nested_regions_use_their_own_box():
    f = ConceptFilter([task_concept("a", value=1.0, polygon=SQUARE)])
    inner_in = region((2, 2, 3, 3), [("a", 0.5)])
    inner_out = region((50, 50, 60, 60), [("a", 0.5)])
    outer = region((40, 40, 70, 70), [("a", 0.5)], [inner_in, inner_out])
    d = data(regions=[outer])
    assert f.filter(d)
    kept = d.regions[0].data
    assert not kept.concepts  # the outer box is outside the polygon
    assert [r.region_info.bounding_box.left_col for r in kept.regions] == [2]
    assert concept_pairs(kept.regions[0].data) == [("a", 1.0)]


def test_frame_concepts_never_pass_a_polygon():
    f = ConceptFilter([task_concept("a", polygon=SQUARE)])
    d = data([("a", 0.5)], [region((1, 1, 2, 2), [("a", 0.5)])])
    assert f.filter(d) and not d.concepts and len(d.regions) == 1


def test_concept_outside_its_window_is_dropped(monkeypatch):
    monkeypatch.setattr(module, "_now_tod", lambda: tod(12))
    f = ConceptFilter([task_concept("a", time_range=window((8, 0, 0), (9, 0, 0))),
                       task_concept("b", time_range=window((11, 0, 0), (13, 0, 0)))])
    d = data([("a", 0.5), ("b", 0.5)])
    assert f.filter(d) and concept_pairs(d) == [("b", 1.0)]


def test_polygon_decisions_match_shapely():
    """Boxes on a coarse grid (some flat) touch, cross and skirt random
    polygons often: every decision must be that of shapely's prepared
    polygon. (Its plain polygon can answer differently for a flat box.)"""
    import math
    import random

    from shapely.geometry import box
    from shapely.prepared import prep

    rng = random.Random(7)
    polygons = [[(0, 0), (10, 10), (10, 0), (0, 10)]]  # a bow tie: invalid
    while len(polygons) < 40:
        center = (rng.randint(5, 15), rng.randint(5, 15))
        corners = sorted(rng.uniform(0, 6.283) for _ in range(rng.randint(3, 9)))
        polygons.append([(round(center[0] + rng.randint(1, 8) * math.cos(a)),
                          round(center[1] + rng.randint(1, 8) * math.sin(a))) for a in corners])
    checked = 0
    for points in polygons:
        try:
            config = ConceptFilterConfig(task_concept("a", polygon=points))
        except ValueError:
            continue  # fewer than three distinct points
        reference = prep(config.polygon)
        for _ in range(60):
            left, right = sorted(rng.randint(-2, 22) for _ in range(2))
            top, bottom = sorted(rng.randint(-2, 22) for _ in range(2))
            r = region((left, top, right, bottom))
            concept = resources_pb2.Concept(id="a", value=0.5)
            expected = reference.intersects(box(left, top, right, bottom))
            assert ConceptFilter._filter_concept(config, concept, BOX, r) is expected, (points, r)
            checked += 1
    assert checked > 1500
