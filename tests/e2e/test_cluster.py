"""The deployment on this machine: deploy/cluster 3 (HAProxy in front of three instances), 600 bots
through the plain port and 300 through TLS at once, every frame checked; each instance serves its
share; then one instance is killed and only its own players notice."""

import json
import os
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
import harness  # noqa: E402
from harness import recv_until_close

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
LOCAL = b"\r\n\r\n\x00\r\nQUIT\n\x20\x00\x00\x00"  # what HAProxy's health checks send first
INSTANCES = [50201, 50202, 50203]


def metric(port, name):
    """A gauge or counter of one instance, asked directly with the proxy's LOCAL header."""
    s = socket.create_connection((harness.V4, port), timeout=3)
    s.sendall(LOCAL + b"GET /metrics HTTP/1.1\r\n\r\n")
    data, _ = recv_until_close(s)
    s.close()
    return int(re.search(rb"(?m)^%s (\d+)$" % name.encode(), data).group(1))


def bot(args):
    path = os.path.join(os.path.dirname(harness.BINARY), "mazebot")
    p = subprocess.run([path, "--json"] + args, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    return p.returncode, json.loads(p.stdout.decode().splitlines()[0]), p.stderr.decode("utf-8", "replace")


class Cluster(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="mazecluster-e2e-")
        self.proc = subprocess.Popen(
            [os.path.join(ROOT, "deploy", "cluster"), "3", "--dir", self.dir, "--bin", harness.BINARY],
            stdin=subprocess.DEVNULL, stdout=open(os.path.join(self.dir, "cluster.out"), "wb"),
            stderr=subprocess.STDOUT)
        end = harness.deadline(20)
        while True:
            try:
                # Up when every instance answers and HAProxy has seen them healthy (a join works).
                for port in INSTANCES:
                    metric(port, "mazeserver_players")
                self.join(1)
                break
            except (OSError, AttributeError, AssertionError):
                if harness.left(end) <= 0 or self.proc.poll() is not None:
                    self.dump()
                    raise AssertionError("the cluster did not come up")
                time.sleep(0.2)

    def tearDown(self):
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(10), 0)

    def dump(self):
        for name in sorted(os.listdir(self.dir)):
            if name.endswith((".log", ".out")):
                with open(os.path.join(self.dir, name), "rb") as f:
                    print("----- %s (end) -----\n%s" % (name, harness.printable(f.read()[-2000:])), file=sys.stderr)

    def join(self, n):
        s = socket.create_connection((harness.V4, 50200), timeout=3)
        self.addCleanup(s.close)
        s.sendall(harness.join_request(n))
        data, how = recv_until_close(s)
        s.close()
        m = re.search(rb"Hello, (\d+)$", data)
        assert m, data
        return int(m.group(1))

    def upgrade(self, pid):
        """A session through the proxy; None when the instance refused it (HAProxy then says 502)."""
        s = socket.create_connection((harness.V4, 50200), timeout=3)
        self.addCleanup(s.close)
        key = harness.new_key()
        s.sendall(harness.upgrade_request(pid, key))
        ws = harness.Ws(s)
        try:
            head = ws.read_head()
        except EOFError:
            return None
        if not head.startswith(b"HTTP/1.1 101 "):
            s.close()
            return None
        return ws

    def test_nine_hundred_players_then_one_instance_dies(self):
        results = {}

        def run(name, args):
            results[name] = bot(args)

        # 600 plain and 300 TLS at once; the join numbers of both are 0..N-1, spread over the ring.
        common = ["--duration", "6", "--ramp", "300", "--src-ips", "32"]
        threads = [threading.Thread(target=run, args=("plain", ["-n", "600", "--port", "50200"] + common)),
                   threading.Thread(target=run, args=("tls", ["-n", "300", "--port", "50443", "--tls", "--insecure"]
                                                      + common))]
        for t in threads:
            t.start()
        # Once all are up, each instance holds its share of the bound players.
        end = harness.deadline(30)
        while True:
            shares = [metric(p, "mazeserver_sessions") for p in INSTANCES]
            if sum(shares) == 900 or harness.left(end) <= 0:
                break
            time.sleep(0.2)
        for t in threads:
            t.join()
        for name, (rc, r, err) in results.items():
            detail = "%s: %r\n%s" % (name, r, err[-2000:])
            self.assertEqual(rc, 0, detail)
            self.assertEqual(r["errors"], {}, detail)
            self.assertEqual(r["up"], r["players"], detail)
            # No frame lost: the kernel stamps each plain frame's arrival, and a missing one
            # would leave a gap of two ticks. Over TLS the bot can only stamp a frame when it has
            # decrypted it, so a busy bot (the sanitizer build's) stretches gaps by itself: there
            # the bound only catches an outage.
            self.assertLess(r["gap_max_ms"], 400 if name == "plain" else 1000, detail)
            # The bot owes one frame per 200 ms from its first; ticks that catch up on a late one
            # come a little closer, and a TLS bot starts its count late, so a few more may arrive.
            self.assertLessEqual(r["frames_paid"], (1.02 if name == "plain" else 1.1) * r["frames_expected"], detail)
            # A TLS bot stamps a frame only once it has decrypted it: one a bot may land past the
            # last tick the bot is owed.
            self.assertGreaterEqual(r["frames_paid"], r["frames_expected"] - r["players"], detail)
        self.assertEqual(sum(shares), 900, shares)
        for share in shares:
            self.assertGreater(share, 900 / 3 * 0.7, shares)  # even within 30 % per instance
        joins = [metric(p, "mazeserver_joins_total") for p in INSTANCES]
        self.assertEqual(sum(joins), 901, joins)

        # Thirty players through the proxy; then one instance is killed without warning.
        players = {}
        for n in range(100, 130):
            pid = self.join(n)
            players[n] = (pid, self.upgrade(pid))
            self.assertIsNotNone(players[n][1])
        with open(os.path.join(self.dir, "instances.pid")) as f:
            victim = int(f.read().split()[1])
        for n, (pid, ws) in players.items():
            ws.next_roomdata(timeout=2)
        os.kill(victim, signal.SIGKILL)
        t0 = time.monotonic()
        last = {n: t0 for n in players}
        gap = {n: 0.0 for n in players}
        dead = set()
        while time.monotonic() - t0 < 3.0:
            socks = {ws.sock: n for n, (pid, ws) in players.items() if n not in dead}
            ready, _, _ = select.select(list(socks), [], [], 0.05)
            for s in ready:
                n = socks[s]
                try:
                    players[n][1].next_roomdata(timeout=0.5)
                except (EOFError, ConnectionResetError):
                    dead.add(n)
                    continue
                now = time.monotonic()
                gap[n] = max(gap[n], now - last[n])
                last[n] = now
        survivors = [n for n in players if n not in dead]
        self.assertTrue(dead, "no player was on the killed instance")
        self.assertTrue(survivors, "every player was on the killed instance")
        for n in survivors:  # a frame every 200 ms throughout: none lost
            self.assertLess(gap[n], 0.45, (n, gap))
            self.assertLess(time.monotonic() - last[n], 0.45, n)
        # The dead instance's players: refused at upgrade (no instance knows them now), and a
        # rejoin through the proxy gives a new id that plays.
        for n in dead:
            pid = players[n][0]
            self.assertIsNone(self.upgrade(pid), n)
            fresh = self.join(n)
            self.assertNotEqual(fresh, pid)
            self.assertEqual(fresh & 0xFFFF, n)
            ws = self.upgrade(fresh)
            self.assertIsNotNone(ws, n)
            ws.next_roomdata(timeout=2)


if __name__ == "__main__":
    harness.BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
