"""The ffprobe probe: real ffprobe on small generated videos and a livestream,
a fake ffprobe first on PATH for the output edge cases, time-out and
redaction of the URL's secrets in every log line."""
import json
import math
import os
import signal
import socket
import stat
import textwrap

import psutil
import pytest

from media import LiveStream, make_video
from vantorel_protocol.utils import video_metadata
from vantorel_protocol.utils.video_metadata import (
    VideoMetadata,
    _format_ffprobe_output_log,
    get_video_metadata,
)


class RecordingLogger:
    """The log object the probe expects, keeping (level, text) of each line."""

    def __init__(self):
        self.lines = []

    def _record(self, level, message, *args):
        self.lines.append((level, message % args if args else message))

    def debug(self, message, *args):
        self._record("debug", message, *args)

    def warning(self, message, *args):
        self._record("warning", message, *args)

    def error(self, message, *args):
        self._record("error", message, *args)

    def texts(self, level):
        return [text for lvl, text in self.lines if lvl == level]


@pytest.fixture
def log():
    return RecordingLogger()


FAKE_FFPROBE = textwrap.dedent("""\
    #!/usr/bin/python3
    import json, os, sys, time
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "argv.json"), "w") as f:
        json.dump(sys.argv, f)
    with open(os.path.join(here, "behaviour.json")) as f:
        b = json.load(f)
    sys.stdout.buffer.write(bytes.fromhex(b["stdout"]))
    sys.stdout.flush()
    err = bytes.fromhex(b["stderr"])
    if b["echo_input"]:
        err += sys.argv[2].encode() + b": Server returned 401 Unauthorized"
    sys.stderr.buffer.write(err)
    sys.stderr.flush()
    if b["hang"]:
        time.sleep(600)
    sys.exit(b["returncode"])
    """)


class FakeFfprobe:
    """An executable named ffprobe, first on PATH, that writes the given
    output, exits with the given code (or hangs) and records its argv."""

    def __init__(self, directory):
        self.directory = directory
        path = directory / "ffprobe"
        path.write_text(FAKE_FFPROBE)
        path.chmod(path.stat().st_mode | stat.S_IXUSR)
        self.behave()

    def behave(self, stdout=b"", stderr=b"", returncode=0, hang=False, echo_input=False):
        if isinstance(stdout, str):
            stdout = stdout.encode()
        behaviour = {"stdout": stdout.hex(), "stderr": stderr.hex(), "returncode": returncode,
                     "hang": hang, "echo_input": echo_input}
        (self.directory / "behaviour.json").write_text(json.dumps(behaviour))

    def argv(self):
        return json.loads((self.directory / "argv.json").read_text())


@pytest.fixture
def fake_ffprobe(tmp_path, monkeypatch):
    directory = tmp_path / "bin"
    directory.mkdir()
    monkeypatch.setenv("PATH", f"{directory}{os.pathsep}{os.environ['PATH']}")
    return FakeFfprobe(directory)


def probe_fields(metadata):
    return (metadata.highest_resolution_stream_index, metadata.width, metadata.height,
            metadata.duration_seconds)


# Real ffprobe


@pytest.mark.parametrize("sizes, expected", [
    ([(320, 240), (640, 360)], (1, 640, 360)),
    ([(640, 480), (480, 640), (320, 240)], (0, 640, 480)),  # equal sizes keep the first
])
def test_file_with_several_streams_picks_the_highest_resolution(tmp_path, log, sizes, expected):
    video = make_video(tmp_path / "clip.mkv", sizes, duration=1.0)
    metadata = get_video_metadata(str(video), log)
    assert type(metadata) is VideoMetadata
    assert probe_fields(metadata)[:3] == expected
    assert metadata.duration_seconds == pytest.approx(1.0, abs=0.2)
    assert log.texts("warning") == [] and log.texts("error") == []


def stream_extent(metadata):
    return (metadata._stream_start_seconds, metadata._stream_duration_seconds,
            metadata._stream_frame_count)


