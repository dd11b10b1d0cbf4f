"""Runs the real mazeserver and talks to it over raw sockets.

Every test script is started by CTest inside its own network namespace with the binary's path as
argv[1]; call harness.main() from the script. Each test gets a fresh server, stopped by PID at the
end; its stdout and stderr go to files so that a busy server never blocks on a full pipe, and
they are printed when the test fails.
"""

import base64
import ctypes
import hashlib
import os
import re
import resource
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from collections import namedtuple

PORT = 50200
V4 = "127.0.0.1"
V6 = "::1"
WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA

ROOM_WIDTH = 10
BINARY = None  # set by main() from argv[1]
# Workers each server runs (MAZESERVER_WORKERS; 0: one process), and the mark of a test that only
# one process can pass: it counts what workers keep each for itself (descriptors, the log's
# backlog, the store), or uses what workers do not offer yet.
WORKERS = int(os.environ.get("MAZESERVER_WORKERS") or 0)


def one_process(why):
    return unittest.skipIf(WORKERS, "one process only: " + why)



def deadline(seconds):
    return time.monotonic() + seconds


def left(end):
    return end - time.monotonic()


def printable(data, limit=300):
    """A log excerpt readable in a terminal: control bytes escaped, long lines cut."""
    text = bytes(data).decode("latin-1")
    out = []
    for line in text.split("\n"):
        line = "".join(c if " " <= c <= "~" else "\\x%02x" % ord(c) for c in line)
        out.append(line if len(line) <= limit else line[:limit] + "...")
    return "\n".join(out)


# ---------------------------------------------------------------------------------------------
# The server process


class Server:
    """One mazeserver process with its log files."""

    def __init__(self, binary, nofile=None, args=(), port=PORT, preexec=None, io_from_env=True, stdout=None,
                 wrap=()):
        self.binary = binary
        self.wrap = list(wrap)  # a command the server runs under, such as valgrind
        self.stdout = stdout  # a descriptor the log goes to instead of the file, which then stays empty
        self.nofile = nofile
        self.preexec = preexec
        self.args = list(args)
        # CTest runs the suite once more with MAZESERVER_IO=send, so the plain send path is covered too.
        io = os.environ.get("MAZESERVER_IO")
        if io and io_from_env:
            self.args += ["--io", io]
        # ...and with MAZESERVER_WORKERS=N, the suites that hold for any number of workers run
        # against N of them.
        workers = os.environ.get("MAZESERVER_WORKERS")
        if workers and io_from_env and "--workers" not in self.args:
            self.args += ["--workers", workers]
        self.port = port
        self.dir = tempfile.mkdtemp(prefix="mazeserver-e2e-")
        self.outpath = os.path.join(self.dir, "stdout")
        self.errpath = os.path.join(self.dir, "stderr")
        self.proc = None
        self.reader = None
        self.buf = bytearray()

    def start(self):
        limit, extra = self.nofile, self.preexec

        def preexec():
            if limit is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
            if extra is not None:
                extra()

        with open(self.outpath, "wb") as out, open(self.errpath, "wb") as err:
            self.proc = subprocess.Popen(
                self.wrap + [self.binary] + self.args,
                stdin=subprocess.DEVNULL,
                stdout=out if self.stdout is None else self.stdout,
                stderr=err,
                preexec_fn=preexec,
                close_fds=True,
            )
        self.reader = open(self.outpath, "rb")

    def wait_ready(self, timeout=5.0):
        """Polls until the server's port accepts on IPv4; fails if the process dies first."""
        end = deadline(timeout)
        while True:
            if self.proc.poll() is not None:
                raise AssertionError("server exited with status %d before accepting" % self.proc.returncode)
            try:
                socket.create_connection((V4, self.port), timeout=0.5).close()
                return
            except OSError:
                if left(end) <= 0:
                    raise AssertionError("port %d did not accept within %.1f s" % (self.port, timeout))
                time.sleep(0.02)

    def wait_exit(self, timeout=5.0):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("server still running after %.1f s" % timeout)

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(2)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(2)

    def remove(self):
        if self.reader:
            self.reader.close()
            self.reader = None
        shutil.rmtree(self.dir, ignore_errors=True)

    # --- the log (stdout) ---

    def refresh(self):
        chunk = self.reader.read()
        if chunk:
            self.buf += chunk
        return self.buf

    def log(self):
        return bytes(self.refresh())

    def stderr(self):
        with open(self.errpath, "rb") as f:
            return f.read()

    def mark(self):
        """Offset of the log's end: search from here to see only what happens next."""
        return len(self.refresh())

    @staticmethod
    def _pattern(pattern):
        if isinstance(pattern, str):
            pattern = pattern.encode("latin-1")
        if isinstance(pattern, bytes):
            pattern = re.compile(re.escape(pattern))
        return pattern

    def search(self, pattern, start=0):
        return self._pattern(pattern).search(self.refresh(), start)

    def findall(self, pattern, start=0):
        return list(self._pattern(pattern).finditer(self.refresh(), start))

    def wait_log(self, pattern, start=0, timeout=3.0):
        """Waits until the log holds pattern (text or compiled bytes regex) past start."""
        rx = self._pattern(pattern)
        shown = pattern if isinstance(pattern, (str, bytes)) else rx.pattern
        end = deadline(timeout)
        while True:
            m = rx.search(self.refresh(), start)
            if m:
                return m
            if left(end) <= 0:
                raise AssertionError(
                    "log line %r did not appear within %.1f s; log since then:\n%s"
                    % (shown, timeout, printable(self.buf[start:][-3000:]))
                )
            time.sleep(0.02)

    def first_line(self, timeout=3.0):
        end = deadline(timeout)
        while b"\n" not in self.refresh():
            if left(end) <= 0:
                raise AssertionError("no complete first log line within %.1f s" % timeout)
            time.sleep(0.02)
        return bytes(self.buf[: self.buf.index(b"\n")])

    def maze(self):
        return parse_maze(self.first_line())

    def dump(self, stream=sys.stderr):
        out = self.log().split(b"\n")
        err = self.stderr().split(b"\n")
        print("----- server stdout (last 80 lines) -----", file=stream)
        print(printable(b"\n".join(out[-80:])), file=stream)
        print("----- server stderr (last 30 lines) -----", file=stream)
        print(printable(b"\n".join(err[-30:])), file=stream)
        if self.proc is not None and self.proc.returncode is not None:
            print("----- exit status %d -----" % self.proc.returncode, file=stream)


