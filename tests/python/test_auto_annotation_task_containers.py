"""The last notice of a task whose video is served over HTTP, in every
container the task reads: whole, cut after its last video frame, or cut
part-way, by a server that answers requests for part of a file or by one
that does not (the probe then finds no duration in some containers, and
takes the source for a livestream)."""
import concurrent.futures
import logging
import os
import random
import re
import threading

import pytest

from media import make_video, served_file, video_end_offset
from task_fixtures import StubRunner, make_task, predictions
from vantorel_protocol import auto_annotation_task as aat

__all__ = ["make_task"]  # the fixture used here

FRAMES = 100  # 4 s at 25 frames/s

# The file suffix, video codec and audio codec (None: the container's own)
# of each container.
CONTAINERS = {
    "mp4": (".mp4", "mpeg4", None),
    "mov": (".mov", "mpeg4", None),
    # MP3 in AVI starts the video late and pads it: PCM keeps 100 frames.
    "avi": (".avi", "mpeg4", "pcm_s16le"),
    "mkv": (".mkv", "mpeg4", None),
    "vp8": (".webm", "libvpx", None),
    "vp9": (".webm", "libvpx-vp9", None),
    "flv": (".flv", "flv", None),
    "nut": (".nut", "mpeg4", None),
    "ts": (".ts", "mpeg4", None),
    "ogg": (".ogg", "libtheora", None),
}


@pytest.fixture(scope="session")
def container_videos(tmp_path_factory):
    """(container, with_audio) -> path: 4 s of 64x48 video at 25 frames/s in
    each container, alone or with a 10 s tone that outlasts it; made side by
    side."""
    directory = tmp_path_factory.mktemp("containers")

    def make(name, audio):
        suffix, codec, audio_codec = CONTAINERS[name]
        path = directory / f"{name}{'-audio' if audio else ''}{suffix}"
        return make_video(path, [(64, 48)], duration=4.0, rate=25,
                          index_first=suffix in (".mp4", ".mov"),
                          audio_duration=10.0 if audio else None, codec=codec,
                          audio_codec=audio_codec)

    keys = [(name, audio) for name in CONTAINERS for audio in (False, True)]
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        return dict(zip(keys, pool.map(lambda key: str(make(*key)), keys)))


def run_task(make_task, platform, path, cut=None, reset=False, ranges=False, sample_ms=0,
             stall=False, cut_probe=False, status=0, timeout=60, length=True):
    """Runs a task over the file at `path` served as `served_file` does, cut
    only once the probe has run (a connection lost part-way through the
    read) unless `cut_probe` (a server that cuts every connection at the same
    byte), and returns (the last notice's metadata, the frames the model
    saw). The task must end within `timeout` seconds, its ffmpeg child with
    `status`."""
    runner = StubRunner()
    armed = None if cut_probe else threading.Event()

    def probe_then_arm(url, logger):
        try:
            return probe(url, logger)
        finally:
            armed.set()

    probe = aat.get_video_metadata
    with served_file(path, cut=cut, reset=reset, ranges=ranges, armed=armed, stall=stall,
                     length=length) as url, pytest.MonkeyPatch.context() as patch:
        if armed is not None:
            patch.setattr(aat, "get_video_metadata", probe_then_arm)
        task = make_task(url, runner=runner, sample_ms=sample_ms)
        task.start()
        assert task._done.wait(timeout), "task did not end"
    assert task.ffmpeg.returncode == status
    assert len(predictions(platform)) == runner.frames
    return dict(platform.annotations()[-1].data.metadata), runner.frames


COMPLETED = {"runner_notice": "task-completed"}


def failed(details):
    return {"runner_notice": "task-failed", "details": details}


