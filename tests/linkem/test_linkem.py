"""build/linkem on the wire: timestamped UDP datagrams cross it both ways between the test's own
namespace (side a) and a second one (side b), and what arrives, and when, must be what the link
was told to do. CTest starts this inside a private namespace with linkem's path as argv[1]."""

import os
import select
import signal
import socket
import struct
import sys
import time
import unittest

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402

LINKEM = None  # set from argv[1]
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)  # Linux's numbers, where Python lacks the names
SO_RCVBUFFORCE = getattr(socket, "SO_RCVBUFFORCE", 33)
IP_FREEBIND = getattr(socket, "IP_FREEBIND", 15)
HEAD = struct.Struct("!IQ")  # sequence number, send time (CLOCK_REALTIME ns, the kernel stamps' clock)
IP_UDP = 28  # IPv4 and UDP heads: a datagram of n bytes is an IP packet of n + 28

# A datagram's measured delay is the link's plus the sender's way into the kernel and two wake-ups
# of the emulator (to read it, and to send it when due); an idle machine adds tens of microseconds.
# A machine busy with compilers, on a kernel that does not preempt its own work, may hold a
# wake-up for milliseconds even at real-time priority: at a load of 6 on two cores the emulator
# wrote one packet in a hundred 4.5 ms after its time, the worst 12 ms after, and a CI run once saw
# one datagram in 300 held 45 ms. A single datagram's delay says more about the machine than the
# link, so lateness is judged by its share: one datagram in twenty may come more than LATE_MS late,
# and the mean may be MEAN_SLACK_MS late. A stall makes a packet late, never early, so the lower
# bounds stay exact.
LATE_MS = 5.0
LATE_SHARE = 0.05
STALLED_SHARE = 0.25
MEAN_SLACK_MS = 1.0
# Statistical bounds are this many standard deviations wide: a false failure once in ~150,000 runs.
SIGMAS = 4.5


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(p * len(xs)))]


def late(ms, bound):
    """The share of delays in `ms` more than LATE_MS past `bound`."""
    return sum(1 for x in ms if x > bound + LATE_MS) / len(ms)