# ---------------------------------------------------------------------------------------------
# Maze and roomdata


def parse_maze(line):
    """The start-up dump: 100 cell bytes 0..31, each followed by one space."""
    if not re.fullmatch(rb"(?:\d+ ){%d}" % (ROOM_WIDTH * ROOM_WIDTH), line):
        raise AssertionError("first log line is not a maze dump: %r" % line[:200])
    cells = [int(x) for x in line.split()]
    bad = [c for c in cells if c > 31]
    if bad:
        raise AssertionError("maze cell bytes out of 0..31: %r" % bad)
    return cells


def window_at(maze, px, py):
    """The 7x7 view of the cell (px, py): rows from y-3 up, cells outside the room as spaces."""
    out = bytearray()
    for j in range(-3, 4):
        for i in range(-3, 4):
            cx, cy = px + i, py + j
            if 0 <= cx < ROOM_WIDTH and 0 <= cy < ROOM_WIDTH:
                out.append(maze[cx + cy * ROOM_WIDTH] + 32)
            else:
                out.append(0x20)
    return bytes(out)


def locate(maze, window):
    """Every cell whose view is window (a perfect maze makes it one cell)."""
    span = range(-3, ROOM_WIDTH + 3)
    return [(px, py) for py in span for px in span if window_at(maze, px, py) == window]


Roomdata = namedtuple("Roomdata", "window rx ry vx vy hi lo looped payload raw t")

TAIL = re.compile(rb"(-?\d+),(-?\d+),(-?\d+),(-?\d+),(\d+),(\d+),([01]);")


