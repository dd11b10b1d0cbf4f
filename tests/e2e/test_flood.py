"""One session that floods takes nothing from the others: while it sends commands as fast as its
socket takes them (reading nothing), or pings whose pongs it reads (so it is never dropped as a
slow reader), 200 players keep their frames' pace and their commands' latency, and a handover in
the middle of it goes through. The flooder itself is read its share a tick, no more and no less."""

import os
import re
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
import harness  # noqa: E402
from harness import OP_PING, OP_TEXT, Flooder, frame, whole  # noqa: E402
from test_mazebot import bot_path, report  # noqa: E402

PLAYERS = 200
FLOOD_S = 6.0
# A missed tick is 400 ms; the flood may cost a frame no more than a collection's bound.
GAP_MAX_MS = 300


class Flood(harness.ServerCase):
    autostart = False

    def setUp(self):
        super().setUp()
        self.dir = tempfile.mkdtemp(prefix="mazeflood-")
        self.addCleanup(os.system, "rm -rf '%s'" % self.dir)
        self.sock = os.path.join(self.dir, "handover.sock")
        self.srv = self.launch(args=["--quiet-log", "--handover-socket", self.sock])

    def test_a_flood_takes_nothing_from_the_others(self):
        cases = [
            ("commands, nothing read", frame(OP_TEXT, b"u") + frame(OP_TEXT, b"U"), None),
            # Pongs in flight that the sockets' buffers hold with room to spare, so they never pile
            # up in the server to a slow reader's bound.
            ("pings, their pongs read", frame(OP_PING, b"p" * 125), 128 * 1024),
        ]
        for name, unit, window in cases:
            with self.subTest(name):
                if self.srv is None or not self.srv.alive():
                    self.srv = self.launch(args=["--quiet-log", "--handover-socket", self.sock])
                self.flood(unit * (65536 // len(unit)), window)

    def flood(self, burst, window):
        ws = self.upgrade(self.join(9))
        ws.next_roomdata()
        # 2 commands a second each: about 40 for every tick of the flood to be heard in time.
        bots = subprocess.Popen(
            [bot_path(), "-n", str(PLAYERS), "--ramp", "400", "--duration", str(FLOOD_S + 2.5), "--cmd-rate", "2",
             "--src-ips", "8", "--json"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            time.sleep(1.5)  # every bot up and playing
            ws.sock.settimeout(1.0)
            flooder = Flooder(ws.sock, burst, FLOOD_S, window)
            flooder.rest = whole(bytes(ws.buf))  # the reader goes on from where the client stopped
            flooder.start()
            time.sleep(FLOOD_S / 2)
            self.hand_over(self.sock, ["--quiet-log"])
            flooder.join(FLOOD_S + 10)
            self.assertFalse(flooder.is_alive(), "the flooder never stopped")
            out, err = bots.communicate(timeout=60)
        finally:
            if bots.poll() is None:
                bots.kill()
                bots.wait()
        r = report(self, out.decode(), err.decode())
        handover = [m.group(0).decode() for srv in self.servers[-2:]
                    for m in re.finditer(rb"(Handed over|Took over|First tick after)[^\n]*", srv.log())]
        detail = "flooder sent %d bytes, got %d, error %r\nhandover %r\nreport %r\nstderr:\n%s" % (
            flooder.sent, flooder.got, flooder.error, handover, r, err.decode()[-3000:])
        self.assertIsNone(flooder.error, detail)
        # It was read at least half its share of the flood's ticks: slowed down, not shut out.
        share = 128 * 128  # bytes a tick
        self.assertGreater(flooder.sent, FLOOD_S * 5 * share / 2, "the flood was no flood: " + detail)
        self.assertEqual((bots.returncode, r["errors"]), (0, {}), detail)
        self.assertEqual((r["up"], r["connected"]), (PLAYERS, PLAYERS), detail)
        self.assertEqual((r["commands_missing"], r["frames_out_of_order"]), (0, 0), detail)
        self.assertGreater(r["commands_applied"], PLAYERS * 2 * FLOOD_S * 0.5, detail)
        self.assertLessEqual(r["gap_max_ms"], GAP_MAX_MS, detail)
        self.assertLessEqual(r["effect_max_ms"], GAP_MAX_MS, detail)
        # The flooder's own session goes on. A ping flood kept within its window has little left
        # in the socket, so a last command shows a few ticks later, after everything before it;
        # a command flood's megabytes in the sockets' buffers take a tick for every 16 KiB.
        ws.sock.settimeout(None)
        if not window:
            ws.next_roomdata()
            return
        ws.buf = bytearray(flooder.rest)
        ws.command("r")
        ws.wait_roomdata(lambda rd: rd.vx == 300, timeout=10)


if __name__ == "__main__":
    harness.main()
