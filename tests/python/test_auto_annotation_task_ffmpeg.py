"""AutoAnnotationTask's ffmpeg child: its exit status at the end of the
frames, its collection by a stop that races the worker's own end, its
standard error (masked, passed on line by line), its standard input (none),
and the start-up on the way to it (PyAV loads while the probe runs)."""
import contextlib
import http.server
import os
import re
import shutil
import signal
import subprocess
import threading

import pytest

from childproc import ending, run_child, start_child
from media import LiveStream, make_video, served_file, video_end_offset
from task_fixtures import (
    StubRunner, long_video, make_task, notices, predictions, region_answer, short_video,
    streamable_video,
)
from vantorel_protocol import auto_annotation_task as aat
from vantorel_protocol.utils.video_metadata import VideoMetadata

__all__ = ["make_task", "short_video", "long_video", "streamable_video"]  # fixtures used here


def wait_done(task, timeout=30.0):
    assert task._done.wait(timeout), "task did not end"


# ------------------------------------------------------ the end of the child

def killing_at(task, runner, signum, frame=10):
    """A model answer that kills the task's child with `signum` from outside
    the task, as it predicts frame number `frame`."""
    def answer(jpeg):
        if runner.frames == frame:
            os.kill(task.ffmpeg.pid, signum)
        return region_answer(jpeg)
    return answer


def ffmpeg_wrapped(monkeypatch, directory, script):
    """Puts first on the search path an ffmpeg that runs the shell `script`,
    in which "$real" is the real ffmpeg."""
    fake = directory / "ffmpeg"
    fake.write_text(f'#!/bin/sh\nreal="{shutil.which("ffmpeg")}"\n{script}\n')
    fake.chmod(0o755)
    monkeypatch.setenv("PATH", f"{directory}{os.pathsep}{os.environ['PATH']}")


def ffmpeg_exiting_with(monkeypatch, directory, status):
    """An ffmpeg that runs the real one and then exits with `status`: every
    frame arrives, and the end is a failure."""
    ffmpeg_wrapped(monkeypatch, directory, f'"$real" "$@" || exit\nexit {status}')


def with_secrets(url):
    return url.replace("http://", "http://someone:hunter2@", 1) + "?token=abc123"


def last_notice(platform):
    return dict(platform.annotations()[-1].data.metadata)


@pytest.mark.parametrize("source, end, details", [
    ("short_video", None, None),
    ("long_video", signal.SIGKILL, "ffmpeg was killed by signal SIGKILL"),
    ("livestream", signal.SIGKILL, "ffmpeg was killed by signal SIGKILL"),
    ("short_video", 3, "ffmpeg failed with non-zero exit code: 3"),
], ids=["completed", "file-killed", "livestream-killed", "exit-status"])
def test_a_child_that_dies_fails_the_task_and_keeps_the_metrics(
        make_task, platform_server, request, monkeypatch, tmp_path, source, end, details):
    runner = StubRunner()
    with contextlib.ExitStack() as stack:
        if source == "livestream":
            url = stack.enter_context(LiveStream(rate=20)).url
        else:
            url = request.getfixturevalue(source)
        if isinstance(end, int) and not isinstance(end, signal.Signals):
            ffmpeg_exiting_with(monkeypatch, tmp_path, end)
        task = make_task(url, runner=runner)
        if isinstance(end, signal.Signals):
            runner.answer = killing_at(task, runner, end)
        task.start()
        wait_done(task)
    if details is None:
        assert last_notice(platform_server) == {"runner_notice": "task-completed"}
    else:
        assert last_notice(platform_server) == {"runner_notice": "task-failed", "details": details}
    # What was done before the child died is uploaded and counted.
    assert runner.frames >= 5 and len(predictions(platform_server)) == runner.frames
    metrics = platform_server.metrics()
    assert sum(m.frames_processed for m in metrics) == runner.frames
    assert sum(m.annotations_uploaded for m in metrics) == len(platform_server.annotations())


