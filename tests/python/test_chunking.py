"""Request chunking and field copying."""
import pytest
from google.protobuf import json_format, struct_pb2

from vantorel_grpc.grpc.api import resources_pb2, service_pb2
from vantorel_grpc.grpc.api.status import status_code_pb2, status_pb2
from vantorel_protocol.base_runner import process_chunked_request, safe_copy_field


def item(n, item_id="item-1"):
    req = service_pb2.RunnerItem(
        id=item_id,
        processing_info=resources_pb2.ProcessingInfo(
            runner_method_type=resources_pb2.UNARY_UNARY,
            status=status_pb2.Status(code=status_code_pb2.SUCCESS, stack_trace=["a"]),
        ),
    )
    for i in range(n):
        req.post_model_outputs_request.inputs.add().data.text.raw = f"in-{i}"
    return req


def texts(chunk):
    return [i.data.text.raw for i in chunk.post_model_outputs_request.inputs]


@pytest.mark.parametrize(
    "n, limit, sizes",
    [
        (10, 4, [4, 4, 2]),
        (5, 4, [4, 1]),
        (8, 4, [4, 4]),
        (4, 4, None),  # one element: the item itself
        (3, 4, None),
        (10, 0, None),
        (10, None, None),
        (0, 4, None),
        (0, -1, []),  # a negative limit chunks and yields nothing
        (5, -1, []),
    ],
)
def test_chunk_sizes(n, limit, sizes):
    req = item(n)
    before = req.SerializeToString()
    seen = []
    results = list(process_chunked_request(req, limit, lambda c: seen.append(c) or len(seen)))
    if sizes is None:
        assert len(seen) == 1 and seen[0] is req
    else:
        assert [len(c.post_model_outputs_request.inputs) for c in seen] == sizes
        if sizes:
            assert [t for c in seen for t in texts(c)] == [f"in-{i}" for i in range(n)]
        for chunk in seen:
            assert chunk is not req
            assert chunk.id == req.id and chunk.processing_info == req.processing_info
    assert results == list(range(1, len(seen) + 1))
    assert req.SerializeToString() == before


@pytest.mark.parametrize("limit", [2**63, -(2**63) - 1])
def test_limit_out_of_range_is_a_clear_error(limit):
    with pytest.raises(ValueError) as info:
        list(process_chunked_request(item(3), limit, lambda c: c))
    assert str(info.value) == (
        "max_batch_inputs must be an integer from -9223372036854775808 to 9223372036854775807, "
        f"got {limit}")


def test_item_without_predict_request_is_passed_whole():
    req = service_pb2.RunnerItem(id="task-1")
    req.auto_annotation_request.SetInParent()
    seen = list(process_chunked_request(req, 4, lambda c: c))
    assert len(seen) == 1 and seen[0] is req


# A StopIteration of func's is its error, as a generator would make it, not
# the end of the chunks: a consumer's loop must not end early on it.
@pytest.mark.parametrize("error, raised", [
    (RuntimeError("model failed"), RuntimeError("model failed")),
    (StopIteration("model failed"), RuntimeError("generator raised StopIteration")),
])
def test_lazy_and_stops_after_an_error(error, raised):
    calls = []

    def func(chunk):
        calls.append(texts(chunk))
        if len(calls) == 2:
            raise error
        return len(calls)

    seq = process_chunked_request(item(10), 4, func)
    assert calls == []  # nothing happens until the consumer asks
    assert next(seq) == 1
    with pytest.raises(type(raised), match=str(raised)) as info:
        next(seq)
    assert info.value.__cause__ is (error if type(error) is StopIteration else None)
    with pytest.raises(StopIteration):
        next(seq)
    assert len(calls) == 2  # the third chunk was never built


def test_safe_copy_field_by_kind():
    src = status_pb2.Status(code=status_code_pb2.FAILURE, description="new", stack_trace=["b", "c"])
    target = status_pb2.Status(description="old", stack_trace=["a"])
    for desc, value in src.ListFields():
        safe_copy_field(target, desc, value)
    assert list(target.stack_trace) == ["a", "b", "c"]  # repeated: appended
    assert target.description == "new" and target.code == status_code_pb2.FAILURE

    info = resources_pb2.ProcessingInfo(status=status_pb2.Status(description="x", details="d"))
    target = resources_pb2.ProcessingInfo(status=status_pb2.Status(description="old", req_id="r"))
    (desc, value), = info.ListFields()
    safe_copy_field(target, desc, value)
    assert target.status == info.status  # message: replaced, not merged


def test_safe_copy_field_copies_a_map_of_messages():
    src = struct_pb2.Struct()
    src.update({"a": 1, "nested": {"k": "v"}})
    target = struct_pb2.Struct()
    target.update({"a": 0, "kept": True})
    (desc, value), = src.ListFields()
    safe_copy_field(target, desc, value)
    assert json_format.MessageToDict(target) == {"a": 1, "nested": {"k": "v"}, "kept": True}
