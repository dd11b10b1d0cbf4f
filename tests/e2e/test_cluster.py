"""The deployment on this machine: deploy/cluster 3 (HAProxy in front of three instances), 600 bots
through the plain port and 300 through TLS at once, every frame checked; each instance serves its
share; then one instance is killed and only its own players notice. And one instance replaced in
place under TLS bots, which none of them notices, as one process and as a crew of workers."""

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
    return int(harness.parse_metrics(data.partition(b"\r\n\r\n")[2])[name])


def running(pid):
    """Whether process `pid` runs: a zombie has ended."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def bot(args):
    path = os.path.join(os.path.dirname(harness.BINARY), "mazebot")
    p = subprocess.run([path, "--json"] + args, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    return p.returncode, json.loads(p.stdout.decode().splitlines()[0]), p.stderr.decode("utf-8", "replace")


class Deployed(unittest.TestCase):
    """deploy/cluster 3, each instance with `workers` workers (0: one process): no test of its own."""

    workers = "0"

    def setUp(self):
        # An instance replaced in place outlives its parent: orphaned here, it is reaped here.
        harness.subreaper()
        self.dir = tempfile.mkdtemp(prefix="mazecluster-e2e-")
        self.proc = subprocess.Popen(
            [os.path.join(ROOT, "deploy", "cluster"), "3", "--dir", self.dir, "--bin", harness.BINARY,
             "--workers", self.workers],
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
        self.assertEqual(self.proc.wait(20), 0)
        # Every process the pid files name has ended, a replacement too: this test reaped none yet.
        for name in os.listdir(self.dir):
            if name.startswith("instance") and name.endswith(".pid"):
                with open(os.path.join(self.dir, name)) as f:
                    self.assertFalse(running(int(f.read())), name)
        while True:
            try:
                if os.waitpid(-1, os.WNOHANG)[0] == 0:
                    break
            except ChildProcessError:
                break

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

    def replace_under_tls_bots(self):
        """Instance 2 replaced in place while TLS bots play through HAProxy, none of them noticing:
        each process that took over, with the sessions it took."""
        bots = 100
        path = os.path.join(os.path.dirname(harness.BINARY), "mazebot")
        bot = subprocess.Popen([path, "--json", "-n", str(bots), "--port", "50443", "--tls", "--insecure",
                                "--ramp", "300", "--duration", "8", "--cmd-rate", "2"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(bot.kill)
        time.sleep(3)  # every bot playing, for a while
        r = subprocess.run([os.path.join(ROOT, "deploy", "cluster"), "replace", "2", "--dir", self.dir],
                           capture_output=True, timeout=60)
        said = (r.stdout + r.stderr).decode()
        self.assertEqual(r.returncode, 0, said)
        replaced = [(int(o), int(n)) for o, n in re.findall(r"(?m)^instance 2(?: worker \d+)?: pid (\d+) replaced by pid (\d+)$", said)]
        self.assertTrue(replaced, said)
        out, err = bot.communicate(timeout=60)
        with open(os.path.join(self.dir, "instance2.log"), "rb") as f:
            log = f.read()
        took, moved = [], {}
        for old, new in replaced:
            line = re.search(rb"Handed over to process %d: \d+ connections \((\d+) sessions\)[^\n]*" % new, log)
            self.assertIsNotNone(line, harness.printable(log[-2000:]))
            moved[new] = int(line.group(1))
            took.append(line.group(0).decode())
            self.assertFalse(running(old))
        self.assertGreater(sum(moved.values()), 0, "no bot was on the instance replaced")
        self.assertIn(b"Serving in place of the old process", log)
        report = json.loads(out.decode().splitlines()[0])
        detail = "%r\n%s\n%s" % (report, "\n".join(took), err.decode("utf-8", "replace")[-2000:])
        self.assertEqual(bot.returncode, 0, detail)
        self.assertEqual((report["up"], report["connected"], report["errors"]), (bots, bots, {}), detail)
        self.assertEqual(report["commands_missing"], 0, detail)
        self.assertEqual(report["frames_out_of_order"], 0, detail)
        # At most one missed tick. Under the sanitizers with TLS bots, 3 runs of 16 read 302
        # to 461 ms while the handover itself stood still 5 to 8 ms and the first tick came on
        # schedule: the cause is not yet found, and the handover lines above are there to find it.
        self.assertLessEqual(report["gap_max_ms"], 450, detail)
        return replaced, moved


class Cluster(Deployed):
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
        with open(os.path.join(self.dir, "instance2.pid")) as f:
            victim = int(f.read())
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
            # The instance that now serves the number has never heard of the old id: the refusal
            # above shows it. It draws a new high half, which may by chance be the old one's.
            fresh = self.join(n)
            self.assertEqual(fresh & 0xFFFF, n)
            ws = self.upgrade(fresh)
            self.assertIsNotNone(ws, n)
            ws.next_roomdata(timeout=2)

    def test_an_instance_replaced_in_place_under_tls_bots(self):
        [(old, new)] = self.replace_under_tls_bots()[0]
        with open(os.path.join(self.dir, "instance2.pid")) as f:
            self.assertEqual(int(f.read()), new)


class Crews(Deployed):
    """Each instance a machine of two workers: HAProxy in front of machines, not of cores."""

    workers = "2"

    def test_an_instance_of_workers_replaced_in_place_under_tls_bots(self):
        replaced, moved = self.replace_under_tls_bots()
        self.assertEqual(len(replaced), 2, replaced)  # each worker, by a successor of its own
        # The first process stays, and still watches the successors: the pid file names it.
        with open(os.path.join(self.dir, "instance2.pid")) as f:
            first = int(f.read())
        self.assertTrue(running(first))
        self.assertNotIn(first, [pid for pair in replaced for pid in pair])
        # Both workers serve their players through HAProxy, who all sit behind one source there.
        pid = self.join(7)
        ws = self.upgrade(pid)
        self.assertIsNotNone(ws)
        ws.next_roomdata(timeout=2)


if __name__ == "__main__":
    harness.BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
