"""Players far away: the server in the test's namespace, 300 mazebots in a second one, joined by
build/linkem over a link to another region ("wan") and over the same with a poor last hop
("lossy"). Every player keeps its session, gets every frame and has its commands applied, and
the frames keep their rhythm within what the link explains. Beside them a few bots play on the
server's own loopback: their gaps show the server's and the machine's share, so the far bots'
gaps are held to that plus the link's."""

import json
import os
import socket
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
import harness  # noqa: E402

PLAYERS = 300
PLAY_S = 20  # 100 ticks a player: 30,000 gaps, enough for a p99 that a 2 % loss shows in
# Joins a second. All bots share the far side's one address, and the server lets an address keep
# 64 connections waiting for their first request: at mazebot's default of 1,000 joins (2,000
# connections) a second, a server that stalls for 35 ms (the sanitizer build on a busy machine)
# finds more than 64 accepted at once and turns the rest away. At 100 a second a stall would have
# to last 300 ms; a request lost at 2 % and waiting up to 3 s for its retransmission keeps about
# 12 waiting.
RAMP = 100
# Bots on the loopback beside them, for the whole of their play: 5,000 gaps, enough for a p99.
NEAR = 50
NEAR_S = PLAY_S + PLAYERS / RAMP
TICK = 200  # ms
RTT_ACK = 40  # ms: Linux delays an ACK up to 40 ms (TCP_ATO_MIN), and its RTT samples include that
RTO_MIN = 200  # ms: Linux's floor under the retransmission timeout's variance term (TCP_RTO_MIN)
# The emulator's own lateness (a wake-up that waits for a CPU: 4.5 ms for one packet in a hundred
# at a load of 6 on two cores) and the far bots' places in the tick, which differ from the near
# ones': the p99 gets this much beside the near bots' and the link's share...
SLACK = 15  # ms
# ...and the worst gap this much (the emulator's worst wake-ups there were 12 to 20 ms late).
SLACK_MAX = 50  # ms

# profile, one-way delay and jitter in ms, loss per packet each way
PROFILES = [
    ("wan", 40, 10, 0.0),
    ("lossy", 40, 10, 0.02),
]


def link_share(delay, jitter, loss):
    """What a link adds to the gaps between a player's frames: (to the p99, to the max) in ms.

    A frame leaves the server once a tick, with the gaps the near bots see, and crosses in
    delay +- jitter. linkem keeps a connection's packets in order, and no draw exceeds
    delay + jitter, so waiting behind the previous frame never makes one later than that. Two
    frames' crossings differ by at most 2 * jitter: without loss each gap exceeds the server's by
    at most that, and so do the p99 and the max.

    A lost segment is repaired by a retransmission, which leaves at the latest when the
    retransmission timer fires: Linux's RTO is SRTT + max(4 * RTTVAR, RTO_MIN). Round trips here
    lie between 2 * (delay - jitter) and 2 * (delay + jitter) + RTT_ACK; SRTT cannot exceed the
    longest and RTTVAR, a smoothed deviation from SRTT, cannot exceed the spread between the two,
    so the RTO stays under RTO_MAX below (ss shows 280 to 310 ms over "lossy"; a delayed ACK's
    spike pushes the variance term past RTO_MIN for a while). The retransmission crosses like any
    packet, and the next frame waits behind it in the socket (TCP delivers in order) and is read
    with it: one loss adds at most RTO_MAX to a gap. At 2 % loss a frame in fifty is lost and its
    gap is the longest of its neighbours: the p99 is one of those.

    A retransmission may be lost in turn and the next one wait as long again: the next frame's
    SACK shows the hole sooner than a doubled timer would. Four in a row (odds 0.02^4 a frame, 1
    in 200 runs of 30,000 frames) is where the max is drawn; five (1 in 10,000 runs) would pass it.
    """
    if not loss:
        return 2 * jitter, 2 * jitter
    rtt_min, rtt_max = 2 * (delay - jitter), 2 * (delay + jitter) + RTT_ACK
    rto_max = rtt_max + max(4 * (rtt_max - rtt_min), RTO_MIN)
    return 2 * jitter + rto_max, 2 * jitter + 4 * rto_max


def metrics():
    s = socket.create_connection((harness.V4, harness.PORT), timeout=5)
    s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
    data, _ = harness.recv_until_close(s, 5)
    s.close()
    body = data.partition(b"\r\n\r\n")[2].decode()
    return harness.parse_metrics(body)


def report(proc, what):
    """The one JSON object a mazebot printed with --json."""
    out, err = proc.communicate(timeout=PLAY_S + 120)
    out, err = out.decode(), err.decode("utf-8", "replace")
    lines = out.splitlines()
    if len(lines) != 1:
        raise AssertionError("%s: stdout is not one line:\n%s\nstderr:\n%s" % (what, out, err[-3000:]))
    return json.loads(lines[0]), err


