"""Players far away: the server in the test's namespace, 300 mazebots in a second one, joined by
build/linkem over a link to another region ("wan") and over the same with a poor last hop
("lossy"). Every player keeps its session, gets every frame and has its commands applied, and
the frames keep their rhythm within what the link explains."""

import json
import os
import re
import socket
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
import harness  # noqa: E402

PLAYERS = 300
PLAY_S = 20  # 100 ticks a player: 30,000 gaps, enough for a p99 that a 2 % loss shows in
TICK = 200  # ms
RTT_ACK = 40  # ms: Linux delays an ACK up to 40 ms (TCP_ATO_MIN), and its RTT samples include that
RTO_MIN = 200  # ms: Linux's floor under the retransmission timeout's variance term (TCP_RTO_MIN)
# The server's tick wanders by a few ms, and on a machine shared with compilers a process may wait
# a few more for a CPU: the typical frame gets this much beside what the link explains...
SLACK = 20  # ms
# ...and the worst of 30,000 this much, for a stall of the server, the bot or the kernel.
SLACK_MAX = 80  # ms

# profile, one-way delay and jitter in ms, loss per packet each way
PROFILES = [
    ("wan", 40, 10, 0.0),
    ("lossy", 40, 10, 0.02),
]


def bounds(delay, jitter, loss):
    """The inter-frame gaps a link explains: (p99, max) in ms.

    A frame leaves the server every TICK and crosses in delay +- jitter; linkem keeps a
    connection's packets in order, and no draw exceeds delay + jitter, so waiting behind the
    previous frame never makes one later than that. Two frames' crossings differ by at most
    2 * jitter: without loss every gap lies within TICK +- 2 * jitter.

    A lost segment is repaired by its first retransmission. It goes out when the retransmission
    timer fires (Linux: SRTT + max(4 * RTTVAR, RTO_MIN)) or, sooner, when the next frame's SACK
    shows the hole (RACK: the next frame comes a TICK later, its SACK a round trip after that).
    With a round trip of at most 2 * (delay + jitter) + RTT_ACK, either way the repair takes at
    most REPAIR = 2 * (delay + jitter) + RTT_ACK + RTO_MIN after the frame first left; the next
    frame is held behind it in the socket (TCP delivers in order) and read with it. So one loss
    puts at most TICK + 2 * jitter + REPAIR between two frames. At 2 % loss a frame in fifty is
    lost and its gap is the longest of its neighbours: the p99 is one of those.

    A retransmission may be lost in turn: the next frame's SACK again shows it within another
    REPAIR. Four in a row (odds 0.02^4 a frame, 1 in 200 runs of 30,000 frames) is where the max
    is drawn; five (1 in 10,000 runs) would pass it.
    """
    spread = TICK + 2 * jitter
    if not loss:
        return spread + SLACK, spread + SLACK_MAX
    repair = 2 * (delay + jitter) + RTT_ACK + RTO_MIN
    return spread + repair + SLACK, spread + 4 * repair + SLACK_MAX


def metrics():
    s = socket.create_connection((harness.V4, harness.PORT), timeout=5)
    s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
    data, _ = harness.recv_until_close(s, 5)
    s.close()
    body = data.partition(b"\r\n\r\n")[2].decode()
    return {k: float(v) for k, v in re.findall(r"^(mazeserver_\S+) (\S+)$", body, re.M)}