class Wire(unittest.TestCase):
    def setUp(self):
        self.far = harness.Netns()
        self.addCleanup(self.far.close)
        near = [self.endpoint(socket.socket(socket.AF_INET, socket.SOCK_DGRAM), harness.LINK_A) for _ in "12"]
        far = [self.endpoint(self.far.socket(), harness.LINK_B) for _ in "12"]
        # Flow name -> (sending socket, receiving socket): one flow, or a second, each way.
        self.paths = {"ab": (near[0], far[0]), "ba": (far[0], near[0]), "ab2": (near[1], far[1]), "ba2": (far[1], near[1])}

    def endpoint(self, s, addr):
        self.addCleanup(s.close)
        s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        s.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 16 << 20)  # a whole burst waits here
        s.setblocking(False)
        s.setsockopt(socket.IPPROTO_IP, IP_FREEBIND, 1)  # each case's link brings the address anew
        s.bind((addr, 0))
        return s

    def link(self, args):
        em = harness.Linkem(LINKEM, self.far, args)
        self.addCleanup(em.stop)  # a second stop() is harmless
        return em

    def settled(self, em, label=""):
        """Stops the link; every packet it read is accounted for once: out, or dropped for a reason."""
        st = em.stop()
        for d in ("ab", "ba"):
            s = st[d]
            self.assertEqual((s["over"], s["werr"]), (0, 0), "%s %s %r" % (label, d, s))
            self.assertEqual(s["in"], s["out"] + s["lost"] + s["queue"] + s["cut"], "%s %s %r" % (label, d, s))
        return st

    def exchange(self, dirs, n, gap, size=64, burst=1, quiet=0.3, first=0):
        """Sends n datagrams of `size` bytes on each flow in `dirs`, `burst` of them every `gap`
        seconds, numbered from `first`, and collects what arrives until nothing has for `quiet`
        seconds. Returns, per flow, (sequence number, delay in ms, arrival ns, send ns) in
        arrival order."""
        got = {d: [] for d in dirs}
        rx = {self.paths[d][1]: d for d in dirs}
        pad = b"\0" * (size - HEAD.size)
        t0 = time.monotonic()
        sent = 0
        last = time.monotonic()
        while True:
            now = time.monotonic()
            while sent < n and now >= t0 + (sent // burst) * gap:
                for d in dirs:
                    tx, peer = self.paths[d]
                    tx.sendto(HEAD.pack(first + sent, time.clock_gettime_ns(time.CLOCK_REALTIME)) + pad,
                              peer.getsockname())
                sent += 1
            if sent == n and time.monotonic() - last > quiet:
                return got
            wait = t0 + (sent // burst) * gap - time.monotonic() if sent < n else quiet / 4
            r, _, _ = select.select(list(rx), [], [], max(0.0, wait))
            for s in r:
                while True:
                    try:
                        data, anc, _, _ = s.recvmsg(2048, socket.CMSG_SPACE(16))
                    except BlockingIOError:
                        break
                    stamp = [struct.unpack("qq", c[2][:16]) for c in anc if c[1] == SO_TIMESTAMPNS][0]
                    ns = stamp[0] * 1_000_000_000 + stamp[1]
                    seq, t = HEAD.unpack_from(data)
                    got[rx[s]].append((seq, (ns - t) / 1e6, ns, t))
                    last = time.monotonic()

    def test_delay_and_jitter(self):
        # Datagrams farther apart than the jitter's whole range never wait behind one another, so
        # each delay is the link's own draw: uniform over [delay - jitter, delay + jitter].
        cases = [
            ("the wan profile", ["--profile", "wan"], {"ab": (40, 10), "ba": (40, 10)}),
            ("a different link each way", ["--delay", "15,30", "--jitter", "5,0"], {"ab": (15, 5), "ba": (30, 0)}),
        ]
        n = 300
        for name, args, want in cases:
            with self.subTest(name):
                em = self.link(args)
                gap = (2 * max(j for _, j in want.values()) + 1) / 1000
                got = self.exchange(["ab", "ba"], n, gap)
                self.settled(em, name)
                for d, (delay, jitter) in want.items():
                    ms = [x[1] for x in got[d]]
                    detail = "%s: min %.2f p50 %.2f p99 %.2f max %.2f ms" % (
                        d, min(ms), pct(ms, 0.5), pct(ms, 0.99), max(ms))
                    self.assertEqual(len(ms), n, detail)
                    self.assertGreaterEqual(min(ms), delay - jitter, detail)  # never early
                    self.assertLessEqual(late(ms, delay + jitter), LATE_SHARE, detail)
                    # The mean of n uniform draws is within SIGMAS of its deviation, jitter/sqrt(3n).
                    mean = sum(ms) / n
                    sd = jitter / (3 * n) ** 0.5
                    self.assertGreater(mean, delay - SIGMAS * sd, "mean %.2f ms; %s" % (mean, detail))
                    self.assertLess(mean, delay + SIGMAS * sd + MEAN_SLACK_MS, "mean %.2f ms; %s" % (mean, detail))
                    if jitter:
                        # The draws fill the range: none in its lowest or highest tenth has
                        # odds 0.9^300 of 2e-14; half of them lie below the middle, or below it
                        # plus the mean's slack, since a stalled wake-up moves a packet later.
                        self.assertLess(min(ms), delay - 0.8 * jitter, detail)
                        self.assertGreater(pct(ms, 0.99), delay + 0.8 * jitter, detail)
                        tol = SIGMAS * (0.25 / n) ** 0.5
                        self.assertLess(sum(1 for x in ms if x < delay) / n, 0.5 + tol, detail)
                        self.assertGreater(sum(1 for x in ms if x < delay + MEAN_SLACK_MS) / n, 0.5 - tol, detail)

    def test_order(self):
        # Two flows each way, 1,000 datagrams each, a datagram every 0.5 ms on each, against a
        # jitter of +-10 ms: each would overtake dozens.
        cases = [
            # within a flow, across the two
            ("kept within each flow, by default", [], True, False),
            ("kept for the whole link with --order link", ["--order", "link"], True, True),
            ("given up with --order none, as netem does", ["--order", "none"], False, False),
        ]
        delay, jitter, n = 20, 10, 1000
        for name, extra, within, across in cases:
            with self.subTest(name):
                em = self.link(["--delay", str(delay), "--jitter", str(jitter)] + extra)
                got = self.exchange(["ab", "ab2", "ba", "ba2"], n, 0.0005)
                self.settled(em, name)
                for d in ("ab", "ba"):
                    flows = [got[d], got[d + "2"]]
                    for f in flows:
                        self.assertEqual(sorted(x[0] for x in f), list(range(n)), d)
                    inside = sum(1 for f in flows for x, y in zip(f, f[1:]) if y[0] < x[0])
                    # Both flows as they arrived, each datagram marked with its flow.
                    merged = sorted([(x[2], x[3], k) for k, f in enumerate(flows) for x in f])
                    between = sum(1 for x, y in zip(merged, merged[1:]) if y[1] < x[1] and y[2] != x[2])
                    ms = [x[1] for f in flows for x in f]
                    detail = "%s: %d overtaken within a flow, %d across; delays min %.2f p99 %.2f max %.2f ms" % (
                        d, inside, between, min(ms), pct(ms, 0.99), max(ms))
                    self.assertEqual(inside == 0, within, detail)
                    self.assertEqual(between == 0, across, detail)
                    # Waiting behind an earlier datagram never takes one past its own latest time.
                    # A stall of the machine holds up every datagram due in it, a good share of a
                    # stream this dense, so the share allowed is wider here; a queue that pushed
                    # each datagram behind the last one's due time would make nearly all late.
                    self.assertGreaterEqual(min(ms), delay - jitter, detail)
                    self.assertLessEqual(late(ms, delay + jitter), STALLED_SHARE, detail)

    def test_loss(self):
        cases = [
            ("the lossy profile", ["--profile", "lossy"], {"ab": 0.02, "ba": 0.02}),
            ("5 % one way only", ["--loss", "5,0"], {"ab": 0.05, "ba": 0.0}),
        ]
        n = 4000
        for name, args, want in cases:
            with self.subTest(name):
                em = self.link(args)
                got = self.exchange(["ab", "ba"], n, 0.005, burst=40)
                st = self.settled(em, name)
                for d, p in want.items():
                    lost = n - len(got[d])
                    # Binomial: n * p lost on average, give or take sqrt(n p (1 - p)).
                    tol = SIGMAS * (n * p * (1 - p)) ** 0.5
                    detail = "%s: %d of %d lost, %.0f +- %.0f expected" % (d, lost, n, n * p, tol)
                    self.assertLessEqual(abs(lost - n * p), tol, detail)
                    # The link lost them, no queue on the way; and each datagram only once.
                    self.assertEqual((st[d]["in"], st[d]["lost"]), (n, lost), detail)
                    self.assertEqual(len({x[0] for x in got[d]}), len(got[d]), detail)

    def test_rate(self):
        size = 1000 - IP_UDP  # IP packets of 1,000 bytes
        cases = [
            # rate, limit, datagrams in one burst, datagrams that must arrive
            ("serialised at the rate", 100000, 1000, 150, 150),
            # The sender's burst takes a few ms, far less than one 50 ms serialisation: the 20
            # the queue holds arrive, and one more if a packet finished during the burst.
            ("dropped at the tail when the queue is full", 20000, 20, 100, 20),
        ]
        for name, rate, limit, n, arrive in cases:
            with self.subTest(name):
                em = self.link(["--rate", str(rate), "--limit", str(limit)])
                got = self.exchange(["ab"], n, 0, size=size, burst=n, quiet=0.5)["ab"]
                st = self.settled(em, name)["ab"]
                self.assertIn(len(got), (arrive, arrive + 1), name)
                self.assertEqual(st["queue"], n - len(got), name)
                arrivals = [x[2] for x in got]
                took = (arrivals[-1] - arrivals[0]) / 1e9
                measured = (len(got) - 1) * 1000 / took
                self.assertLess(abs(measured / rate - 1), 0.03, "%s: %.0f bytes/s" % (name, measured))
                # The first packet is late by its own serialisation, the last by everyone's.
                first = got[0][1]
                self.assertGreaterEqual(first, 1000 / rate * 1000, name)

    def test_blackhole(self):
        # The link holds each datagram 200 ms, so those on their way when the cut comes are still
        # held by it: they must vanish too.
        def by_signal(em, which, cut):
            em.proc.send_signal(signal.SIGUSR1 if cut else signal.SIGUSR2)
            end = harness.deadline(2)
            while em.stats()["ab"]["blackholed"] != cut:
                self.assertGreater(harness.left(end), 0, "the signal was not acted on")
                time.sleep(0.01)

        def by_control(em, which, cut):
            (em.cut if cut else em.restore)(which)

        cases = [
            ("both ways, by SIGUSR1 and SIGUSR2", by_signal, "both", {"ab", "ba"}),
            ("a to b, by the control socket", by_control, "ab", {"ab"}),
            ("b to a, by the control socket", by_control, "ba", {"ba"}),
        ]
        n = 30
        for name, how, which, cut in cases:
            with self.subTest(name):
                em = self.link(["--delay", "200"])
                before = self.exchange(["ab", "ba"], n, 0.002, quiet=0.4)
                for d in ("ab", "ba"):
                    tx, rx = self.paths[d]
                    tx.sendto(HEAD.pack(10**6, 0), rx.getsockname())
                how(em, which, True)  # the datagrams just sent are halfway
                during = self.exchange(["ab", "ba"], n, 0.002, quiet=0.4, first=n)
                how(em, which, False)
                after = self.exchange(["ab", "ba"], n, 0.002, quiet=0.4, first=2 * n)
                st = self.settled(em, name)
                for d in ("ab", "ba"):
                    detail = "%s %s: %r" % (name, d, st[d])
                    self.assertEqual(len(before[d]), n, detail)
                    self.assertEqual(len(after[d]), n, detail)  # restored, it carries again
                    if d in cut:
                        self.assertEqual(during[d], [], detail)
                        self.assertEqual(st[d]["cut"], n + 1, detail)  # the halfway one included
                    else:
                        self.assertEqual(len(during[d]), n + 1, detail)
                        self.assertEqual(st[d]["cut"], 0, detail)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print("usage: %s <path-to-linkem> [unittest args]" % sys.argv[0], file=sys.stderr)
        sys.exit(2)
    LINKEM = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