@pytest.fixture(scope="session")
def audio_outlasting_video(tmp_path_factory):
    """4 s of video at 25 frames/s in a 10 s file, index first: a tone goes
    on to its end."""
    return str(make_video(tmp_path_factory.mktemp("video") / "audio.mp4", [(160, 120)],
                          duration=4.0, rate=25, index_first=True, audio_duration=10.0))


def cut_within(path, video_part):
    """The byte offset in the file at `path` that lies `video_part` of the way
    from its start to its last video packet's end (above 1: into the part
    after it, 2 being the file's end)."""
    video_end, size = video_end_offset(path), os.path.getsize(path)
    if video_part <= 1:
        return int(video_end * video_part)
    return int(video_end + (size - video_end) * (video_part - 1))


@pytest.mark.parametrize("source, reset, reason, length", [
    ("streamable_video", False, "Input/output error", "20.00"),
    ("streamable_video", True, "Connection reset by peer", "20.00"),
    # The container lasts 10 s; the video stream that was cut, 4 s.
    ("audio_outlasting_video", False, "Input/output error", "4.00"),
], ids=["closed", "reset", "audio_outlasting_video"])
def test_a_source_cut_mid_read_fails_the_task_and_says_where(
        make_task, platform_server, request, source, reset, reason, length):
    """ffmpeg ends a video whose connection closes or resets part-way as if
    it had ended, with status 0; the task still knows it was cut short."""
    path = request.getfixturevalue(source)
    runner = StubRunner()
    with served_file(path, cut=cut_within(path, 0.5), reset=reset) as url:
        task = make_task(with_secrets(url), runner=runner)
        task.start()
        wait_done(task)
    assert task.ffmpeg.returncode == 0
    assert 0 < runner.frames < float(length) * 25 - 1
    # 25 frames/s: the last frame predicted is the last one read.
    assert last_notice(platform_server) == {
        "runner_notice": "task-failed",
        "details": f"ffmpeg stopped reading the video at {(runner.frames - 1) / 25:.2f}s "
                   f"of {length}s: {reason}"}


@pytest.mark.parametrize("source, cut, sample_ms, frames", [
    ("streamable_video", None, 0, 500),
    ("audio_outlasting_video", None, 0, 100),
    # Cut in the audio tail: ffmpeg reports the failed read, but after the
    # last video frame.
    ("audio_outlasting_video", 1.5, 0, 100),
    ("audio_outlasting_video", 1.5, 300, 14),
], ids=["served", "audio_outlasting_video", "audio_outlasting_video_cut_after_it",
        "audio_outlasting_video_cut_after_it_sampled"])
def test_a_video_read_to_its_end_completes(make_task, platform_server, request, capfd,
                                           source, cut, sample_ms, frames):
    path = request.getfixturevalue(source)
    runner = StubRunner()
    with served_file(path, cut=cut and cut_within(path, cut)) as url:
        task = make_task(url, runner=runner, sample_ms=sample_ms)
        task.start()
        wait_done(task)
    assert task.ffmpeg.returncode == 0
    if cut:  # ffmpeg reported the failed read of its input
        assert f"{url}: " in capfd.readouterr().err
    assert runner.frames == frames and len(predictions(platform_server)) == frames
    assert last_notice(platform_server) == {"runner_notice": "task-completed"}


@pytest.mark.parametrize("source, reason", [
    ("not-found", "Server returned 404 Not Found"),
    ("index-last-cut", "Invalid data found when processing input"),
])
def test_a_child_failing_before_its_first_frame_reports_its_exit(
        make_task, platform_server, monkeypatch, long_video, source, reason):
    """The frame reader meets an empty pipe; the failure is the child's, and
    what it said of its input."""
    # No probe: ffmpeg itself meets the missing or cut video.
    monkeypatch.setattr(aat, "get_video_metadata", lambda url, logger: VideoMetadata(logger))
    runner = StubRunner()
    with contextlib.ExitStack() as stack:
        if source == "not-found":
            url = f"http://127.0.0.1:{stack.enter_context(not_found_server())}/x.mp4"
        else:
            url = stack.enter_context(
                served_file(long_video, cut=int(os.path.getsize(long_video) * 0.4)))
        task = make_task(with_secrets(url), runner=runner)
        task.start()
        wait_done(task)
    assert runner.frames == 0 and task.ffmpeg.returncode > 0
    assert last_notice(platform_server) == {
        "runner_notice": "task-failed",
        "details": f"ffmpeg failed with non-zero exit code: {task.ffmpeg.returncode}: {reason}"}