class Links(harness.ServerCase):
    autostart = False

    def play(self, profile):
        """One run of PLAYERS bots over `profile`: (mazebot's report, its stderr, linkem's counters)."""
        tools = os.path.dirname(harness.BINARY)
        far = harness.Netns()
        self.addCleanup(far.close)
        link = harness.Linkem(os.path.join(tools, "linkem"), far, ["--profile", profile])
        self.addCleanup(link.stop)
        # All bots share the far side's one address, and the server lets an address keep 64
        # connections waiting for their first request. At mazebot's 1,000 joins a second the
        # 600 connections open within a second; at 2 % loss about 12 requests wait for their
        # retransmission at once, far below that bound.
        bot = [os.path.join(tools, "mazebot"), "-n", str(PLAYERS), "--host", harness.LINK_A,
               "--duration", str(PLAY_S), "--json"]
        proc = subprocess.run(far.cmd(bot), stdin=subprocess.DEVNULL, capture_output=True, timeout=150)
        out, err = proc.stdout.decode(), proc.stderr.decode("utf-8", "replace")
        lines = out.splitlines()
        self.assertEqual(len(lines), 1, "stdout is not one line:\n%s\nstderr:\n%s" % (out, err[-3000:]))
        return json.loads(lines[0]), err, link.stop()

    def test_profiles(self):
        for profile, delay, jitter, loss in PROFILES:
            with self.subTest(profile):
                srv = self.srv = self.launch(args=["--quiet-log"])
                try:
                    self.check(srv, profile, delay, jitter, loss)
                    self.assertTrue(srv.alive(), "the server died during the run")
                finally:
                    srv.stop()  # the next profile's server takes the port
                    self.srv = None

    def check(self, srv, profile, delay, jitter, loss):
        r, err, st = self.play(profile)
        detail = "%s: report %r\nlink %r\nstderr:\n%s" % (profile, r, st, err[-2000:])

        # Every bot came up and kept its session to the end, without an error.
        self.assertEqual((r["players"], r["up"], r["connected"]), (PLAYERS, PLAYERS, PLAYERS), detail)
        self.assertEqual(r["errors"], {}, detail)
        # The link did what the profile says and nothing else: no packet dropped for want
        # of a buffer or refused by a device; loss only where the profile has it.
        for d in ("ab", "ba"):
            self.assertEqual((st[d]["over"], st[d]["werr"], st[d]["queue"]), (0, 0, 0), detail)
            self.assertEqual(st[d]["lost"] > 0, loss > 0, detail)

        # No session was dropped as a slow reader: retransmissions hold frames in the
        # server's socket for a while, never long enough to fill its queue.
        self.assertEqual(metrics()["mazeserver_slow_readers_dropped_total"], 0, detail)
        self.assertIsNone(srv.search("Dropping a slow reader"), detail)

        # Every frame owed arrived (mazebot's owedframes: one per tick from a bot's first
        # frame to a tick before the stop, each within half a tick of its time).
        if not loss:
            self.assertEqual(r["frames_paid"], r["frames_expected"], detail)
        else:
            # TCP delivers every frame, but the bot's count is taken at the stop: a frame
            # lost in a bot's last REPAIR + TICK / 2 (its last 3 ticks) is still being
            # repaired then and, with the one behind it, not counted, about
            # PLAYERS * 3 * loss * 2 = 36 frames in all; a bot whose first frame was
            # lost starts its count late and is owed one frame fewer than it gets,
            # about PLAYERS * loss = 6. Four times either is far outside chance.
            self.assertLessEqual(r["frames_expected"] - r["frames_paid"], 4 * PLAYERS * 3 * loss * 2, detail)
            self.assertLessEqual(r["frames_paid"] - r["frames_expected"], 4 * PLAYERS * loss, detail)
        self.assertGreaterEqual(r["frames_expected"], PLAYERS * (PLAY_S * 1000 // TICK - 1), detail)

        # Every command applied, none out of order: mazebot reports its command
        # bookkeeping under keys naming what went wrong. A mazebot without it has no
        # such keys, and then there is nothing to hold it to.
        faults = {k: v for k, v in r.items() if "missing" in k or "out_of_order" in k}
        for k, v in faults.items():
            self.assertEqual(v, 0, "%s\n%s" % (k, detail))

        # The rhythm: half the gaps a tick, and the tail within what the link explains.
        p99, most = bounds(delay, jitter, loss)
        self.assertLessEqual(abs(r["gap_p50_ms"] - TICK), 5, detail)
        self.assertLessEqual(r["gap_p99_ms"], p99, detail)
        self.assertLessEqual(r["gap_max_ms"], most, detail)
        if "read_gap_p99_ms" in r:  # the same gaps on the bot's clock at each read
            self.assertLessEqual(r["read_gap_p99_ms"], p99, detail)


if __name__ == "__main__":
    harness.main()