def test_the_video_streams_own_extent_is_kept_apart_from_the_containers(tmp_path, log):
    video = make_video(tmp_path / "clip.mp4", [(160, 120), (320, 240)], duration=1.0, rate=5,
                       audio_duration=3.0)
    metadata = get_video_metadata(str(video), log)
    assert metadata.highest_resolution_stream_index == 1
    assert metadata.duration_seconds == pytest.approx(3.0, abs=0.1)
    assert stream_extent(metadata) == (0.0, 1.0, 5)


def test_livestream_is_marked_by_its_missing_duration(log):
    with LiveStream(size=(320, 240)) as live:
        # Credentials and a query reach the child; tcp ignores both.
        url = f"tcp://viewer:pa55word@{live.host}:{live.port}?token=t0ken"
        metadata = get_video_metadata(url, log)
    assert probe_fields(metadata) == (0, 320, 240, -1.0)
    shown = "\n".join(text for _, text in log.lines)
    assert f"tcp://***@{live.host}:{live.port}?***" in shown
    assert "pa55word" not in shown and "t0ken" not in shown and "viewer" not in shown


def test_failing_probe_logs_and_raises_with_the_secrets_masked(log):
    # A bound socket that never listens refuses every connection.
    with socket.socket() as closed:
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
        url = f"http://user:s3cret@127.0.0.1:{port}/live.ts?sig=abc123"
        with pytest.raises(RuntimeError, match=r"^ffprobe failed with non-zero exit code: 1$"):
            get_video_metadata(url, log)
    assert log.texts("debug")[1] == "ffprobe finished with return code 1"
    [stderr] = log.texts("warning")
    assert f"http://***@127.0.0.1:{port}/live.ts?***: Connection refused" in stderr
    for _, text in log.lines:
        assert "s3cret" not in text and "abc123" not in text and "user:" not in text


# Fake ffprobe: what the child gets, what the logs show


def test_child_gets_the_real_url_while_logs_show_a_redacted_copy(fake_ffprobe, log):
    url = "rtsp://admin:p&ss word@cam.local:554/stream?auth=XYZ&x=1"
    fake_ffprobe.behave(stdout='{"streams": [{"index": 0, "width": 8, "height": 6}]}',
                        echo_input=True)
    get_video_metadata(url, log)
    assert fake_ffprobe.argv()[1:] == [
        "-i", url, "-hide_banner", "-v", "warning", "-select_streams", "v", "-show_entries",
        "stream=index,width,height,start_time,duration,nb_frames:stream_tags"
        ":format=format_name,duration,nb_streams",
        "-of", "json"]
    assert log.lines[0] == ("debug", (
        "Starting subprocess: ffprobe -i 'rtsp://***@cam.local:554/stream?***' -hide_banner "
        "-v warning -select_streams v -show_entries "
        "stream=index,width,height,start_time,duration,nb_frames:stream_tags"
        ":format=format_name,duration,nb_streams "
        "-of json"))
    assert log.texts("warning") == [
        "ffprobe stderr: rtsp://***@cam.local:554/stream?***: Server returned 401 Unauthorized"]
    assert not any("p&ss" in text or "XYZ" in text for _, text in log.lines)


STREAMS_720_1080 = [{"index": 0, "width": 1280, "height": 720},
                    {"index": 1, "width": 1920, "height": 1080}]