def parse_roomdata(payload, raw=b"", t=0.0):
    if not 69 <= len(payload) <= 79:
        raise AssertionError("roomdata of %d bytes: %r" % (len(payload), payload))
    window = payload[:49]
    if any(c < 0x20 or c > 0x3F for c in window):
        raise AssertionError("roomdata window has a byte outside 0x20..0x3f: %r" % payload)
    m = TAIL.fullmatch(payload, 49)
    if not m:
        raise AssertionError("roomdata tail malformed: %r" % payload)
    n = [int(x) for x in m.groups()]
    if n[4] > 255 or n[5] > 255:
        raise AssertionError("roomdata id bytes out of range: %r" % payload)
    return Roomdata(window, n[0], n[1], n[2], n[3], n[4], n[5], n[6], bytes(payload), bytes(raw), t)


def position(maze, rd):
    """Absolute position in thousandths of a cell, from the window's place in the maze dump
    and the tail's offset inside the centre cell (valid for non-negative positions)."""
    cells = locate(maze, rd.window)
    if len(cells) != 1:
        raise AssertionError("window %r matches %d places in the maze" % (rd.window, len(cells)))
    px, py = cells[0]
    return px * 1000 + rd.rx - 3000, py * 1000 + rd.ry - 3000


# ---------------------------------------------------------------------------------------------
# Requests, replies and frames


_SAMPLE = re.compile(r"^(mazeserver_[a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$", re.M)


def parse_metrics(body):
    """The server's own series in a /metrics body, each worker's summed: workers label every series
    with theirs, and the machine's figure is the sum. Keys keep the other labels as the server
    writes them ('mazeserver_refused_total{reason="deadline"}')."""
    if isinstance(body, bytes):
        body = body.decode()
    out = {}
    for name, labels, value in _SAMPLE.findall(body):
        kept = [lab for lab in re.findall(r'\w+="[^"]*"', labels) if not lab.startswith("worker=")]
        key = name + ("{%s}" % ",".join(kept) if kept else "")
        out[key] = out.get(key, 0.0) + float(value)
    return out


def join_request(requested=258):
    return b"GET / HTTP/1.1\r\ncanijoinpls: %d\r\n\r\n" % requested


def new_key():
    return base64.b64encode(os.urandom(16)).decode()


def accept_for(key):
    return base64.b64encode(hashlib.sha1(key.encode() + WS_GUID).digest())


def upgrade_request(pid, key, family=socket.AF_INET):
    host = "127.0.0.1" if family == socket.AF_INET else "[::1]"
    return (
        "GET /?pid=%d HTTP/1.1\r\n"
        "Host: %s:%d\r\n"
        "Upgrade: websocket\r\n"
        "Connection: Upgrade\r\n"
        "Sec-WebSocket-Key: %s\r\n"
        "Sec-WebSocket-Version: 13\r\n"
        "\r\n" % (pid, host, PORT, key)
    ).encode()


def reply_101(accept):
    return (
        b"HTTP/1.1 101 Switching Protocols\r\n"
        b"Upgrade: websocket\r\n"
        b"Connection: Upgrade\r\n"
        b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n"
    )


def join_reply(pid):
    body = b"Hello, %d" % pid
    return (
        b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-length: %d\r\nConnection: Closed\r\n\r\n"
        % len(body)
    ) + body


JOIN_REPLY = re.compile(
    rb"HTTP/1\.1 200 OK\r\nContent-Type: text/html\r\nContent-length: \d+\r\n"
    rb"Connection: Closed\r\n\r\nHello, (\d+)"
)


def frame_header(opcode, length, fin=True, key=b"\x11\x22\x33\x44"):
    """A client frame header declaring length payload bytes, masked with key (None: unmasked)."""
    b0 = (0x80 if fin else 0) | opcode
    mbit = 0x80 if key is not None else 0
    if length < 126:
        head = bytes([b0, mbit | length])
    elif length < 65536:
        head = bytes([b0, mbit | 126]) + struct.pack(">H", length)
    else:
        head = bytes([b0, mbit | 127]) + struct.pack(">Q", length)
    return head + (key or b"")


