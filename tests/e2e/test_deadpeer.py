"""A player whose network vanishes without a FIN is freed once its frames go unacknowledged, so
it can come back. The peer lives in a second network namespace behind a veth pair whose far end
is taken down, exactly what a dropped Wi-Fi link looks like to the server."""

import os
import re
import subprocess
import sys
import textwrap
import time

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
import harness  # noqa: E402

SERVER_IP = "10.250.0.1"  # the test's own hosts, in namespaces this test makes and removes
PEER_IP = "10.250.0.2"

PEER = textwrap.dedent(
    """
    import socket, sys, time
    s = socket.create_connection((%r, 50200), timeout=3)
    s.sendall(b"GET /?pid=%%s HTTP/1.1\\r\\nUpgrade: websocket\\r\\nConnection: Upgrade\\r\\n"
              b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\\r\\n\\r\\n" %% sys.argv[1].encode())
    got = b""
    while got.count(b"\\x81") < 2:  # the 101, the ping and a roomdata frame or two
        got += s.recv(4096)
    print("bound", flush=True)
    time.sleep(120)  # holds the socket, never reads again: the link goes down under it
    """
    % SERVER_IP
)


def sh(*args):
    subprocess.run(args, check=True, capture_output=True, timeout=10)


class DeadPeer(harness.ServerCase):
    def setUp(self):
        self.ns = "mazepeer%d" % os.getpid()
        sh("ip", "netns", "add", self.ns)
        self.addCleanup(lambda: subprocess.run(["ip", "netns", "del", self.ns], capture_output=True))
        sh("ip", "link", "add", "mzs", "type", "veth", "peer", "name", "mzc", "netns", self.ns)
        sh("ip", "addr", "add", SERVER_IP + "/24", "dev", "mzs")
        sh("ip", "link", "set", "mzs", "up")
        sh("ip", "netns", "exec", self.ns, "ip", "addr", "add", PEER_IP + "/24", "dev", "mzc")
        sh("ip", "netns", "exec", self.ns, "ip", "link", "set", "mzc", "up")
        super().setUp()

    def test_vanished_peer_is_freed_and_can_return(self):
        pid = self.join()
        peer = subprocess.Popen(
            ["ip", "netns", "exec", self.ns, sys.executable, "-c", PEER, str(pid)],
            stdout=subprocess.PIPE,
            text=True,
        )
        self.addCleanup(peer.stdout.close)
        self.addCleanup(peer.kill)
        self.assertEqual(peer.stdout.readline().strip(), "bound")
        mark = self.srv.mark()

        sh("ip", "netns", "exec", self.ns, "ip", "link", "set", "mzc", "down")
        gone = time.monotonic()
        self.srv.wait_log(re.compile(rb"Suddenly disconnected: error 0x2[0-9a-f]\n"), start=mark, timeout=40)
        waited = time.monotonic() - gone
        self.assertGreater(waited, 15, "the peer was dropped before its frames could time out")
        self.assertLess(waited, 30, "the dead peer held its player for %.1f s" % waited)
        # The kernel reports the last soft error it saw: the timeout itself, or the neighbour
        # that stopped answering.
        self.assertRegex(self.srv.stderr(), rb"Error from bufferevent: (Connection timed out|No route to host)\n")

        # The player is free again: the same id binds a new session at once.
        ws = self.upgrade(pid)
        self.assertEqual(ws.next_roomdata().lo, pid & 0xFF)


if __name__ == "__main__":
    harness.main()