@pytest.mark.parametrize("document, fields, warnings", [
    ({"streams": STREAMS_720_1080, "format": {"format_name": "mov", "duration": "12.500000"}},
     (1, 1920, 1080, 12.5), []),
    ({"streams": [{"index": 0, "width": 640, "height": 480},
                  {"index": 1, "width": 480, "height": 640}], "format": {"duration": "3"}},
     (0, 640, 480, 3.0), []),
    ({"streams": [{"index": 0, "width": "abc", "height": 720}, {"index": 1},
                  {"index": 2, "width": "1920.5", "height": 1080},
                  {"index": 3, "width": "1920", "height": 1080.9}], "format": {"duration": "1"}},
     (3, 1920, 1080, 1.0),
     ["Invalid width and/or height values: abc, 720",
      "Invalid width and/or height values: 0, 0",
      "Invalid width and/or height values: 1920.5, 1080"]),
    ({"streams": [{"index": -1, "width": 640, "height": 480}], "format": {"duration": "0"}},
     (0, 640, 480, 0.0), ["Invalid stream index value: -1"]),
    # A later, larger stream with a bad index keeps the earlier index.
    ({"streams": [{"index": 2, "width": 8, "height": 8}, {"index": "x", "width": 9, "height": 9}],
      "format": {"duration": "1"}},
     (2, 9, 9, 1.0), ["Invalid stream index value: x"]),
    ({"streams": [], "format": {"format_name": "hls", "duration": "N/A"}}, (0, 0, 0, -1.0), []),
    ({"format": {"format_name": "dash"}}, (0, 0, 0, -1.0), []),
    # This platform's ffprobe omits an unknown duration instead of writing "N/A".
    ({"streams": STREAMS_720_1080, "format": {"format_name": "mpegts"}}, (1, 1920, 1080, -1.0), []),
    ({}, (0, 0, 0, -1.0), []),
    ({"format": {"duration": "-1"}}, (0, 0, 0, 0.0), ["Invalid duration value: -1"]),
    ({"format": {"duration": "nan"}}, (0, 0, 0, 0.0), ["Invalid duration value: nan"]),
    ({"format": {"duration": ""}}, (0, 0, 0, 0.0), ["Invalid duration value: "]),
    ({"format": {"duration": "inf"}}, (0, 0, 0, math.inf), []),
    ({"format": {"duration": 7}}, (0, 0, 0, 7.0), []),
])
def test_stream_and_duration_choice(fake_ffprobe, log, document, fields, warnings):
    fake_ffprobe.behave(stdout=json.dumps(document))
    assert probe_fields(get_video_metadata("in.mp4", log)) == fields
    assert log.texts("warning") == warnings


@pytest.mark.parametrize("streams, extent", [
    # The chosen stream's, even when a smaller one comes later.
    ([{"index": 0, "width": 8, "height": 6, "start_time": "1.4", "duration": "3.96"},
      {"index": 1, "width": 16, "height": 12, "start_time": "0.5", "duration": "4.000000",
       "nb_frames": "100"},
      {"index": 2, "width": 4, "height": 3, "duration": "9", "nb_frames": "9"}],
     (0.5, 4.0, 100)),
    # A larger stream chosen later brings its own, unknown parts included.
    ([{"index": 0, "width": 8, "height": 6, "start_time": "1", "duration": "2", "nb_frames": 50},
      {"index": 1, "width": 16, "height": 12}],
     (0.0, 0.0, 0)),
    # What makes no sense is unknown, without a warning.
    ([{"index": 0, "width": 8, "height": 6, "start_time": "nan", "duration": "-4",
       "nb_frames": "N/A"}], (0.0, 0.0, 0)),
    ([{"index": 0, "width": 8, "height": 6, "start_time": "-0.04", "duration": "inf",
       "nb_frames": 0}], (-0.04, 0.0, 0)),
    ([], (0.0, 0.0, 0)),
    # A DURATION tag is the stream's end on the input's clock.
    ([{"index": 0, "width": 8, "height": 6, "start_time": "0.007",
       "tags": {"DURATION": "00:00:04.007000000"}}], (0.007, 4.0, 0)),
    ([{"index": 0, "width": 8, "height": 6, "duration": "3",
       "tags": {"DURATION": "00:00:04.007000000"}}], (0.0, 3.0, 0)),
    ([{"index": 0, "width": 8, "height": 6, "tags": {"DURATION": "4.007"}}], (0.0, 0.0, 0)),
    # One written with a language counts as well; the one without comes first.
    ([{"index": 0, "width": 8, "height": 6, "start_time": "0.007",
       "tags": {"DURATION-eng": "00:00:04.007000000"}}], (0.007, 4.0, 0)),
    ([{"index": 0, "width": 8, "height": 6,
       "tags": {"duration-ger": "00:00:09", "DURATION": "00:00:04", "DURATION-eng": "0:00:08"}}],
     (0.0, 4.0, 0)),
    ([{"index": 0, "width": 8, "height": 6, "tags": {"DURATION-": "00:00:04"}}], (0.0, 0.0, 0)),
    ([{"index": 0, "width": 8, "height": 6, "tags": "00:00:04"}], (0.0, 0.0, 0)),
])
def test_the_chosen_streams_extent(fake_ffprobe, log, streams, extent):
    fake_ffprobe.behave(stdout=json.dumps({"streams": streams, "format": {"duration": "10"}}))
    metadata = get_video_metadata("in.mp4", log)
    assert stream_extent(metadata) == pytest.approx(extent) and metadata.duration_seconds == 10.0
    assert log.texts("warning") == []