def frame(opcode, payload=b"", fin=True, key=None, masked=True):
    """A whole client frame; masked with a random key unless masked is False."""
    if masked and key is None:
        key = os.urandom(4)
    if not masked:
        key = None
    body = payload if key is None else bytes(b ^ key[i % 4] for i, b in enumerate(payload))
    return frame_header(opcode, len(payload), fin, key) + body


def recv_until_close(sock, timeout=3.0):
    """Everything the peer sends until it closes: (bytes, "eof" or "reset")."""
    end = deadline(timeout)
    data = bytearray()
    while True:
        if left(end) <= 0:
            raise AssertionError("connection still open after %.1f s; received %r" % (timeout, bytes(data)))
        sock.settimeout(max(left(end), 0.001))
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        except ConnectionResetError:
            return bytes(data), "reset"
        if not chunk:
            return bytes(data), "eof"
        data += chunk


def assert_silent_open(sock, wait=0.3):
    """The peer neither sent anything nor closed within wait seconds."""
    r, _, _ = select.select([sock], [], [], wait)
    if r:
        try:
            peek = sock.recv(4096, socket.MSG_PEEK)
        except ConnectionResetError:
            raise AssertionError("connection was reset")
        if not peek:
            raise AssertionError("connection was closed")
        raise AssertionError("unexpected data: %r" % peek)


Frame = namedtuple("Frame", "opcode payload raw t")


class Ws:
    """A WebSocket client over a raw socket: our own framing, server frames checked strictly."""

    def __init__(self, sock, buf=b""):
        self.sock = sock
        self.buf = bytearray(buf)

    def _fill(self, n, end):
        while len(self.buf) < n:
            if left(end) <= 0:
                raise TimeoutError("waited for %d bytes, have %r" % (n, bytes(self.buf)))
            self.sock.settimeout(max(left(end), 0.001))
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                raise EOFError("server closed the connection; unread %r" % bytes(self.buf))
            self.buf += chunk

    def read_head(self, timeout=3.0):
        """The HTTP reply head up to and including the blank line; what follows stays buffered."""
        end = deadline(timeout)
        while b"\r\n\r\n" not in self.buf:
            self._fill(len(self.buf) + 1, end)
            if len(self.buf) > 65536:
                raise AssertionError("reply head never ends: %r" % bytes(self.buf[:300]))
        n = self.buf.index(b"\r\n\r\n") + 4
        head = bytes(self.buf[:n])
        del self.buf[:n]
        return head

    def recv_frame(self, timeout=2.0):
        end = deadline(timeout)
        self._fill(2, end)
        b0, b1 = self.buf[0], self.buf[1]
        if b1 & 0x80:
            raise AssertionError("server frame is masked: %r" % bytes(self.buf[:16]))
        if b0 & 0x70 or not b0 & 0x80:
            raise AssertionError("server frame with reserved bits or without FIN: %r" % bytes(self.buf[:16]))
        n, hl = b1 & 0x7F, 2
        if n == 126:
            self._fill(4, end)
            n, hl = struct.unpack(">H", self.buf[2:4])[0], 4
        elif n == 127:
            raise AssertionError("server used the 64-bit length form: %r" % bytes(self.buf[:16]))
        self._fill(hl + n, end)
        raw = bytes(self.buf[: hl + n])
        del self.buf[: hl + n]
        return Frame(b0 & 0x0F, raw[hl:], raw, time.monotonic())

    def send(self, data):
        self.sock.sendall(data)

    def command(self, letters, opcode=OP_TEXT):
        self.send(frame(opcode, letters.encode() if isinstance(letters, str) else letters))

    def next_roomdata(self, timeout=2.0):
        """The next text frame, parsed; control frames on the way are skipped."""
        end = deadline(timeout)
        while True:
            f = self.recv_frame(max(left(end), 0.001))
            if f.opcode == OP_TEXT:
                return parse_roomdata(f.payload, f.raw, f.t)
            if f.opcode not in (OP_PING, OP_PONG):
                raise AssertionError("unexpected frame %r" % f.raw)

    def wait_roomdata(self, pred, timeout=2.0):
        end = deadline(timeout)
        seen = []
        while left(end) > 0:
            try:
                rd = self.next_roomdata(max(left(end), 0.001))
            except TimeoutError:
                break
            if pred(rd):
                return rd
            seen.append(rd.payload[49:])
        raise AssertionError("no roomdata matched within %.1f s; tails seen: %r" % (timeout, seen))

    def next_control(self, timeout=2.0):
        """The next non-text frame; roomdata on the way is skipped."""
        end = deadline(timeout)
        while True:
            f = self.recv_frame(max(left(end), 0.001))
            if f.opcode != OP_TEXT:
                return f

    def expect_closed(self, timeout=3.0):
        """After the server's close frame: nothing more, then end of stream."""
        rest, how = recv_until_close(self.sock, timeout)
        rest = bytes(self.buf) + rest
        self.buf.clear()
        if rest:
            raise AssertionError("bytes after the close frame: %r" % rest)
        return how

    def close(self):
        self.sock.close()