@pytest.mark.parametrize("name, audio, ranges, sample_ms, frames", [
    # Cut in the audio that outlasts the video: ffmpeg reports the failed
    # read, after the last video frame.
    ("mp4", True, True, 0, FRAMES),
    ("mov", True, False, 0, FRAMES),
    ("avi", True, True, 0, FRAMES),
    ("mkv", True, True, 0, FRAMES),  # the stream's DURATION tag
    ("vp8", True, False, 0, FRAMES),
    ("vp9", True, True, 0, FRAMES),
    ("vp9", True, False, 300, 14),
    ("ts", True, True, 0, FRAMES),
    ("ogg", True, True, 0, FRAMES),
    # Cut in the index after the video: the container's duration is the video's.
    ("mkv", False, False, 0, FRAMES),
    ("vp8", False, True, 0, FRAMES),
    ("flv", False, True, 0, FRAMES),
    ("flv", False, False, 300, 14),
    ("nut", False, True, 0, FRAMES),
    ("avi", False, True, 0, FRAMES),
])
def test_every_frame_read_completes_where_the_videos_end_is_known(
        make_task, platform_server, container_videos, name, audio, ranges, sample_ms, frames):
    path = container_videos[name, audio]
    assert video_end_offset(path) < os.path.getsize(path)
    notice, seen = run_task(make_task, platform_server, path, cut=video_end_offset(path),
                            ranges=ranges, sample_ms=sample_ms)
    assert (notice, seen) == (COMPLETED, frames)


@pytest.mark.parametrize("name", ["mp4", "mkv"])
def test_a_cut_probe_leaves_a_length_written_in_the_file(
        make_task, platform_server, container_videos, name):
    """Every connection, the probe's too, cut right after the last video
    packet: the length in the file's index or tag is still the video's own."""
    path = container_videos[name, True]
    notice, seen = run_task(make_task, platform_server, path, cut=video_end_offset(path),
                            ranges=True, cut_probe=True)
    assert (notice, seen) == (COMPLETED, FRAMES)


def stop_details(details):
    """(where, the stream's length or None, why) of a read's failure message."""
    match = re.fullmatch(r"ffmpeg stopped reading the video at (\d+\.\d\d)s"
                         r"(?: of (\d+\.\d\d)s)?: (.+)", details)
    assert match, details
    return float(match[1]), match[2], match[3]


@pytest.mark.parametrize("name, audio, ranges", [
    ("flv", True, True),
    ("nut", True, False),
    # Without ranges the probe finds no duration even for the video alone.
    ("nut", False, False),
])
def test_every_frame_read_fails_where_nothing_gives_the_videos_end(
        make_task, platform_server, container_videos, name, audio, ranges):
    """Neither the stream nor the container says where a video ends whose
    audio outlasts it, nor where a source taken for a livestream ends: a
    failed read after its last frame cannot be told from one that lost
    frames."""
    path = container_videos[name, audio]
    notice, seen = run_task(make_task, platform_server, path, cut=video_end_offset(path),
                            ranges=ranges)
    assert seen == FRAMES and notice["runner_notice"] == "task-failed"
    at, length, reason = stop_details(notice["details"])
    # The stream starts a little after the file: its frames, on a 1/25 s grid.
    assert (at, length, reason) == (pytest.approx(3.96, abs=0.041), None, "Input/output error")


@pytest.mark.parametrize("name, audio, ranges, reset, length, reason", [
    ("mp4", True, False, True, "4.00", "Connection reset by peer"),
    ("mov", False, True, False, "4.00", "Input/output error"),
    ("avi", True, True, False, "4.00", "Input/output error"),
    ("mkv", True, False, False, "4.00", "Input/output error"),  # not the container's 10 s
    ("vp8", True, True, False, "4.00", "Input/output error"),
    ("vp9", False, False, False, "4.00", "Input/output error"),
    ("flv", True, True, False, None, "Input/output error"),
    # The probe's length is the last frame's start; the demuxer meets the
    # cut as malformed data.
    ("nut", False, True, False, "3.96", "Invalid data found when processing input"),
    ("ts", True, True, False, "4.00", "Input/output error"),
    ("ogg", False, True, False, "4.00", "Input/output error"),
    # Without ranges the probe finds no duration: taken for a livestream.
    ("ts", True, False, True, None, "Connection reset by peer"),
    ("ogg", True, False, False, None, "Input/output error"),
    ("nut", True, False, False, None, "Input/output error"),
])
def test_a_cut_that_loses_frames_fails_and_says_where(
        make_task, platform_server, container_videos, name, audio, ranges, reset, length,
        reason):
    path = container_videos[name, audio]
    notice, seen = run_task(make_task, platform_server, path,
                            cut=int(video_end_offset(path) * 0.35), reset=reset, ranges=ranges)
    assert 0 < seen < FRAMES - 1 and notice["runner_notice"] == "task-failed"
    # 25 frames/s from the stream's start: the last frame seen is the last
    # one read, within the rounding of a stream that starts off the grid.
    assert stop_details(notice["details"]) == (
        pytest.approx((seen - 1) / 25, abs=0.041), length, reason)