@pytest.mark.parametrize("nb_streams, stream, duration", [
    # The container holds the video alone: its duration is the video's.
    (1, {}, 4.0),
    ("1", {"duration": "3.5"}, 3.5),  # the stream's own comes first
    (2, {}, 0.0),  # an audio track may outlast the video
    (None, {}, 0.0),
    ("x", {}, 0.0),
])
def test_a_container_with_the_video_alone_gives_its_duration(fake_ffprobe, log, nb_streams,
                                                             stream, duration):
    document = {"streams": [{"index": 0, "width": 8, "height": 6, **stream}],
                "format": {"duration": "4.000000", "nb_streams": nb_streams}}
    fake_ffprobe.behave(stdout=json.dumps(document))
    metadata = get_video_metadata("in.flv", log)
    assert metadata._stream_duration_seconds == duration
    assert log.texts("warning") == []


@pytest.mark.parametrize("stderr, format_duration, duration, stream_duration", [
    (b"[ogg @ 0x55e8] Estimating duration from bitrate, this may be inaccurate\n", "14.1",
     0.0, 0.0),
    (b"[http @ 0x55e8] Stream ends prematurely at 30480, should be 76201\n", "1.2", 0.0, 0.0),
    # A livestream stays one.
    (b"[https @ 0x55e8] Stream ends prematurely at 30480, should be 76201\n", "N/A",
     -1.0, 0.0),
    (b"[mpegts @ 0x55e8] PES packet size mismatch\n", "14.1", 14.1, 14.1),
])
def test_lengths_that_are_not_the_inputs_are_not_kept(fake_ffprobe, log, stderr,
                                                      format_duration, duration,
                                                      stream_duration):
    """A length that ffprobe estimated from the bit rate, or measured on a
    reply that the server cut short, is not the video's."""
    document = {"streams": [{"index": 0, "width": 8, "height": 6, "duration": "14.1"}],
                "format": {"duration": format_duration, "nb_streams": 2}}
    fake_ffprobe.behave(stdout=json.dumps(document), stderr=stderr)
    metadata = get_video_metadata("in.ogg", log)
    assert (metadata.duration_seconds, metadata._stream_duration_seconds) == (
        duration, stream_duration)


@pytest.mark.parametrize("stdout, error", [
    ("", ValueError),
    ("not json", ValueError),
    ("[]", AttributeError),
    ('{"streams": 5}', TypeError),
    ('{"streams": [1]}', AttributeError),
    ('{"format": []}', AttributeError),
])
def test_malformed_output_of_a_successful_probe_raises(fake_ffprobe, log, stdout, error):
    fake_ffprobe.behave(stdout=stdout)
    with pytest.raises(error):
        get_video_metadata("in.mp4", log)
    assert log.texts("debug")[1:] == ["ffprobe finished with return code 0",
                                      f"ffprobe stdout: {stdout}"]


def test_long_output_is_parsed_whole_and_only_its_log_copy_is_cut(fake_ffprobe, log):
    document = {"streams": STREAMS_720_1080,
                "format": {"duration": "4.0", "tags": {"description": "d" * 6000}}}
    stdout = json.dumps(document)
    fake_ffprobe.behave(stdout=stdout)
    assert probe_fields(get_video_metadata("in.mp4", log)) == (1, 1920, 1080, 4.0)
    assert log.texts("debug")[2] == (
        f"ffprobe stdout: {stdout[:5120]}... (truncated, total {len(stdout)} bytes)")