# ---------------------------------------------------------------------------------------------
# Test case base


def whole(buf):
    """What is left of buf once the server's whole frames at its start are taken off."""
    while len(buf) >= 2:
        n, at = buf[1] & 0x7F, 2
        if n == 126:
            if len(buf) < 4:
                break
            n, at = int.from_bytes(buf[2:4], "big"), 4
        if len(buf) < at + n:
            break
        buf = buf[at + n:]
    return buf


class Flooder(threading.Thread):
    """Writes `burst` over and over for `seconds`. With `window`, it also reads all the server
    sends back, and keeps no more than `window` bytes sent beyond what has come back (pongs are as
    long as their pings, less the mask), as a flooder must that means not to be dropped as a slow
    reader; without, it reads nothing."""

    def __init__(self, sock, burst, seconds, window=None):
        super().__init__(daemon=True)
        self.sock, self.burst, self.seconds, self.window = sock, burst, seconds, window
        self.sent = self.got = 0
        self.rest = b""  # what was read of a frame not yet whole
        self.error = None

    def run(self):
        end = time.monotonic() + self.seconds
        out = memoryview(self.burst)
        self.sock.setblocking(False)
        try:
            while time.monotonic() < end:
                room = self.window is None or self.sent - self.got < self.window
                r, w, _ = select.select([self.sock] if self.window else [], [self.sock] if room else [], [], 0.1)
                if r:
                    data = self.sock.recv(1 << 20)
                    if not data:
                        raise EOFError("the server closed the flooding session")
                    self.got += len(data)
                    self.rest = whole(self.rest + data)
                if w:
                    n = self.sock.send(out)
                    self.sent += n
                    out = out[n:] if n < len(out) else memoryview(self.burst)
        except (OSError, EOFError) as e:
            self.error = e
        finally:
            self.sock.setblocking(True)