@pytest.mark.parametrize("name, audio", [("ts", False), ("ogg", True), ("nut", True)])
def test_a_source_taken_for_a_livestream_that_ends_cleanly_completes(
        make_task, platform_server, container_videos, name, audio):
    """Served whole by a server without ranges, these have no duration in
    the probe: the end of the response is the end of the stream."""
    notice, seen = run_task(make_task, platform_server, container_videos[name, audio])
    assert (notice, seen) == (COMPLETED, FRAMES)


@pytest.mark.parametrize("name, audio, details", [
    ("mp4", True, None),
    # The probe finds no duration: taken for a livestream, which has no end.
    ("ts", False, "ffmpeg stopped reading the video at 3.96s: Input/output error"),
])
def test_a_whole_reply_without_a_length_ends_on_an_input_error(
        make_task, platform_server, container_videos, name, audio, details):
    """ffmpeg reports a failed read at the end of a reply that announced no
    length, whole as it is: only a video whose end is known completes."""
    notice, seen = run_task(make_task, platform_server, container_videos[name, audio],
                            length=False)
    assert (notice, seen) == (COMPLETED if details is None else failed(details), FRAMES)


# 4 s of 160x120 video at 10 frames/s, with a tone of `audio` seconds or none.
VIDEO_FRAMES = 40


@pytest.fixture(scope="session")
def own_length_videos(tmp_path_factory):
    """name -> path of the videos whose probe can mislead about their length."""
    directory = tmp_path_factory.mktemp("own-length")

    def make(name, suffix, audio, **options):
        return str(make_video(directory / f"{name}{suffix}", [(160, 120)], duration=4.0, rate=10,
                              audio_duration=audio, **options))

    videos = {
        "ogg-long-audio": make("ogg-long-audio", ".ogg", 8.0, codec="libtheora"),
        "ogg-short-audio": make("ogg-short-audio", ".ogg", 2.0, codec="libtheora"),
        "ts": make("ts", ".ts", 8.0),
        "mp4-index-last-audio": make("mp4-index-last-audio", ".mp4", 8.0),
    }
    # The video's length only in a DURATION tag with a language: the muxer's
    # own DURATION tags (a name with no language after it) are renamed away.
    # FLAC starts the video at 0, where the tag's end is its length.
    path = make("mkv-language", ".mkv", 8.0, audio_codec="flac",
                video_tags=[("DURATION-eng", "00:00:04.000000000")])
    with open(path, "rb") as file:
        data = file.read()
    own_tag = b"\x45\xa3\x88DURATION\x44\x87"  # TagName "DURATION", then TagString
    assert data.count(own_tag) == 2  # the video's and the tone's
    with open(path, "wb") as file:
        file.write(data.replace(own_tag, b"\x45\xa3\x88XURATION\x44\x87"))
    videos["mkv-language"] = path
    return videos


def stopped(length=None, reason="Input/output error"):
    """A failed read's details: the video's own length if known, and why."""
    return length, reason