@pytest.mark.parametrize("stdout, stderr, returncode, outcome, logged_stderr", [
    ('{"format": {"duration": "2"}}', b"bad \xff byte\n", 0, 2.0, ["ffprobe stderr: bad \ufffd byte\n"]),
    (b"\xfe\xff", b"", 1, "ffprobe failed with non-zero exit code: 1", []),
    ("", b"No such file\n", 1, "ffprobe failed with non-zero exit code: 1",
     ["ffprobe stderr: No such file\n"]),
    ("", b"", 183, "ffprobe failed with non-zero exit code: 183", []),
])
def test_exit_code_and_undecodable_log_text(fake_ffprobe, log, stdout, stderr, returncode,
                                            outcome, logged_stderr):
    fake_ffprobe.behave(stdout=stdout, stderr=stderr, returncode=returncode)
    if isinstance(outcome, str):
        with pytest.raises(RuntimeError) as raised:
            get_video_metadata("in.mp4", log)
        assert str(raised.value) == outcome
    else:
        assert get_video_metadata("in.mp4", log).duration_seconds == outcome
    assert log.texts("debug")[1] == f"ffprobe finished with return code {returncode}"
    assert log.texts("warning") == logged_stderr


def test_probe_still_running_at_the_limit_is_killed(fake_ffprobe, log, monkeypatch):
    monkeypatch.setattr(video_metadata, "FFPROBE_METADATA_TIMEOUT_SECONDS", 1.5)
    fake_ffprobe.behave(stdout='{"streams": [', stderr=b"reading...", hang=True)
    with pytest.raises(RuntimeError, match=r"^ffprobe failed with non-zero exit code: -9$"):
        get_video_metadata("in.mp4", log)
    assert log.lines[1:] == [
        ("error", "Killing ffprobe process after 1.5 sec timeout"),
        ("debug", "ffprobe finished with return code -9"),
        ("debug", 'ffprobe stdout: {"streams": ['),
        ("warning", "ffprobe stderr: reading..."),
    ]


def test_interrupted_probe_kills_and_reaps_its_child(fake_ffprobe, log):
    class Interrupted(Exception):
        pass

    def interrupt(signum, frame):
        raise Interrupted()

    fake_ffprobe.behave(hang=True)
    before = {child.pid for child in psutil.Process().children()}
    previous = signal.signal(signal.SIGALRM, interrupt)
    signal.setitimer(signal.ITIMER_REAL, 1.0)
    try:
        with pytest.raises(Interrupted):
            get_video_metadata("in.mp4", log)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    # Zombies are listed too: the child must be gone, not merely killed.
    assert {child.pid for child in psutil.Process().children()} <= before


def test_missing_program_raises_the_start_error(tmp_path, log, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(FileNotFoundError):
        get_video_metadata("in.mp4", log)
    assert [level for level, _ in log.lines] == ["debug"]


# The class and the log text on their own


def test_from_ffprobe_output_builds_the_callers_class(log):
    class Custom(VideoMetadata):
        pass

    doc = '{"streams": [{"index": 4, "width": 2, "height": 2}], "format": {"duration": "1"}}'
    metadata = Custom.from_ffprobe_output(doc, logger=log)
    assert type(metadata) is Custom and metadata._logger is log
    assert probe_fields(metadata) == (4, 2, 2, 1.0)


def test_log_text_of_one_output_stream(monkeypatch):
    assert _format_ffprobe_output_log(b"") == ""
    assert _format_ffprobe_output_log("é".encode() * 3000) == "é" * 3000
    assert _format_ffprobe_output_log(b"a" * 5120) == "a" * 5120
    assert _format_ffprobe_output_log(b"a" * 5121) == "a" * 5120 + "... (truncated, total 5121 bytes)"
    monkeypatch.setattr(video_metadata, "LOG_BUFFER_LIMIT", 2)
    assert _format_ffprobe_output_log(b"ab\xffcd") == "ab... (truncated, total 5 bytes)"