class ServerCase(unittest.TestCase):
    """Starts a fresh server before each test (unless autostart is False) and stops it by PID
    after; the server must still be running when the test ends."""

    autostart = True
    nofile = None

    def setUp(self):
        self.servers = []
        self.srv = self.launch(nofile=self.nofile) if self.autostart else None

    def launch(self, nofile=None, ready=True, args=(), port=PORT, preexec=None, io_from_env=True, stdout=None,
               wrap=(), binary=None):
        srv = Server(binary or BINARY, nofile=nofile, args=args, port=port, preexec=preexec, io_from_env=io_from_env,
                     stdout=stdout, wrap=wrap)
        if ready:
            # A server already on the port would answer in our place.
            try:
                socket.create_connection((V4, port), timeout=0.5).close()
                raise AssertionError("port %d is already taken before the server starts" % port)
            except OSError:
                pass
        self.servers.append(srv)
        srv.start()
        if ready:
            srv.wait_ready()
        self.addCleanup(srv.stop)
        return srv

    def hand_over(self, sock, args=()):
        """Replaces the serving process through its handover socket `sock`, as an operator would:
        one process by a successor started here with `args`, which self.srv becomes; workers by
        SIGHUP to the first process, which has each taken over in turn and stays self.srv."""
        old = self.srv
        if WORKERS:
            mark = old.mark()
            os.kill(old.proc.pid, signal.SIGHUP)
            old.wait_log(b"Reload: %d of %d workers handed over\n" % (WORKERS, WORKERS), mark, timeout=15)
            return
        new = self.launch(ready=False, args=list(args) + ["--take-over", sock, "--handover-socket", sock])
        new.wait_log(b"Serving in place of the old process", timeout=10)
        self.assertEqual(old.wait_exit(timeout=10), 0, "status of the process handed over from")
        self.srv = new

    def tearDown(self):
        if self.srv is not None and not self.srv.alive():
            self.fail("server died during the test (status %r)" % self.srv.proc.returncode)

    def run(self, result=None):
        bad = (len(result.failures) + len(result.errors)) if result else 0
        try:
            return super().run(result)
        finally:
            if result is not None and len(result.failures) + len(result.errors) > bad:
                # What failed goes first: a log that keeps only the head and the tail of a long
                # output would otherwise lose it between the servers' dumps and the summary.
                for _, trace in (result.failures + result.errors)[bad:]:
                    print("----- failed -----\n" + trace[-6000:], file=sys.stderr)
                for srv in self.servers:
                    srv.dump()
            for srv in getattr(self, "servers", []):
                srv.remove()

    # --- clients ---

    def connect(self, family=socket.AF_INET, rcvbuf=None, timeout=3.0, src=None):
        """A client socket; `src` picks its source address (one of add_sources' addresses)."""
        s = socket.socket(family, socket.SOCK_STREAM)
        self.addCleanup(s.close)
        if rcvbuf is not None:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        if src is not None:
            s.bind((src, 0))
        s.settimeout(timeout)
        s.connect((V4 if family == socket.AF_INET else V6, PORT))
        return s

    def check_join_reply(self, data, requested):
        m = JOIN_REPLY.fullmatch(data)
        self.assertIsNotNone(m, "join reply %r" % data)
        pid = int(m.group(1))
        self.assertEqual(data, join_reply(pid))
        self.assertTrue(0 < pid < 2**32, "player id %d" % pid)
        self.assertEqual(pid & 0xFFFF, requested & 0xFFFF, "low half of player id %d" % pid)
        return pid

    def join(self, requested=258, family=socket.AF_INET, request=None, src=None):
        """Joins over a raw socket and returns the player id; the server must close after the reply."""
        s = self.connect(family, src=src)
        s.sendall(request if request is not None else join_request(requested))
        data, how = recv_until_close(s)
        self.assertEqual(how, "eof", "join connection reset instead of closed")
        s.close()
        return self.check_join_reply(data, requested)

    def upgrade(self, pid, key=None, family=socket.AF_INET, request=None, extra=b"", sock=None):
        """Opens a WebSocket session; checks the 101 reply byte for byte and the ping after it."""
        key = key or new_key()
        s = sock or self.connect(family)
        s.sendall((request if request is not None else upgrade_request(pid, key, family)) + extra)
        ws = Ws(s)
        self.assertEqual(ws.read_head(), reply_101(accept_for(key.strip())))
        self.assertEqual(ws.recv_frame().raw, b"\x89\x00", "the ping after the 101 reply")
        return ws

    def refused(self, data, timeout=3.0, sock=None):
        """Sends data on a fresh connection; the server must close it without a reply."""
        s = sock or self.connect()
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            return b""
        got, _ = recv_until_close(s, timeout)
        self.assertEqual(got, b"", "refused request got a reply")
        return got


# ---------------------------------------------------------------------------------------------
# Supervision: what a service manager sees of a server that replaces itself


class Notify:
    """A service manager's notify socket: one datagram per message, as systemd reads them."""

    def __init__(self, address):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(address)
        self.name = address if not address.startswith("\0") else "@" + address[1:]

    def next(self, timeout=5.0):
        self.sock.settimeout(timeout)
        return self.sock.recv(4096)

    def close(self):
        self.sock.close()


def gone(pid, timeout=5.0):
    """Waits until process `pid` has ended; its exit status when this process reaped it (see
    subreaper), else None."""
    end = deadline(timeout)
    while left(end) > 0:
        try:
            got, status = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            if not os.path.exists("/proc/%d" % pid):
                return None
        else:
            if got == pid:
                return os.waitstatus_to_exitcode(status)
        time.sleep(0.02)
    raise AssertionError("process %d still running after %.1f s" % (pid, timeout))