@pytest.mark.parametrize("name, ranges, cut, options, frames, details", [
    # ffprobe estimates the length from the bit rate (19.4 s, 17.7 s): no
    # length is known. Nothing tells a read that got every frame before the
    # cut from one that lost the last: it fails, naming no length.
    ("ogg-long-audio", False, "end", {}, VIDEO_FRAMES, stopped()),
    ("ogg-short-audio", False, 0.4, {}, None, stopped()),
    # The video's length in its DURATION-eng tag.
    ("mkv-language", True, "end", {}, VIDEO_FRAMES, None),
    ("mkv-language", False, "end", {}, VIDEO_FRAMES, None),
    ("mkv-language", False, 0.4, {}, None, stopped("4.00")),
    # Every connection, the probe's too, cut at the same byte: the probe's
    # lengths are a cut copy's, and the cut read fails naming none.
    ("ts", True, 0.4, {"cut_probe": True}, None, stopped()),
    ("ogg-long-audio", True, 0.4, {"cut_probe": True}, None, stopped()),
    # Cut before the index at the file's end: ffmpeg fails, and says why.
    ("mp4-index-last-audio", False, 0.4, {"status": 1, "reset": True}, 0,
     "ffmpeg failed with non-zero exit code: 1: Invalid data found when processing input"),
])
def test_the_last_notice_names_only_what_is_known_of_the_video(
        make_task, platform_server, own_length_videos, name, ranges, cut, options, frames,
        details):
    """`frames` None: some, not all; `details` None: completed."""
    path = own_length_videos[name]
    end = video_end_offset(path)
    notice, seen = run_task(make_task, platform_server, path,
                            cut=end if cut == "end" else int(end * cut), ranges=ranges, **options)
    if frames is None:
        assert 0 < seen < VIDEO_FRAMES - 1
    else:
        assert seen == frames
    if details is None:
        assert notice == COMPLETED
    elif isinstance(details, str):
        assert notice == failed(details)
    else:
        assert notice["runner_notice"] == "task-failed"
        # 10 frames/s from the stream's start: the last frame seen is the last one read.
        assert stop_details(notice["details"]) == (
            pytest.approx((seen - 1) / 10, abs=0.051), *details)


def test_an_mp4_with_audio_and_its_index_last_is_not_read_without_ranges(
        make_task, platform_server, own_length_videos):
    """Without range requests ffmpeg reads no frame of such a file, whole as
    it is, and fails."""
    notice, seen = run_task(make_task, platform_server, own_length_videos["mp4-index-last-audio"],
                            status=1)
    assert seen == 0 and notice["runner_notice"] == "task-failed"
    assert notice["details"].startswith("ffmpeg failed with non-zero exit code: 1: ")


@pytest.mark.parametrize("source, reason", [
    ("mp4-index-last-audio", "moov atom not found"),  # cut before its index
    ("noise", "Invalid data found when processing input"),
])
def test_a_probe_that_cannot_read_the_input_starts_no_task(
        make_task, platform_server, own_length_videos, tmp_path, caplog, source, reason):
    if source == "noise":
        path, cut = tmp_path / "noise.mp4", None
        path.write_bytes(random.Random(0).randbytes(100_000))
    else:
        path = own_length_videos[source]
        cut = int(video_end_offset(path) * 0.4)
    with served_file(str(path), cut=cut, ranges=True) as url:
        task = make_task(url)
        with pytest.raises(RuntimeError, match=r"^ffprobe failed with non-zero exit code: 1$"):
            task.start()
    assert task.ffmpeg is None and platform_server.annotations() == []
    [warning] = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert "ffprobe stderr: " in warning and reason in warning


@pytest.mark.parametrize("name, status, details", [
    ("mkv-language", 0, None),
    # ffmpeg reads on towards the index at the end: the read that times out
    # before it leaves no index found.
    ("mp4-index-last-audio", 1,
     "ffmpeg failed with non-zero exit code: 1: Invalid data found when processing input"),
])
def test_a_stalled_source_fails_once_the_read_time_out_given_to_ffmpeg_ends(
        make_task, platform_server, own_length_videos, monkeypatch, name, status, details):
    """ffmpeg waits for good on a connection that sends nothing; its
    -rw_timeout (microseconds) ends the wait, and the read's failure."""
    monkeypatch.setenv("VANTOREL_FFMPEG_INPUT_ARGS", "-rw_timeout 1000000")
    monkeypatch.setattr(aat, "FFMPEG_INPUT_ARGS",
                        aat._args_from_env("VANTOREL_FFMPEG_INPUT_ARGS", []))
    path = own_length_videos[name]
    notice, seen = run_task(make_task, platform_server, path, status=status,
                            cut=int(video_end_offset(path) * 0.4), stall=True, timeout=10)
    if details is not None:
        assert (notice, seen) == (failed(details), 0)
        return
    assert 0 < seen < VIDEO_FRAMES - 1 and notice["runner_notice"] == "task-failed"
    assert stop_details(notice["details"]) == (
        pytest.approx((seen - 1) / 10, abs=0.051), *stopped("4.00", "Connection timed out"))
