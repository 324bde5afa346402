"""Small test videos made with ffmpeg: files with several video streams,
files served over HTTP on 127.0.0.1 (whole, or cut part-way), and endless
livestreams served on 127.0.0.1."""
import contextlib
import fcntl
import http.server
import io
import os
import socket
import socketserver
import struct
import subprocess
import termios
import threading

from waiting import wait_until

FFMPEG = "ffmpeg"


def _pattern(size, rate, duration=None):
    width, height = size
    source = f"testsrc=size={width}x{height}:rate={rate}"
    if duration is not None:
        source += f":duration={duration}"
    return ["-f", "lavfi", "-i", source]


def make_video(path, sizes, duration=1.0, rate=5, index_first=False, audio_duration=None,
               codec="mpeg4", audio_codec=None, video_tags=()):
    """Writes a video file (container chosen by the extension of `path`) with
    one test-pattern video stream per (width, height) in `sizes`, in that
    order, each `duration` seconds long and encoded with `codec`; returns
    `path`. `index_first` puts an MP4's index before its media data, so that
    it plays as it arrives; `audio_duration` adds a tone of that many seconds
    after the video streams, in `audio_codec` or else the container's own;
    `video_tags` ((name, value) pairs) tag the first video stream."""
    command = [FFMPEG, "-nostdin", "-v", "error", "-y"]
    for size in sizes:
        command += _pattern(size, rate, duration)
    if audio_duration is not None:
        command += ["-f", "lavfi", "-i", f"sine=duration={audio_duration}:sample_rate=11025"]
    for index in range(len(sizes) + (audio_duration is not None)):
        command += ["-map", str(index)]
    command += ["-c:v", codec]
    if codec.startswith("libvpx"):  # the fastest settings: these videos only need to exist
        command += ["-deadline", "realtime", "-cpu-used", "8"]
    if audio_codec is not None:
        command += ["-c:a", audio_codec]
    if index_first:
        command += ["-movflags", "+faststart"]
    for name, value in video_tags:
        command += ["-metadata:s:v:0", f"{name}={value}"]
    command.append(str(path))
    subprocess.run(command, check=True, timeout=60, capture_output=True)
    return path


def video_end_offset(path):
    """The byte offset in the file at `path` right after its last video
    packet: the smallest cut that leaves every video packet whole."""
    import av  # only the tests that cut a file need PyAV

    with open(path, "rb") as file:
        data = file.read()

    def sizes(length):  # the video packets' sizes, as far as they can be read
        found = []
        try:
            with av.logging.Capture(), av.open(io.BytesIO(data[:length])) as container:
                for packet in container.demux(video=0):
                    if packet.size and not packet.is_corrupt:
                        found.append(packet.size)
        except (av.error.FFmpegError, EOFError):
            pass  # cut before the header ends, or inside a packet
        return found

    whole = sizes(len(data))

    def complete(length):
        return sizes(length)[:len(whole)] == whole

    low, high = 0, len(data)
    while low < high:
        middle = (low + high) // 2
        if complete(middle):
            high = middle
        else:
            low = middle + 1
    return low


class _FileHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):  # noqa: N802 - the handler's interface
        data, cut, reset, ranges, armed, stalled, length = self.server.video
        start, end = 0, len(data)
        asked = self.headers.get("Range", "") if ranges else ""
        if asked.startswith("bytes=") and "," not in asked:
            first, _, last = asked[len("bytes="):].partition("-")
            start = int(first or 0)
            end = min(int(last) + 1, end) if last else end
        if start >= len(data):
            self.send_response(416)
            self.send_header("Content-Range", f"bytes */{len(data)}")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if asked:
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {start}-{end - 1}/{len(data)}")
        else:
            self.send_response(200)
        if ranges:
            self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Type", "application/octet-stream")
        if length:
            self.send_header("Content-Length", str(end - start))
        self.end_headers()
        # Only a response that spans the cut is cut: one that starts past it
        # (a reader that seeks to the end) is whole, as on a connection lost
        # part-way, with the file intact on the server.
        if not start <= cut < end or (armed is not None and not armed.is_set()):
            cut = end
        try:
            self.wfile.write(data[start:cut])
        except OSError:
            return  # the reader went away
        if stalled is not None and cut < end:
            stalled.wait(60)  # sends nothing more until the server closes
        elif reset and cut < end:
            # Once the reader has every byte sent: a reset, with no end of file before it.
            wait_until(self._delivered_or_gone, timeout=30)
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
            self.connection.close()
        elif cut < end:
            self.close_connection = True

    def _delivered_or_gone(self):
        established = 1  # the kernel's TCP state, the first byte of TCP_INFO
        state = self.connection.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0]
        unacknowledged = fcntl.ioctl(self.connection.fileno(), termios.TIOCOUTQ, bytes(4))
        return state != established or struct.unpack("i", unacknowledged)[0] == 0

    def log_message(self, *args):
        pass


@contextlib.contextmanager
def served_file(path, cut=None, reset=False, ranges=False, armed=None, stall=False,
                length=True):
    """Serves the file at `path` over HTTP on 127.0.0.1 and yields its URL.
    Every response announces the whole of what was asked; with `cut` (a byte
    offset in the file) one that spans that offset ends there, by closing the
    connection, with `reset` by resetting it, or with `stall` by sending
    nothing more while the connection stays open until the server closes.
    With `ranges` the server answers a request for part of the file (as a
    reader that seeks makes), and says that it does; without, it ignores such
    a request and sends the whole file. With `armed` (an event) nothing is cut
    before it is set. Without `length` no response says how long it is: it
    ends when the connection closes."""
    with open(path, "rb") as file:
        data = file.read()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _FileHandler)
    server.daemon_threads = False  # closing the server joins every response
    closing = threading.Event()
    server.video = (data, len(data) if cut is None else cut, reset, ranges, armed,
                    closing if stall else None, length)
    thread = threading.Thread(target=server.serve_forever, name="http-video")
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}/video{os.path.splitext(path)[1]}"
    finally:
        closing.set()
        server.shutdown()
        server.server_close()
        thread.join(10)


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

    def reset(self):
        """Resets every connection, as a server that fails does."""
        with self._lock:
            streams = list(self._streams)
        for child, connection in streams:
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            connection.close()  # its relay then fails to send, and reaps the child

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
