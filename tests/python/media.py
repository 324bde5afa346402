"""Small test videos made with ffmpeg: files with several video streams, and
endless livestreams served on 127.0.0.1."""
import socket
import socketserver
import subprocess
import threading

FFMPEG = "ffmpeg"


def _pattern(size, rate, duration=None):
    width, height = size
    source = f"testsrc=size={width}x{height}:rate={rate}"
    if duration is not None:
        source += f":duration={duration}"
    return ["-f", "lavfi", "-i", source]


def make_video(path, sizes, duration=1.0, rate=5):
    """Writes a video file (container chosen by the extension of `path`) with
    one test-pattern video stream per (width, height) in `sizes`, in that
    order, each `duration` seconds long; returns `path`."""
    command = [FFMPEG, "-nostdin", "-v", "error", "-y"]
    for size in sizes:
        command += _pattern(size, rate, duration)
    for index in range(len(sizes)):
        command += ["-map", str(index)]
    command += ["-c:v", "mpeg4", str(path)]
    subprocess.run(command, check=True, timeout=60, capture_output=True)
    return path


class LiveStream:
    """An endless MPEG-TS test pattern served over TCP on 127.0.0.1 at a free
    port: every connection gets a stream of its own from its own ffmpeg child,
    which ends with the connection. Use as a context manager; leaving it stops
    the server and kills and reaps every child.

    `realtime` paces the stream at its frame rate; without it ffmpeg writes as
    fast as the reader takes the data (a probe then needs no wall-clock time).
    """

    def __init__(self, size=(320, 240), rate=10, realtime=False):
        self.size, self.rate, self.realtime = size, rate, realtime
        self._lock = threading.Lock()
        self._streams = set()  # (ffmpeg child, connection) pairs being relayed
        self._closed = False
        self._server = None
        self._thread = None

    @property
    def host(self):
        return "127.0.0.1"

    @property
    def port(self):
        return self._server.server_address[1]

    @property
    def url(self):
        return f"tcp://{self.host}:{self.port}"

    def _command(self):
        command = [FFMPEG, "-nostdin", "-v", "error"]
        if self.realtime:
            command.append("-re")
        command += _pattern(self.size, self.rate)
        # Small keyframe intervals and unbuffered packets let a reader start at once.
        command += ["-c:v", "mpeg4", "-g", str(self.rate), "-flush_packets", "1",
                    "-f", "mpegts", "pipe:1"]
        return command

    def _serve(self, connection):
        with self._lock:
            if self._closed:
                return
            child = subprocess.Popen(self._command(), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            self._streams.add((child, connection))
        try:
            while chunk := child.stdout.read1(65536):
                connection.sendall(chunk)
        except OSError:
            pass  # the reader went away
        finally:
            child.kill()
            child.wait()
            child.stdout.close()
            with self._lock:
                self._streams.discard((child, connection))

    def __enter__(self):
        serve = self._serve

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                serve(self.request)

        # Relay threads are not daemons, so that closing the server joins them.
        self._server = socketserver.ThreadingTCPServer((self.host, 0), Handler)
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        name="live-stream", daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        with self._lock:
            self._closed = True
            streams = list(self._streams)
        # Each relay then sees the end of its stream (or a failed send) and
        # reaps its child.
        for child, connection in streams:
            child.kill()
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass  # the reader closed it already
        self._server.server_close()  # joins the relays
        self._thread.join(10)
