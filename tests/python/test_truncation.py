"""Cutting an oversized unary output down to the response size limit."""
import logging
from fractions import Fraction

import pytest

from runners import make_runner
from vantorel_grpc.grpc.api import service_pb2
from vantorel_grpc.grpc.api.status import status_code_pb2
from vantorel_protocol import base_runner

SUFFIX = "\n\n[TRUNCATED - output exceeded size limit]"
REAL_LIMIT = 134217728


@pytest.fixture
def runner(platform_client_kwargs):
    return make_runner(platform_client_kwargs)


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG, logger="vantorel")
    return lambda: [(r.levelname, r.getMessage()) for r in caplog.records
                    if r.name.startswith("vantorel")]


def response(*datas, code=status_code_pb2.SUCCESS):
    """A RunnerItemOutput with one output per `Data` keyword dict."""
    out = service_pb2.RunnerItemOutput()
    out.multi_output_response.status.code = code
    for data in datas:
        output = out.multi_output_response.outputs.add()
        output.status.code = status_code_pb2.SUCCESS
        for field, value in data.items():
            if field == "text":
                output.data.text.raw = value
            elif field == "parts":
                for text in value:
                    output.data.parts.add().data.string_value = text
            else:  # image / audio / video: a dict of url and base64
                getattr(output.data, field).MergeFrom(
                    getattr(service_pb2, field.capitalize())(**value))
    return out


def with_target(monkeypatch, out, ratio):
    """Pads `out` (in a status field that nothing else reads) and sets the
    limit so that the target size is `ratio` times its size; returns the
    size."""
    ratio = Fraction(ratio).limit_denominator(100)
    status = out.multi_output_response.status
    while out.ByteSize() % ratio.denominator:
        status.internal_details += "."
    size = out.ByteSize()
    target = size * ratio.numerator // ratio.denominator
    limit = int(target / 0.95)
    while int(limit * 0.95) < target:
        limit += 1
    assert int(limit * 0.95) == target
    monkeypatch.setattr(base_runner, "MAX_RUNNER_RESPONSE_SIZE", limit)
    return size


def outputs(out):
    return out.multi_output_response.outputs


def details(original, approx):
    return f"Original size: {original} bytes, truncated to approx: {approx} bytes"


@pytest.mark.parametrize(
    "out, limit_offset, truncated",
    [
        (service_pb2.RunnerItemOutput(), -1, False),  # no response: never cut
        (response({"text": "x" * 5000}), 0, False),  # exactly at the limit
        (response({"text": "x" * 5000}), 1, False),
        (response({"text": "x" * 5000}), -1, True),  # one byte over
    ],
)
def test_limit_is_inclusive(runner, records, monkeypatch, out, limit_offset, truncated):
    monkeypatch.setattr(base_runner, "MAX_RUNNER_RESPONSE_SIZE", out.ByteSize() + limit_offset)
    before = out.SerializeToString()
    got, was_truncated = runner._truncate_runner_item_output(out)
    assert got is out and was_truncated is truncated
    if not truncated:
        assert out.SerializeToString() == before
        assert records() == []
    else:
        assert outputs(out)[0].data.text.raw.endswith(SUFFIX)


def test_real_limit_and_binary_removal(runner, records, caplog):
    # An image payload that makes the output exactly as large as the limit;
    # the framing around a payload of 4 MiB or more does not change with it.
    out = response({"image": {"url": "https://example.test/a.png", "base64": b"\0" * 2**22}})
    image = outputs(out)[0].data.image
    payload = REAL_LIMIT - (out.ByteSize() - 2**22)
    image.base64 = b"\0" * payload
    assert out.ByteSize() == REAL_LIMIT
    assert runner._truncate_runner_item_output(out) == (out, False)
    assert records() == []

    image.url += "/"  # one byte over
    size = out.ByteSize()
    runner.logger = logging.getLogger("vantorel.runner-under-test")
    got, was_truncated = runner._truncate_runner_item_output(out)
    assert got is out and was_truncated is True
    assert image.base64 == b"" and image.url == "https://example.test/a.png/"
    approx = size - payload
    assert {r.name for r in caplog.records} == {"vantorel.runner-under-test"}
    assert caplog.records[0].args == (size, REAL_LIMIT)  # a template and its arguments
    assert records() == [
        ("WARNING", f"Runner response size ({size} bytes) exceeds maximum allowed size "
                    f"({REAL_LIMIT} bytes). Truncating data to fit."),
        ("WARNING", "Cleared image.base64 due to size limit"),
        ("INFO", f"Successfully truncated response from {size} to approx {approx} bytes"),
    ]
    status = out.multi_output_response.status
    assert (status.code, status.description, status.details) == (
        status_code_pb2.SUCCESS, "Success (output truncated to fit size limit)",
        details(size, approx))


def test_worked_example_ratio_one_half(runner, monkeypatch):
    out = response({"text": "a" * 10000})
    size = with_target(monkeypatch, out, 0.5)
    got, was_truncated = runner._truncate_runner_item_output(out)
    assert got is out and was_truncated
    assert outputs(out)[0].data.text.raw == "a" * 4500 + SUFFIX
    assert out.multi_output_response.status.details == details(size, size - 5458)


