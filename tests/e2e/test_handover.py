"""A new process takes over from a running one over --handover-socket: the listeners and every
player move, the port never refuses, and any failure before the confirmation leaves the old
process serving as before. Sessions do not move yet: the old process ends them with 1001 and
they come back by id."""

import os
import socket
import stat
import struct
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
import harness  # noqa: E402
from harness import OP_CLOSE, position  # noqa: E402

MAGIC = b"MAZEHAND"


class Prober(threading.Thread):
    """Connects to the game port every 10 ms and counts the connections refused."""

    def __init__(self):
        super().__init__(daemon=True)
        self.stop = threading.Event()
        self.tries = self.refused = 0

    def run(self):
        while not self.stop.is_set():
            try:
                socket.create_connection((harness.V4, harness.PORT), timeout=1).close()
            except OSError:
                self.refused += 1
            self.tries += 1
            time.sleep(0.01)


class HandoverCase(harness.ServerCase):
    autostart = False

    def setUp(self):
        super().setUp()
        self.dir = tempfile.mkdtemp(prefix="mazehandover-")
        self.addCleanup(os.system, "rm -rf '%s'" % self.dir)
        self.sock = os.path.join(self.dir, "handover.sock")
        self.srv = self.launch(args=["--quiet-log", "--handover-socket", self.sock])
        self.srv.wait_log(b"Listening for a handover on " + self.sock.encode())

    def fake(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(s.close)
        s.settimeout(5)
        s.connect(self.sock)
        return s

    def test_takeover_moves_the_listeners_and_every_player(self):
        self.assertEqual(stat.S_IMODE(os.stat(self.sock).st_mode), 0o600)
        maze = self.srv.maze()
        idle = self.join(3)
        pid = self.join(258)
        ws = self.upgrade(pid)
        ws.command("r")
        ws.wait_roomdata(lambda rd: rd.vx == 300)
        ws.command("R")
        ws.wait_roomdata(lambda rd: rd.vx == 0)
        before = ws.next_roomdata()
        prober = Prober()
        prober.start()
        time.sleep(0.2)

        old = self.srv
        new = self.launch(ready=False, args=["--quiet-log", "--take-over", self.sock, "--handover-socket", self.sock])
        new.wait_log(b"Serving in place of the old process")
        self.assertEqual(old.wait_exit(), 0)
        self.srv = new
        old.wait_log(b"Handed over to process %d" % new.proc.pid)
        close = ws.next_control()
        self.assertEqual((close.opcode, close.payload), (OP_CLOSE, b"\x03\xe9"))
        time.sleep(0.2)
        prober.stop.set()
        prober.join()
        self.assertEqual(prober.refused, 0, "of %d connections during the handover" % prober.tries)
        self.assertGreater(prober.tries, 10)

        self.assertEqual(new.maze(), maze)
        new.wait_log(b"Took over from the server at %s: 2 players" % self.sock.encode())
        ws = self.upgrade(pid)
        rd = ws.next_roomdata()
        self.assertEqual(position(maze, rd), position(maze, before))
        self.upgrade(idle)
        self.assertEqual(self.join(9) & 0xFFFF, 9)
        # And the new process can be taken over in its turn.
        new.wait_log(b"Listening for a handover on " + self.sock.encode())
        self.assertEqual(stat.S_IMODE(os.stat(self.sock).st_mode), 0o600)

    def test_a_failure_before_the_confirmation_leaves_the_old_serving(self):
        def hello(s, version=1):
            s.sendall(MAGIC + struct.pack("<I", version))

        def take_all(s):
            """Reads the whole offer, listeners and state, as a new process would."""
            head, fds, _, _ = socket.recv_fds(s, 24, 253)
            for fd in fds:
                os.close(fd)
            self.assertEqual(head[:8], MAGIC)
            _, nfds, size = struct.unpack("<IIQ", head[8:])
            self.assertEqual(nfds, len(fds))
            got = 0
            while got < size:
                got += len(s.recv(min(65536, size - got)))
            return fds

        cases = [
            ("a newer version", lambda s: hello(s, 99), "it speaks handover version 99, this process 1"),
            ("not a handover", lambda s: s.sendall(b"GET / HTTP/1.1\r\n"), "its hello is not a handover's"),
            ("silent", lambda s: time.sleep(1.5), "reading its hello: Resource temporarily unavailable"),
            ("gone before confirming", lambda s: (hello(s), take_all(s)),
             "the other process closed the socket before confirming"),
            ("a wrong confirmation", lambda s: (hello(s), take_all(s), s.sendall(MAGIC + b"NO")),
             "its confirmation is not a handover's"),
        ]
        pid = self.join(7)
        ws = self.upgrade(pid)
        for name, act, why in cases:
            with self.subTest(name):
                mark = self.srv.mark()
                s = self.fake()
                act(s)
                s.close()
                self.srv.wait_log(b"failed: %s; serving on" % why.encode(), mark)
                # The session never ended, and the listeners accept again.
                ws.next_roomdata()
                self.assertEqual(self.join(8) & 0xFFFF, 8)
        self.assertNotIn(b"Handed over", self.srv.log())

    def test_the_state_file_passes_to_the_new_process(self):
        state = os.path.join(self.dir, "maze.state")
        self.srv.stop()
        old = self.srv = self.launch(args=["--quiet-log", "--handover-socket", self.sock, "--state-file", state,
                                           "--state-interval", "1"])
        old.wait_log(b"Listening for a handover on ")
        pid = self.join(4)
        new = self.launch(ready=False, args=["--quiet-log", "--take-over", self.sock, "--state-file", state,
                                             "--state-interval", "1"])
        new.wait_log(b"Serving in place of the old process")
        self.assertEqual(old.wait_exit(), 0)
        self.srv = new
        self.assertNotIn(b"at the stop", old.log())  # the state is the new process's to write now
        new.wait_log(b"Wrote the state file %s: 1 players" % state.encode(), timeout=5)
        new.stop()
        self.srv = self.launch(args=["--quiet-log", "--state-file", state])
        self.upgrade(pid)

    def test_a_new_process_that_cannot_take_over_exits_non_zero(self):
        nowhere = os.path.join(self.dir, "nowhere.sock")
        new = self.launch(ready=False, args=["--take-over", nowhere])
        self.assertEqual(new.wait_exit(), 1)
        self.assertIn(b"mazeserver: could not take over from %s: connecting to %s: No such file or directory"
                      % (nowhere.encode(), nowhere.encode()), new.stderr())
        self.join(5)  # the old one never noticed


if __name__ == "__main__":
    harness.main()
