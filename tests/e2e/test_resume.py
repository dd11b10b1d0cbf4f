"""A player whose link vanishes without a FIN (a phone changing networks) comes back from another
address with its id and plays its player again, where it stood, within seconds: directly, and
through deploy/cluster, where the instance's peer is HAProxy and stays healthy. The server pings
the old session and waits ProbeMs for any frame from it; a live session keeps its player and the
newcomer is told so with a close frame 4409. Behind HAProxy, a player that never comes back is
freed by HAProxy's own user timeout (tcp-ut 20s).

The peer lives in a second network namespace behind a veth pair whose far end is taken down: its
packets are dropped, no FIN and no reset ever leaves it. Prints the time from the cut to the first
frame of the resumed session."""

import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
import harness  # noqa: E402
from harness import OP_PONG, frame, recv_until_close  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SERVER_IP = "10.250.1.1"  # the test's own hosts, in namespaces this test makes and removes
PEER_IP = "10.250.1.2"
COMEBACK = 3.0  # seconds from the cut to the player's new connection
RESUMED_WITHIN = 5.0  # from the cut to the first frame of the resumed session
LOCAL = b"\r\n\r\n\x00\r\nQUIT\n\x20\x00\x00\x00"  # a PROXY header's LOCAL command, as HAProxy's checks send
INSTANCES = [50201, 50202, 50203]

# A player in the peer's namespace: plays, answers every ping as RFC 6455 wants, and reports
# each roomdata frame as hex on a line of its own.
PEER = textwrap.dedent(
    """
    import os, socket, sys
    s = socket.create_connection((%r, 50200), timeout=5)
    s.sendall(b"GET /?pid=%%s HTTP/1.1\\r\\nHost: x\\r\\nUpgrade: websocket\\r\\nConnection: Upgrade\\r\\n"
              b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\\r\\nSec-WebSocket-Version: 13\\r\\n\\r\\n"
              %% sys.argv[1].encode())
    buf = b""
    while b"\\r\\n\\r\\n" not in buf:
        buf += s.recv(4096)
    head, buf = buf.split(b"\\r\\n\\r\\n", 1)
    print(head.split(b"\\r\\n")[0].decode(), flush=True)
    s.settimeout(None)
    while True:
        while len(buf) < 2 or len(buf) < 2 + (buf[1] & 0x7F):
            data = s.recv(4096)
            if not data:
                print("eof", flush=True)
                sys.exit(0)
            buf += data
        op, n = buf[0] & 0x0F, buf[1] & 0x7F
        payload, buf = buf[2 : 2 + n], buf[2 + n :]
        if op == 0x9:
            mask = os.urandom(4)
            s.sendall(bytes([0x8A, 0x80 | n]) + mask + bytes(b ^ mask[i %% 4] for i, b in enumerate(payload)))
        elif op == 0x1:
            print("frame " + payload.hex(), flush=True)
    """
    % SERVER_IP
)


def sh(*args):
    subprocess.run(args, check=True, capture_output=True, timeout=10)


def metrics(port, local=False):
    """An instance's /metrics; through the LOCAL header when it expects a proxy's connections."""
    s = socket.create_connection((harness.V4, port), timeout=3)
    s.sendall((LOCAL if local else b"") + b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
    data, _ = recv_until_close(s)
    s.close()
    body = data.partition(b"\r\n\r\n")[2].decode()
    return harness.parse_metrics(body)


class Peer:
    """The peer's player process and the lines it has printed so far."""

    def __init__(self, case, ns, pid):
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", ns, sys.executable, "-c", PEER, str(pid)],
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            text=True,
        )
        case.addCleanup(self.proc.stdout.close)
        case.addCleanup(self.proc.wait)
        case.addCleanup(self.proc.kill)
        self.lines = []
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for line in self.proc.stdout:
            self.lines.append(line.strip())

    def frames(self):
        return [harness.parse_roomdata(bytes.fromhex(x[6:])) for x in self.lines if x.startswith("frame ")]

    def wait_frames(self, n, timeout=5.0):
        end = harness.deadline(timeout)
        while len(self.frames()) < n:
            if harness.left(end) <= 0:
                raise AssertionError("the peer got %d frames; it printed %r" % (len(self.frames()), self.lines[-5:]))
            time.sleep(0.02)
        return self.frames()