@pytest.mark.parametrize(
    "text, kept",
    [
        ("t" * 1000, "t" * 1000),  # at the threshold: never cut
        ("€" * 333 + "t", "€" * 333 + "t"),  # 1000 bytes in 334 characters
        ("t" * 1001, "t" * 100 + SUFFIX),  # 1001 * 0.1 * 0.9 = 90, raised to 100
        ("€" * 1000, "€" * 270 + SUFFIX),  # 3000 bytes * 0.1 * 0.9: characters kept
    ],
)
def test_text_cut_at_ratio_one_tenth(runner, monkeypatch, text, kept):
    # The bulk lies in an image URL, which is never cut.
    out = response({"text": text, "image": {"url": "u" * 20000}})
    size = with_target(monkeypatch, out, 0.1)
    assert runner._truncate_runner_item_output(out)[1] is True
    assert outputs(out)[0].data.text.raw == kept
    saved = len(text.encode()) - len(kept.encode())
    assert out.multi_output_response.status.details == details(size, size - saved)


def test_non_ascii_text_that_keeps_all_its_characters_grows(runner, monkeypatch):
    text = "€" * 400  # 1200 bytes; ratio 0.5 would keep 540 characters
    out = response({"text": text})
    size = with_target(monkeypatch, out, 0.5)
    runner._truncate_runner_item_output(out)
    assert outputs(out)[0].data.text.raw == text + SUFFIX
    assert out.multi_output_response.status.details == details(size, size + len(SUFFIX))


def test_cuts_stop_once_under_the_target(runner, monkeypatch, records):
    out = response(
        {"text": "a" * 20000, "parts": ["p" * 1500, "q" * 1500],
         "image": {"url": "https://example.test/0.png", "base64": b"\1" * 64}},
        {"text": "b" * 2000, "image": {"base64": b"\2" * 64}},
    )
    with_target(monkeypatch, out, 0.8)
    later = type(outputs(out)[1])()
    later.CopyFrom(outputs(out)[1])
    runner._truncate_runner_item_output(out)
    first = outputs(out)[0]
    assert first.data.text.raw.endswith(SUFFIX) and len(first.data.text.raw) < 20000
    # The text cut was enough: the parts stay, but the image still goes.
    assert [p.data.string_value for p in first.data.parts] == ["p" * 1500, "q" * 1500]
    assert first.data.image.base64 == b"" and first.data.image.url == "https://example.test/0.png"
    assert (first.status.code, first.status.description, first.status.details) == (
        status_code_pb2.FAILURE, "Binary data cleared due to size limit",
        "Image/audio/video data was removed because response exceeded size limit")
    assert outputs(out)[1] == later
    assert [m for level, m in records() if level == "WARNING"][1:] == [
        "Cleared image.base64 due to size limit"]


def test_parts_are_cut_in_order_until_under_the_target(runner, monkeypatch):
    out = response({"parts": ["", "p" * 16000, "q" * 2000]})
    with_target(monkeypatch, out, 0.8)
    runner._truncate_runner_item_output(out)
    parts = [p.data.string_value for p in outputs(out)[0].data.parts]
    assert parts[0] == "" and parts[1].endswith(SUFFIX) and parts[2] == "q" * 2000


def test_every_kind_of_binary_payload_is_removed(runner, monkeypatch, records):
    out = response(
        {"image": {"url": "https://example.test/only-url.png"}},
        {"image": {"base64": b"i" * 3000}, "audio": {"base64": b"a" * 3000},
         "video": {"url": "https://example.test/v.mp4", "base64": b"v" * 3000}},
    )
    size = with_target(monkeypatch, out, 0.1)
    runner._truncate_runner_item_output(out)
    url_only, binary = outputs(out)
    # Nothing to remove: the URL and the output's status stay as they were.
    assert url_only.data.image.url == "https://example.test/only-url.png"
    assert url_only.status.code == status_code_pb2.SUCCESS and url_only.status.description == ""
    assert not (binary.data.image.base64 or binary.data.audio.base64 or binary.data.video.base64)
    assert binary.data.video.url == "https://example.test/v.mp4"
    assert binary.status.code == status_code_pb2.FAILURE
    assert [m for level, m in records() if level == "WARNING"][1:] == [
        "Cleared image.base64 due to size limit",
        "Cleared audio.base64 due to size limit",
        "Cleared video.base64 due to size limit",
    ]
    assert out.multi_output_response.status.details == details(size, size - 9000)


@pytest.mark.parametrize(
    "out",
    [
        response(),  # no outputs at all
        response({"text": "short " * 100, "image": {"url": "u" * 5000}}),  # nothing cuttable
    ],
)
def test_nothing_to_cut_still_reports_truncation(runner, monkeypatch, out):
    status = out.multi_output_response.status
    status.details = "d" * 200
    size = out.ByteSize()
    monkeypatch.setattr(base_runner, "MAX_RUNNER_RESPONSE_SIZE", size - 1)
    assert runner._truncate_runner_item_output(out) == (out, True)
    assert (status.code, status.description, status.details) == (
        status_code_pb2.SUCCESS, "Success (output truncated to fit size limit)",
        details(size, size))


def test_a_failed_response_stays_failed(runner, monkeypatch):
    out = response({"text": "a" * 5000}, code=status_code_pb2.FAILURE)
    out.multi_output_response.status.description = "Model failed"
    with_target(monkeypatch, out, 0.5)
    assert runner._truncate_runner_item_output(out)[1] is True
    assert outputs(out)[0].data.text.raw.endswith(SUFFIX)
    status = out.multi_output_response.status
    assert (status.code, status.description) == (status_code_pb2.FAILURE, "Model failed")