def subreaper():
    """Makes this process the one that inherits its descendants' orphans, as systemd is for a
    service: a server's successor outlives its parent, and can then be waited for here."""
    pr_set_child_subreaper = 36
    ctypes.CDLL(None, use_errno=True).prctl(pr_set_child_subreaper, 1, 0, 0, 0)


def refuse_calls(numbers, err):
    """In the child before exec: a seccomp filter that fails the system calls `numbers` with errno
    `err` and allows every other (x86-64 only: elsewhere everything is allowed)."""
    ld_abs, jeq, ret = 0x20, 0x15, 0x06
    arch_x86_64 = 0xC000003E
    allow, refuse = 0x7FFF0000, 0x00050000 | err
    # (code, jt, jf, k): load the arch, anything else is allowed; load the call number, refuse ours.
    n = len(numbers)
    prog = [(ld_abs, 0, 0, 4), (jeq, 0, n + 1, arch_x86_64), (ld_abs, 0, 0, 0)]
    prog += [(jeq, n - i, 0, nr) for i, nr in enumerate(numbers)]
    prog += [(ret, 0, 0, allow), (ret, 0, 0, refuse)]
    _seccomp(prog)


def refuse_flag(number, arg, bit, err):
    """In the child before exec: a seccomp filter that fails the system call `number` with errno
    `err` when its argument `arg` has `bit` set (in its low 32 bits), and allows every other call
    (x86-64 only, as refuse_calls)."""
    ld_abs, jeq, jset, ret = 0x20, 0x15, 0x45, 0x06
    arch_x86_64 = 0xC000003E
    allow, refuse = 0x7FFF0000, 0x00050000 | err
    prog = [(ld_abs, 0, 0, 4), (jeq, 0, 4, arch_x86_64), (ld_abs, 0, 0, 0), (jeq, 0, 2, number),
            (ld_abs, 0, 0, 16 + 8 * arg), (jset, 1, 0, bit), (ret, 0, 0, allow), (ret, 0, 0, refuse)]
    _seccomp(prog)


def _seccomp(prog):
    libc = ctypes.CDLL(None, use_errno=True)

    class Filter(ctypes.Structure):
        _fields_ = [("code", ctypes.c_ushort), ("jt", ctypes.c_ubyte), ("jf", ctypes.c_ubyte), ("k", ctypes.c_uint)]

    class Prog(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(Filter))]

    filters = (Filter * len(prog))(*[Filter(*f) for f in prog])
    pr_set_no_new_privs, pr_set_seccomp, seccomp_mode_filter = 38, 22, 2
    if libc.prctl(pr_set_no_new_privs, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "PR_SET_NO_NEW_PRIVS")
    if libc.prctl(pr_set_seccomp, seccomp_mode_filter, ctypes.byref(Prog(len(prog), filters)), 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "PR_SET_SECCOMP")


def sanitized():
    """Whether the binary under test was built with AddressSanitizer (the suite's second run)."""
    with open(BINARY, "rb") as f:
        return b"__asan_init" in f.read()


