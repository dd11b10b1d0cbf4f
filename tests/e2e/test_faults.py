"""Faults outside any one client's control: too few descriptors, a peer that stops reading."""

import shutil
import signal
import socket
import sys
import threading
import time

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
import harness  # noqa: E402
from harness import OP_PING, V4, PORT, frame


class Watcher(threading.Thread):
    """Reads one player's roomdata until told to stop, keeping the arrival times."""

    def __init__(self, ws):
        super().__init__(daemon=True)
        self.ws = ws
        self.stop = threading.Event()
        self.frames = []
        self.error = None

    def run(self):
        try:
            while not self.stop.is_set():
                self.frames.append(self.ws.next_roomdata(timeout=2.0))
        except Exception as e:  # reported by the test thread
            self.error = e

    def finish(self, test):
        self.stop.set()
        self.join(5)
        test.assertFalse(self.is_alive(), "watcher thread did not stop")
        if self.error is not None:
            raise AssertionError("the watched player's stream broke: %r" % self.error)
        times = [rd.t for rd in self.frames]
        return [b - a for a, b in zip(times, times[1:])]


class Descriptors(harness.ServerCase):
    nofile = 64

    @harness.one_process("descriptors are each worker's own")
    def test_out_of_descriptors(self):
        srv = self.srv
        pid = self.join(258)
        ws = self.upgrade(pid)
        ws.next_roomdata()
        watcher = Watcher(ws)
        watcher.start()

        mark = srv.mark()
        extra = []
        try:
            # More than the server may hold; the rest wait in the listen backlog.
            for _ in range(100):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                extra.append(s)
                s.settimeout(3)
                s.connect((V4, PORT))
            srv.wait_log("Out of descriptors", start=mark)
            time.sleep(1.5)
            self.assertTrue(srv.alive(), "server died out of descriptors")
        finally:
            for s in extra:
                s.close()
        gaps = watcher.finish(self)
        self.assertGreaterEqual(len(gaps), 5, "frames while out of descriptors")
        self.assertLess(max(gaps), 0.5, "gaps of the bound player's frames: %r" % gaps)

        # Once the crowd has gone, joins are served again and the player still plays.
        self.assertEqual(self.join(259) & 0xFFFF, 259)
        ws.command("r")
        ws.wait_roomdata(lambda rd: rd.vx == 300)


class StopWhilePaused(harness.ServerCase):
    autostart = False

    @harness.one_process("descriptors are each worker's own")
    def test_a_stop_while_the_listener_pauses_for_descriptors(self):
        # ASan cannot see libevent's own reads of freed memory, and UBSan's vptr check needs a
        # free descriptor for its probe, which this case leaves none of: valgrind on the plain
        # build sees both.
        if harness.sanitized():
            self.skipTest("needs a free descriptor under the sanitizers; valgrind runs it on the plain build")
        valgrind = ["valgrind", "-q", "--error-exitcode=99"] if shutil.which("valgrind") else []
        srv = self.launch(nofile=64, ready=False, wrap=valgrind)
        srv.wait_ready(timeout=30)
        # Sessions until accept runs out of descriptors with no connection waiting, so the
        # listener pauses. The join that found no room waits in the backlog (or is reset:
        # valgrind closes a descriptor past its own share of the limit at once).
        sessions = []
        while True:
            s = self.connect(timeout=3)
            s.sendall(harness.join_request(len(sessions) + 1))
            try:
                data, _ = harness.recv_until_close(s, timeout=2)
            except AssertionError:
                break
            if not data:
                break
            pid = self.check_join_reply(data, len(sessions) + 1)
            sessions.append(self.upgrade(pid))
            self.assertLess(len(sessions), 64, "accept never ran out of descriptors")
        srv.wait_log("pausing the listener", timeout=5)
        for _ in range(5):
            self.connect()
        # The sessions leave their close frames unanswered, so the stop's grace second runs out
        # while the pause's timer is due.
        srv.proc.send_signal(signal.SIGTERM)
        self.assertEqual(srv.wait_exit(timeout=30), 0, "status of a graceful stop (99: valgrind saw an error)")
        self.assertNotIn(b"Invalid read", srv.stderr())


class SlowReader(harness.ServerCase):
    def test_slow_reader_dropped(self):
        srv = self.srv
        neighbour = self.upgrade(self.join(1))
        neighbour.next_roomdata()

        # A client that asks for pongs and never reads them.
        pid = self.join(2)
        s = self.connect(rcvbuf=4096)
        self.upgrade(pid, sock=s)

        watcher = Watcher(neighbour)
        watcher.start()
        mark = srv.mark()
        burst = b"".join(frame(OP_PING, bytes([i]) * 125) for i in range(64))
        sent, dropped = 0, None
        end = harness.deadline(20)
        try:
            while harness.left(end) > 0 and sent < 64 * 1024 * 1024:
                s.settimeout(max(harness.left(end), 0.001))
                try:
                    s.sendall(burst)
                except (BrokenPipeError, ConnectionResetError):
                    break
                except socket.timeout:
                    break
                sent += len(burst)
                dropped = srv.search("Dropping a slow reader", start=mark)
                if dropped:
                    break
            srv.wait_log("Dropping a slow reader", start=mark, timeout=3)
            # The dropped connection ends: what was queued in the kernel drains, then it closes.
            harness.recv_until_close(s, timeout=5)
            time.sleep(1.0)  # the neighbour's stream after the drop
        finally:
            gaps = watcher.finish(self)
        self.assertGreaterEqual(len(gaps), 4, "neighbour frames during the flood")
        self.assertLess(max(gaps), 0.45, "gaps of the neighbour's frames: %r" % gaps)
        self.assertTrue(all((rd.hi, rd.lo) == (0, 1) for rd in watcher.frames))
        # The neighbour still steers.
        neighbour.command("u")
        neighbour.wait_roomdata(lambda rd: rd.vy == 300)


if __name__ == "__main__":
    harness.main()