def test_a_livestream_reset_by_its_server_fails(make_task, platform_server, capfd):
    """A livestream has no end to fall short of, but a reset is no end: the
    task fails, saying where its frames stopped and why."""
    runner = StubRunner()
    with LiveStream(rate=20) as stream:
        def answer(jpeg):
            if runner.frames == 10:
                stream.reset()
            return region_answer(jpeg)

        runner.answer = answer
        task = make_task(stream.url, runner=runner)
        task.start()
        wait_done(task)
    assert f"{stream.url}: Connection reset by peer" in capfd.readouterr().err
    assert runner.frames >= 10
    notice = last_notice(platform_server)
    assert notice["runner_notice"] == "task-failed"
    assert re.fullmatch(r"ffmpeg stopped reading the video at \d+\.\d\ds: "
                        r"Connection reset by peer", notice["details"])


# ------------------------------------------------- a stop racing the worker

def test_a_stop_racing_the_worker_end_collects_the_child_safely(make_task, long_video):
    """stop(wait=False) finds the child still running (its kill not yet in
    effect) just as the worker ends by itself and closes the child's output:
    the stop still collects the child without touching the closed pipe."""
    runner = StubRunner()
    task = make_task(long_video, runner=runner)
    polled = threading.Event()
    errors = []

    def stop():
        try:
            task.stop(wait=False)
        except Exception as exc:  # noqa: BLE001 - reported by the assertion below
            errors.append(exc)

    stopper = threading.Thread(target=stop, name="stopper")

    def race_the_stop():
        child = task.ffmpeg
        real_kill, real_poll = child.kill, child.poll
        kill_requested = threading.Event()

        def kill():
            if threading.current_thread() is stopper:
                kill_requested.set()  # in effect only after the stop's next look
            else:
                real_kill()

        def poll():
            result = real_poll()
            if threading.current_thread() is stopper and kill_requested.is_set():
                kill_requested.clear()
                polled.set()
                real_kill()
                task.thread.join(0.5)  # the worker ends, unless the stop holds it back
            return result

        child.kill, child.poll = kill, poll
        stopper.start()
        assert polled.wait(10)

    def answer(jpeg):
        if runner.frames == 1:
            race_the_stop()
            raise ValueError("model crashed")  # the worker ends at once
        return region_answer(jpeg)

    runner.answer = answer
    task.start()
    wait_done(task)
    stopper.join(10)
    assert not stopper.is_alive()
    assert errors == []
    assert task.ffmpeg.returncode is not None


# ------------------------------------------------------------ standard error

class NotFound(http.server.BaseHTTPRequestHandler):
    def do_GET(self):  # noqa: N802 - the handler's interface
        self.send_error(404)

    def log_message(self, *args):
        pass


@contextlib.contextmanager
def not_found_server():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), NotFound)
    thread = threading.Thread(target=server.serve_forever, name="http-404")
    thread.start()
    try:
        yield server.server_address[1]
    finally:
        server.shutdown()
        server.server_close()
        thread.join(10)


def test_ffmpeg_stderr_is_passed_on_with_the_url_secrets_masked(make_task, monkeypatch, capfd):
    # The probe is skipped: ffmpeg itself is to meet the missing video.
    monkeypatch.setattr(aat, "get_video_metadata", lambda url, logger: VideoMetadata(logger))
    with not_found_server() as port:
        task = make_task(with_secrets(f"http://127.0.0.1:{port}/x.mp4"))
        task.start()
        wait_done(task)
    err = capfd.readouterr().err
    assert f"http://***@127.0.0.1:{port}/x.mp4?***" in err
    assert "404 Not Found" in err
    assert "hunter2" not in err and "abc123" not in err and "someone" not in err