class Link:
    """The peer's namespace, reached through a veth pair; `cut` takes the peer's end down."""

    def __init__(self, case):
        self.ns = "mazeresume%d" % os.getpid()
        sh("ip", "netns", "add", self.ns)
        case.addCleanup(lambda: subprocess.run(["ip", "netns", "del", self.ns], capture_output=True))
        sh("ip", "link", "add", "mzrs", "type", "veth", "peer", "name", "mzrc", "netns", self.ns)
        case.addCleanup(lambda: subprocess.run(["ip", "link", "del", "mzrs"], capture_output=True))
        sh("ip", "addr", "add", SERVER_IP + "/24", "dev", "mzrs")
        sh("ip", "link", "set", "mzrs", "up")
        self.peer("ip", "addr", "add", PEER_IP + "/24", "dev", "mzrc")
        self.up()

    def peer(self, *args):
        sh("ip", "netns", "exec", self.ns, *args)

    def up(self):
        self.peer("ip", "link", "set", "mzrc", "up")

    def cut(self):
        self.peer("ip", "link", "set", "mzrc", "down")
        return time.monotonic()


class Resumes:
    """The checks, the same directly and through the proxy. `port` is where players connect,
    `logs()` the server logs (the instances' behind the proxy), `counts()` every instance's
    /metrics."""

    def upgrade_raw(self, pid):
        """A WebSocket request for pid from this namespace: its key and a reader of the answer."""
        s = socket.create_connection((harness.V4, 50200), timeout=5)
        self.addCleanup(s.close)
        key = harness.new_key()
        s.sendall(harness.upgrade_request(pid, key))
        return key, harness.Ws(s)

    def join(self, n):
        s = socket.create_connection((harness.V4, 50200), timeout=3)
        s.sendall(harness.join_request(n))
        data, _ = recv_until_close(s)
        s.close()
        m = re.search(rb"Hello, (\d+)$", data)
        self.assertIsNotNone(m, data)
        return int(m.group(1))

    def wait_logged(self, text, timeout=3.0):
        end = harness.deadline(timeout)
        while text.encode() not in self.logs():
            if harness.left(end) <= 0:
                raise AssertionError("%r not logged" % text)
            time.sleep(0.02)

    def resume_after_silent_cut(self, route):
        link = Link(self)
        pid = self.join(77)
        peer = Peer(self, link.ns, pid)
        before = peer.wait_frames(3)[-1]
        self.assertEqual(peer.lines[0], "HTTP/1.1 101 Switching Protocols")

        cut = link.cut()
        time.sleep(max(0.0, cut + COMEBACK - time.monotonic()))
        before = peer.frames()[-1]  # the player rests: a frame in flight at the cut shows the same
        key, ws = self.upgrade_raw(pid)
        self.assertEqual(ws.read_head(timeout=5), harness.reply_101(harness.accept_for(key)))
        answered = time.monotonic()
        self.assertEqual(ws.recv_frame().raw, b"\x89\x00")
        rd = ws.next_roomdata(timeout=2)
        took = rd.t - cut
        print("\n%s: resumed %.2f s after the cut (came back at %.1f s, 101 at %.2f s)"
              % (route, took, COMEBACK, answered - cut), file=sys.stderr, flush=True)
        self.assertLess(took, RESUMED_WITHIN)
        self.assertEqual((rd.window, rd.rx, rd.ry, rd.vx, rd.vy, rd.hi, rd.lo),
                         (before.window, before.rx, before.ry, before.vx, before.vy, before.hi, before.lo),
                         "the player where it stood")
        self.wait_logged("Resuming player %d: its session went silent\n" % pid)
        self.assertEqual(sum(m.get('mazeserver_refused_total{reason="live_pid"}', 0) for m in self.counts()), 0)
        self.assertNotIn("eof", peer.lines, "the cut peer heard nothing")
        return pid, ws

    def live_session_is_kept(self, pid, ws):
        """A second upgrade while the session answers: 101, then close 4409, and the first plays on."""
        key, other = self.upgrade_raw(pid)
        probe = ws.next_control(timeout=2)
        self.assertEqual(probe.raw, b"\x89\x00", "the probe")
        ws.send(frame(OP_PONG))
        self.assertEqual(other.read_head(timeout=3), harness.reply_101(harness.accept_for(key)))
        self.assertEqual(other.recv_frame().raw, b"\x88\x0b\x11\x39pid taken")
        self.assertEqual(other.expect_closed(), "eof")
        for _ in range(3):
            self.assertEqual(ws.next_roomdata(timeout=1).lo, pid & 0xFF)
        self.wait_logged("Player with this pid already connected\n")