def sources(n):
    """n distinct client source addresses, 127.0.0.2 onwards: the whole of 127/8 is local on lo,
    so each can be bound as it is, and the server counts each as its own address."""
    return ["127.0.%d.%d" % (i // 250, 2 + i % 250) for i in range(n)]


def main():
    global BINARY
    if len(sys.argv) < 2:
        print("usage: %s <path-to-mazeserver> [unittest args]" % sys.argv[0], file=sys.stderr)
        sys.exit(2)
    BINARY = os.path.abspath(sys.argv.pop(1))
    if not os.access(BINARY, os.X_OK):
        print("not an executable: %s" % BINARY, file=sys.stderr)
        sys.exit(1)
    unittest.main(module="__main__", verbosity=2)


# ---------------------------------------------------------------------------------------------
# Emulated links: a second namespace, joined to the test's own by build/linkem

import ctypes  # noqa: E402  (kept beside the only code that needs them)
import json  # noqa: E402

LINK_A = "10.77.0.1"  # linkem's side a: the test's own namespace, where the server listens
LINK_B = "10.77.0.2"  # its side b: the far namespace, where the clients are
CLONE_NEWNET = 0x40000000


class Netns:
    """A network namespace of its own with lo up. A child holds it for as long as our pipe to it
    stays open, so it ends with close() or with this process, whichever comes first."""

    def __init__(self):
        self.proc = subprocess.Popen(
            ["unshare", "-n", "sh", "-c", "ip link set lo up && echo up && exec cat >/dev/null"],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
        )
        if self.proc.stdout.readline() != b"up\n":
            raise AssertionError("the namespace's holder did not start")
        self.path = "/proc/%d/ns/net" % self.proc.pid

    def cmd(self, argv):
        """argv, run inside the namespace."""
        return ["nsenter", "--net=" + self.path] + list(argv)

    def socket(self, family=socket.AF_INET, kind=socket.SOCK_DGRAM):
        """A socket made inside the namespace; it stays there, and this thread comes back."""
        libc = ctypes.CDLL(None, use_errno=True)
        home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        there = os.open(self.path, os.O_RDONLY)
        try:
            if libc.setns(there, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns into " + self.path)
            try:
                return socket.socket(family, kind)
            finally:
                if libc.setns(home, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns back home")
        finally:
            os.close(there)
            os.close(home)

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.proc.stdout.close()


class Linkem:
    """build/linkem between this process's namespace (side a) and `far` (side b), with `args`
    (a profile, delay, loss...). Commands go through its control socket and wait for the answer,
    so a cut is in force when cut() returns."""

    def __init__(self, binary, far, args=()):
        self.final = self.me = None
        self.dir = tempfile.mkdtemp(prefix="linkem-")
        self.ctl = os.path.join(self.dir, "ctl")
        self.errpath = os.path.join(self.dir, "stderr")
        with open(self.errpath, "wb") as err:
            self.proc = subprocess.Popen(
                [binary, "--a", "/proc/self/ns/net", "--b", far.path, "--control", self.ctl] + list(args),
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=err,
            )
        r, _, _ = select.select([self.proc.stdout], [], [], 5)
        line = self.proc.stdout.readline() if r else b""
        if not line.startswith(b"ready "):
            self.proc.kill()
            self.proc.communicate()
            err = self.stderr()
            shutil.rmtree(self.dir, ignore_errors=True)
            raise AssertionError("linkem did not come up: %r\n%s" % (line, err))
        self.me = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.me.bind(os.path.join(self.dir, "me"))
        self.me.settimeout(5)

    def stderr(self):
        try:
            with open(self.errpath, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def command(self, text):
        self.me.sendto(text.encode(), self.ctl)
        return self.me.recv(4096).decode()

    def cut(self, which="both"):
        if self.command("cut " + which) != "ok\n":
            raise AssertionError("linkem refused to cut %s" % which)

    def restore(self, which="both"):
        if self.command("restore " + which) != "ok\n":
            raise AssertionError("linkem refused to restore %s" % which)

    def stats(self):
        """Per direction ("ab", "ba"): packets in, out, lost, queue (dropped at the queue's
        tail), cut, over (no buffer), werr (refused by the device), late (written over 1 ms after
        their time, held up by the machine), late_max_ms, and whether it is blackholed."""
        return json.loads(self.command("stats"))

    def stop(self):
        """Ends the link (its devices go with it); returns its last counters, as stats() does."""
        if self.proc.returncode is None:
            if self.proc.poll() is None:
                self.proc.send_signal(signal.SIGTERM)
            out, _ = self.proc.communicate(timeout=5)
            lines = out.decode().splitlines()
            if self.proc.returncode == 0 and lines:
                self.final = json.loads(lines[-1])
        if self.me:
            self.me.close()
            self.me = None
        err = self.stderr()
        shutil.rmtree(self.dir, ignore_errors=True)
        if self.final is None:
            raise AssertionError("linkem ended with status %d:\n%s" % (self.proc.returncode, err))
        return self.final