class Links(harness.ServerCase):
    autostart = False

    def play(self, profile):
        """PLAYERS bots over `profile` and NEAR on the loopback at the same time: (the far bots'
        report, the near ones', the far ones' stderr, linkem's counters)."""
        tools = os.path.dirname(harness.BINARY)
        far = harness.Netns()
        self.addCleanup(far.close)
        link = harness.Linkem(os.path.join(tools, "linkem"), far, ["--profile", profile])
        self.addCleanup(link.stop)
        bot = os.path.join(tools, "mazebot")
        pipes = dict(stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        near = subprocess.Popen([bot, "-n", str(NEAR), "--duration", str(NEAR_S), "--json"], **pipes)
        self.addCleanup(near.kill)
        fars = subprocess.Popen(far.cmd([bot, "-n", str(PLAYERS), "--ramp", str(RAMP), "--host", harness.LINK_A,
                                         "--duration", str(PLAY_S), "--json"]), **pipes)
        self.addCleanup(fars.kill)
        r, err = report(fars, "far")
        n, nerr = report(near, "near")
        self.assertEqual((n["up"], n["connected"], n["errors"]), (NEAR, NEAR, {}), "near: %r\n%s" % (n, nerr[-2000:]))
        return r, n, err, link.stop()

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
        r, n, err, st = self.play(profile)
        detail = "%s: report %r\nnear %r\nlink %r\nstderr:\n%s" % (profile, r, n, st, err[-2000:])

        # Every bot came up and kept its session to the end, without an error.
        self.assertEqual((r["players"], r["up"], r["connected"]), (PLAYERS, PLAYERS, PLAYERS), detail)
        self.assertEqual(r["errors"], {}, detail)
        # The link did what the profile says and nothing else: no packet dropped for want of a
        # buffer or refused by a device; loss only where the profile has it.
        for d in ("ab", "ba"):
            self.assertEqual((st[d]["over"], st[d]["werr"], st[d]["queue"]), (0, 0, 0), detail)
            self.assertEqual(st[d]["lost"] > 0, loss > 0, detail)

        # No session was dropped as a slow reader: retransmissions hold frames in the server's
        # socket for a while, never long enough to fill its queue.
        self.assertEqual(metrics()["mazeserver_slow_readers_dropped_total"], 0, detail)
        self.assertIsNone(srv.search("Dropping a slow reader"), detail)

        # Every frame owed arrived (mazebot's owedframes: one per tick from a bot's first frame
        # to a tick before the stop, each within half a tick of its time). A server too busy to
        # keep that time (the sanitizer build on a loaded machine) falls short for the near bots
        # too, and may as much for each far one.
        short = -(-max(0, n["frames_expected"] - n["frames_paid"]) * PLAYERS // NEAR)
        if loss:
            # TCP delivers every frame, but the bot's count is taken at the stop: a frame lost in
            # a bot's last RTO_MAX + TICK / 2 (its last 3 ticks) is still being repaired then and,
            # with the one behind it, not counted: about PLAYERS * 3 * loss * 2 = 36 frames in
            # all. Four times that is far outside chance.
            short += int(4 * PLAYERS * 3 * loss * 2)
        self.assertLessEqual(r["frames_expected"] - r["frames_paid"], short, detail)
        # At most one a bot over: a bot's count starts at its first frame, and a first frame
        # that came late (held behind a lost segment, or sent late by a busy server) leaves it
        # owed one fewer than it gets.
        self.assertLessEqual(r["frames_paid"] - r["frames_expected"], PLAYERS, detail)
        self.assertGreaterEqual(r["frames_expected"], PLAYERS * (PLAY_S * 1000 // TICK - 1), detail)

        # Every command applied, none out of order: mazebot reports its command bookkeeping under
        # keys naming what went wrong. A mazebot without it has no such keys, and then there is
        # nothing to hold it to.
        faults = {k: v for k, v in r.items() if "missing" in k or "out_of_order" in k}
        for k, v in faults.items():
            self.assertEqual(v, 0, "%s\n%s" % (k, detail))

        # The rhythm: half the gaps a tick; the tail the near bots' and the link's share.
        add99, addmax = link_share(delay, jitter, loss)
        self.assertLessEqual(abs(r["gap_p50_ms"] - TICK), 5, detail)
        self.assertLessEqual(r["gap_p99_ms"], n["gap_p99_ms"] + add99 + SLACK, detail)
        self.assertLessEqual(r["gap_max_ms"], n["gap_max_ms"] + addmax + SLACK_MAX, detail)
        if "read_gap_p99_ms" in r:  # the same gaps on each bot's clock at its reads
            self.assertLessEqual(r["read_gap_p99_ms"], n["read_gap_p99_ms"] + add99 + SLACK, detail)


if __name__ == "__main__":
    harness.main()