class Direct(Resumes, harness.ServerCase):
    def logs(self):
        return self.srv.log()

    def counts(self):
        return [metrics(50200)]

    def test_silent_cut_then_comeback(self):
        pid, ws = self.resume_after_silent_cut("direct")
        self.live_session_is_kept(pid, ws)


class ThroughProxy(Resumes, unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="mazecluster-resume-")
        out = open(os.path.join(self.dir, "cluster.out"), "wb")
        self.addCleanup(out.close)
        self.proc = subprocess.Popen(
            [os.path.join(ROOT, "deploy", "cluster"), "3", "--dir", self.dir, "--bin", harness.BINARY],
            stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        end = harness.deadline(20)
        while True:
            try:
                self.counts()
                self.join(1)  # HAProxy has seen the instances healthy
                break
            except (OSError, AttributeError, AssertionError):
                if harness.left(end) <= 0 or self.proc.poll() is not None:
                    self.dump()
                    raise AssertionError("the cluster did not come up")
                time.sleep(0.2)

    def tearDown(self):
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(10), 0)

    def run(self, result=None):
        bad = (len(result.failures) + len(result.errors)) if result else 0
        try:
            return super().run(result)
        finally:
            if result is not None and len(result.failures) + len(result.errors) > bad:
                self.dump()

    def dump(self):
        for name in sorted(os.listdir(self.dir)):
            if name.endswith((".log", ".out")):
                with open(os.path.join(self.dir, name), "rb") as f:
                    print("----- %s (end) -----\n%s" % (name, harness.printable(f.read()[-2000:])), file=sys.stderr)

    def logs(self):
        out = b""
        for i in range(1, len(INSTANCES) + 1):
            with open(os.path.join(self.dir, "instance%d.log" % i), "rb") as f:
                out += f.read()
        return out

    def counts(self):
        return [metrics(port, local=True) for port in INSTANCES]

    def sessions(self):
        return sum(m["mazeserver_sessions"] for m in self.counts())

    def test_silent_cut_then_comeback(self):
        pid, ws = self.resume_after_silent_cut("through HAProxy")
        self.live_session_is_kept(pid, ws)

    def test_player_who_never_comes_back_is_freed_by_the_proxy(self):
        # The instance's peer is HAProxy, whose connection stays healthy: only HAProxy's user
        # timeout on the player's side notices that the player is gone.
        link = Link(self)
        peer = Peer(self, link.ns, self.join(78))
        peer.wait_frames(2)
        self.assertEqual(self.sessions(), 1)
        cut = link.cut()
        end = cut + 40
        while self.sessions() > 0 and time.monotonic() < end:
            time.sleep(0.2)
        waited = time.monotonic() - cut
        self.assertEqual(self.sessions(), 0, "the vanished player's session still stands after %.0f s" % waited)
        self.assertGreater(waited, 15, "the session ended before its frames could time out")
        self.assertLess(waited, 30)
        print("\nthrough HAProxy: a vanished player's session ended %.1f s after the cut" % waited,
              file=sys.stderr, flush=True)


if __name__ == "__main__":
    harness.main()