def test_a_password_past_64_kib_into_a_stderr_line_is_masked(make_task, short_video,
                                                             monkeypatch, tmp_path, capfd):
    # A message cut at ffmpeg's cap of 65,535 bytes loses its line end and
    # the next one runs on: here with a password that crosses 64 KiB.
    line = "x" * 65517 + " rtsp://someone:hunter2@camera/live?token=abc123 refused\n"
    (tmp_path / "line").write_text(line)
    ffmpeg_wrapped(monkeypatch, tmp_path, f'cat "{tmp_path / "line"}" >&2\nexec "$real" "$@"')
    task = make_task(short_video)
    task.start()
    wait_done(task)
    err = capfd.readouterr().err
    assert "x" * 65517 + " rtsp://***@camera/live?*** refused\n" in err
    for fragment in ("someone", "hun", "ter2", "abc123"):
        assert fragment not in err


def test_a_chatty_ffmpeg_is_drained_and_never_blocks(make_task, long_video, monkeypatch,
                                                      platform_server, capfd):
    # At the trace level ffmpeg writes more than a pipe holds.
    monkeypatch.setattr(aat, "FFMPEG_GLOBAL_ARGS", ["-loglevel", "trace"])
    runner = StubRunner()
    task = make_task(long_video, runner=runner)
    task.start()
    wait_done(task)
    assert runner.frames == 500 and notices(platform_server)[-1] == "task-completed"
    assert len(capfd.readouterr().err) > 65536


# ------------------------------------------------------------ standard input

def test_a_q_on_the_host_stdin_does_not_end_ffmpeg(long_video):
    script = f"""
    import threading
    from task_fixtures import StubRunner, notices, region_answer, request_item
    from vantorel_platform import LocalPlatform
    from vantorel_protocol.auto_annotation_task import AutoAnnotationTask

    pace = threading.Event()  # never set: its waits keep ffmpeg running a while

    def answer(jpeg):
        if runner.frames == 5:
            print("typing", flush=True)
        pace.wait(0.004)
        return region_answer(jpeg)

    runner = StubRunner(answer)
    platform = LocalPlatform(token="tok")
    platform.start()
    item = request_item({long_video!r}, "tok")
    task = AutoAnnotationTask(item.id, item.auto_annotation_request, runner=runner,
                              base_url=platform.base_url)
    task.start()
    assert task._done.wait(60)
    task.stop(wait=True)
    print(runner.frames, notices(platform)[-1], flush=True)
    platform.stop()
    """
    with ending(start_child(script, stdin=subprocess.PIPE)) as child:
        assert child.stdout.readline() == "typing\n"
        child.stdin.write("q\n")
        child.stdin.flush()
        out, err = child.communicate(timeout=60)
    assert child.returncode == 0, err
    assert out.split() == ["500", "task-completed"]


# ------------------------------------------------------------------ start-up

def test_pyav_loads_while_the_probe_runs(short_video):
    """PyAV's native part (its extension modules and FFmpeg's libraries) is
    linked while ffprobe runs, not after it on the way to the first frame."""
    script = f"""
    import importlib.util, os, sys
    from task_fixtures import StubRunner, request_item
    from vantorel_platform import LocalPlatform
    from vantorel_protocol import auto_annotation_task as aat
    from waiting import wait_until

    package = os.path.dirname(importlib.util.find_spec("av").origin) + os.sep

    def pyav_linked():
        with open("/proc/self/maps") as maps:
            return package in maps.read()

    assert not pyav_linked()
    probe = aat.get_video_metadata
    seen = []

    def watched_probe(*args, **kwargs):
        try:
            wait_until(pyav_linked, timeout=5)
            seen.append(True)
        except AssertionError:
            seen.append(False)
        return probe(*args, **kwargs)

    aat.get_video_metadata = watched_probe
    platform = LocalPlatform(token="tok")
    platform.start()
    item = request_item({short_video!r}, "tok")
    task = aat.AutoAnnotationTask(item.id, item.auto_annotation_request,
                                  runner=StubRunner(), base_url=platform.base_url)
    task.start()
    assert task._done.wait(30)
    task.stop(wait=True)
    platform.stop()
    print(seen)
    """
    result = run_child(script)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["[True]"]
