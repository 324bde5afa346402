"""The last notice of a task whose video is served over HTTP, in every
container the task reads: whole, cut after its last video frame, or cut
part-way, by a server that answers requests for part of a file or by one
that does not (the probe then finds no duration in some containers, and
takes the source for a livestream)."""
import concurrent.futures
import os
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


def run_task(make_task, platform, path, cut=None, reset=False, ranges=False, sample_ms=0):
    """Runs a task over the file at `path` served as `served_file` does, cut
    only once the probe has run (a connection lost part-way through the
    read), and returns (the last notice's metadata, the frames the model saw)."""
    runner = StubRunner()
    armed = threading.Event()

    def probe_then_arm(url, logger):
        try:
            return probe(url, logger)
        finally:
            armed.set()

    probe = aat.get_video_metadata
    with served_file(path, cut=cut, reset=reset, ranges=ranges, armed=armed) as url, \
            pytest.MonkeyPatch.context() as patch:
        patch.setattr(aat, "get_video_metadata", probe_then_arm)
        task = make_task(url, runner=runner, sample_ms=sample_ms)
        task.start()
        assert task._done.wait(60), "task did not end"
    assert task.ffmpeg.returncode == 0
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


def stop_details(details):
    """(where, the stream's length or None, why) of a read's failure message."""
    match = re.fullmatch(r"ffmpeg stopped reading the video at (\d+\.\d\d)s"
                         r"(?: of (\d+\.\d\d)s)?: (.+)", details)
    assert match, details
    return float(match[1]), match[2], match[3]


@pytest.mark.parametrize("name, ranges", [("flv", True), ("nut", False)])
def test_every_frame_read_fails_where_nothing_gives_the_videos_end(
        make_task, platform_server, container_videos, name, ranges):
    """Neither the stream nor the container says where a video ends whose
    audio outlasts it: a failed read after its last frame cannot be told from
    one that lost frames."""
    path = container_videos[name, True]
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
