"""A server of two workers on one port: each plays the players whose numbers it owns (number mod
2), a connection that reaches the other worker is passed on with what was read of it, and a
client cannot tell. One worker killed costs the other's players nothing, and is started again;
a stop ends them all. SIGHUP hands each worker in turn to a successor of the binary's path, and
no session notices; a successor that fails, or a stranger, takes nothing."""

import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from unittest import mock

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
import harness  # noqa: E402

WORKERS = 2
TICK = 0.2
STARTED = re.compile(rb"^Worker (\d+) started: pid (\d+)$", re.M)
HANDED = re.compile(rb"^Worker (\d+) \(pid (\d+)\) handed over to process (\d+)$", re.M)


class Frames(threading.Thread):
    """Reads one session's frames until it ends, keeping each roomdata's arrival and how it ended."""

    def __init__(self, ws):
        super().__init__(daemon=True)
        self.ws, self.times, self.frames, self.ended = ws, [], [], None

    def run(self):
        try:
            while True:
                f = self.ws.recv_frame(timeout=30)
                if f.opcode == harness.OP_TEXT:
                    self.times.append(f.t)
                    self.frames.append(harness.parse_roomdata(f.payload, f.raw, f.t))
                elif f.opcode == harness.OP_CLOSE:
                    self.ended = "close %d" % struct.unpack(">H", f.payload[:2])[0]
                    return
        except (AssertionError, EOFError, OSError) as e:
            self.ended = "gone: %s" % e

    def gaps(self, since):
        t = [x for x in self.times if x >= since]
        return [b - a for a, b in zip(t, t[1:])]


class Crew(harness.ServerCase):
    """What the cases below share: no test of its own."""

    autostart = False

    def workers(self, start=0):
        """Each worker's process id, as the log says they started (the latest start of each)."""
        self.srv.wait_log(b"Worker %d started" % (WORKERS - 1), start=start)
        return {int(i): int(p) for i, p in STARTED.findall(self.srv.log()[start:])}

    def play(self, number, src=None, family=socket.AF_INET):
        """Joins with `number` and opens its session from `src`; the session's reader runs."""
        pid = self.join(number, family=family, src=src)
        s = self.connect(family=family, src=src)
        ws = self.upgrade(pid, family=family, sock=s)
        reader = Frames(ws)
        reader.start()
        return pid, ws, reader

    def metric(self, name):
        s = self.connect()
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
        body = harness.recv_until_close(s)[0].partition(b"\r\n\r\n")[2].decode()
        return {int(w): float(v) for w, v in re.findall(r"^%s\{worker=\"(\d+)\"\} (\S+)$" % name, body, re.M)}


class Workers(Crew):
    def setUp(self):
        super().setUp()
        self.srv = self.launch(args=["--workers", str(WORKERS)])
        self.pids = self.workers()

    def test_every_number_is_played_by_its_worker_whoever_accepts(self):
        # Sources and families differ, so the kernel hands the first connection to either worker.
        srcs = harness.sources(8)
        played = []
        for n in range(8):
            fam = socket.AF_INET6 if n % 4 == 3 else socket.AF_INET
            pid, ws, reader = self.play(n + 70000, src=None if fam == socket.AF_INET6 else srcs[n], family=fam)
            played.append((pid, ws, reader))
        time.sleep(3 * TICK)
        for pid, ws, reader in played:
            self.assertGreaterEqual(len(reader.frames), 2, "player %d: %r" % (pid, reader.ended))
            ws.command(b"r")  # a command reaches the worker that plays it
        time.sleep(3 * TICK)
        for pid, ws, reader in played:
            self.assertGreater(reader.frames[-1].vx, 0, "player %d did not move right" % pid)
        # Each worker played the numbers it owns; the page and /metrics come from either.
        upgrades = self.metric("mazeserver_upgrades_total")
        owned = [sum(1 for n in range(8) if (n + 70000) % 65536 % WORKERS == w) for w in range(WORKERS)]
        self.assertEqual([upgrades.get(w) for w in range(WORKERS)], owned)
        self.assertEqual(self.metric("mazeserver_sessions"), {w: owned[w] for w in range(WORKERS)})
        s = self.connect()
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertTrue(harness.recv_until_close(s)[0].startswith(b"HTTP/1.1 200 OK\r\n"))
        # One maze for all: it is dumped once, before any worker starts.
        log = self.srv.log()
        self.assertEqual(len(re.findall(rb"^Worker \d+ started", log, re.M)), WORKERS)
        self.assertLess(log.index(self.srv.first_line()), log.index(b"Worker 0 started"))

    def test_a_killed_worker_costs_the_other_nothing_and_is_started_again(self):
        players = [self.play(n) for n in range(6)]
        time.sleep(5 * TICK)
        mark = self.srv.mark()
        killed = time.monotonic()
        os.kill(self.pids[1], signal.SIGKILL)
        time.sleep(15 * TICK)
        for n, (pid, ws, reader) in enumerate(players):
            if n % WORKERS == 1:
                self.assertIsNotNone(reader.ended, "player %d of the killed worker still reads" % pid)
                continue
            gaps = reader.gaps(killed - TICK)
            self.assertIsNone(reader.ended)
            self.assertGreaterEqual(len(gaps), 12, "player %d" % pid)
            self.assertLessEqual(max(gaps), 0.3, "player %d of the other worker waited" % pid)
        self.srv.wait_log(b"Worker 1 (pid %d) ended: signal 9 (Killed); starting it again" % self.pids[1],
                          start=mark)
        again = self.workers(start=mark)
        self.assertNotEqual(again[1], self.pids[1])
        # Its numbers are played again, by the new process.
        _, _, reader = self.play(11)
        time.sleep(3 * TICK)
        self.assertGreaterEqual(len(reader.frames), 2, reader.ended)

    def test_a_stop_ends_every_worker_gracefully(self):
        players = [self.play(n) for n in range(4)]
        time.sleep(2 * TICK)
        self.srv.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.srv.wait_exit(5), 0)
        for pid, ws, reader in players:
            reader.join(3)
            self.assertEqual(reader.ended, "close 1001", "player %d" % pid)
        for w, p in self.pids.items():
            harness.gone(p, 3)
        self.srv = None  # ended, as it should

    def test_a_killed_first_process_takes_every_worker_with_it(self):
        # Nobody is left to stop or restart them: each stops as at SIGTERM. Worker 0 plays and
        # waits for its peers to close, worker 1 has nobody and is gone at once, so worker 0's
        # channel from the others is closed while it stops.
        harness.subreaper()  # the orphaned workers' status comes here
        players = [self.play(n) for n in range(0, 8, WORKERS)]
        time.sleep(2 * TICK)
        self.srv.proc.kill()
        self.srv.proc.wait()
        for pid, ws, reader in players:
            reader.join(5)
            self.assertEqual(reader.ended, "close 1001", "player %d" % pid)
        for w, p in self.pids.items():
            self.assertEqual(harness.gone(p, 5), 0, "worker %d" % w)
        self.srv = None  # ended, as it should


class Kept(Crew):
    """Workers with a state file: each writes its players to a file of its own."""

    def test_a_killed_workers_players_come_back_from_its_state_file(self):
        state = os.path.join(tempfile.mkdtemp(prefix="mazeworkers-"), "state")
        self.addCleanup(shutil.rmtree, os.path.dirname(state))
        args = ["--workers", str(WORKERS), "--state-file", state, "--state-interval", "1"]
        srv = self.srv = self.launch(args=args)
        self.pids = self.workers()
        played = {n: self.join(n) for n in range(4)}
        for n, pid in played.items():
            ws = self.upgrade(pid)
            ws.command(b"r")
            ws.next_roomdata()
            ws.close()
        mark = srv.mark()
        for i in range(WORKERS):  # each worker's own file, within its second
            srv.wait_log("Wrote the state file %s.%d: 2 players" % (state, i), start=mark, timeout=5)
        mark = srv.mark()
        os.kill(self.pids[1], signal.SIGKILL)
        srv.wait_log(re.compile(rb"Worker 1 took 2 players from \d state file"), start=mark, timeout=5)
        # Its players are known again: each gets its session back where it stood.
        for n, pid in played.items():
            self.upgrade(pid).next_roomdata()
        # A whole new server of another size takes every player from the files, whichever worker
        # wrote them.
        srv.stop()
        self.assertEqual(srv.proc.returncode, 0)
        srv = self.srv = self.launch(args=args[2:] + ["--workers", str(WORKERS + 1)])
        srv.wait_log("Worker %d took " % WORKERS)
        took = re.compile(rb"^Worker \d+ took (\d+) players from %d state file" % WORKERS, re.M)
        end = time.monotonic() + 3
        while len(took.findall(srv.log())) < WORKERS + 1 and time.monotonic() < end:
            time.sleep(0.05)
        self.assertEqual(sum(int(n) for n in took.findall(srv.log())), len(played))
        for pid in played.values():
            self.upgrade(pid).next_roomdata()

    def test_a_fresh_start_puts_every_workers_file_aside(self):
        state = os.path.join(tempfile.mkdtemp(prefix="mazeworkers-"), "state")
        self.addCleanup(shutil.rmtree, os.path.dirname(state))
        args = ["--workers", str(WORKERS), "--state-file", state, "--state-interval", "1"]
        srv = self.srv = self.launch(args=args)
        played = [self.join(n) for n in range(4)]
        srv.stop()
        maze = srv.maze()
        self.assertEqual(sorted(os.listdir(os.path.dirname(state))), ["state.%d" % w for w in range(WORKERS)])
        srv = self.srv = self.launch(args=args + ["--state-fresh"])
        for w in range(WORKERS):
            srv.wait_log(re.compile(rb"^Starting afresh: the state file %s\.%d was renamed to %s\.%d\.\d+\.aside$"
                                    % (re.escape(state.encode()), w, re.escape(state.encode()), w), re.M))
        self.assertNotEqual(srv.maze(), maze)
        for pid in played:  # forgotten: the upgrade is refused without a word
            self.refused(harness.upgrade_request(pid, harness.new_key()))


class Reloaded(Crew):
    """Workers with a handover socket: worker i listens at SOCKET.i, and SIGHUP to the first
    process replaces them one after the other."""

    def setUp(self):
        super().setUp()
        self.dir = tempfile.mkdtemp(prefix="mazeworkers-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.sock = os.path.join(self.dir, "h.sock")

    def reload(self, srv, count=WORKERS):
        """SIGHUP, until every worker has handed over: {worker: (old pid, new pid)}."""
        mark = srv.mark()
        os.kill(srv.proc.pid, signal.SIGHUP)
        srv.wait_log(b"Reload: %d of %d workers handed over\n" % (count, WORKERS), mark, timeout=15)
        return {int(w): (int(o), int(n)) for w, o, n in HANDED.findall(srv.log()[mark:])}

    def test_sighup_hands_every_worker_over_and_no_session_notices(self):
        state = os.path.join(self.dir, "state")
        srv = self.srv = self.launch(args=["--workers", str(WORKERS), "--quiet-log", "--handover-socket",
                                           self.sock, "--state-file", state, "--state-interval", "1"])
        pids = self.workers()
        players = [self.play(n) for n in range(6)]
        for pid, ws, reader in players:
            ws.command(b"r")
        time.sleep(3 * TICK)
        began = time.monotonic()
        for turn in range(2):  # the successors are replaced in their turn
            handed = self.reload(srv)
            self.assertEqual(sorted(handed), list(range(WORKERS)))
            for w, (old, new) in handed.items():
                self.assertEqual(old, pids[w])
                self.assertNotEqual(new, old)
                harness.gone(old, 3)
            pids = {w: new for w, (old, new) in handed.items()}
            self.assertEqual(srv.proc.poll(), None, "the first process stays")
            # Each player goes on frame after frame, moving as it moved, and steers the new worker.
            time.sleep(2 * TICK)
            for n, (pid, ws, reader) in enumerate(players):
                self.assertIsNone(reader.ended, "player %d" % pid)
                self.assertLessEqual(max(reader.gaps(began)), 0.3, "player %d missed a frame" % pid)
                self.assertEqual(reader.frames[-1].vx, 300 if turn == 0 else -300, "player %d" % pid)
                ws.command(b"l")
            time.sleep(3 * TICK)
            for pid, ws, reader in players:
                self.assertEqual(reader.frames[-1].vx, -300, "player %d did not steer" % pid)
        # The successors keep the state file, each its own, and passed connections still reach
        # their owner.
        mark = srv.mark()
        for w in range(WORKERS):
            srv.wait_log("Wrote the state file %s.%d: 3 players" % (state, w), start=mark, timeout=5)
        _, _, reader = self.play(7, src=harness.sources(3)[2])
        time.sleep(3 * TICK)
        self.assertGreaterEqual(len(reader.frames), 2, reader.ended)
        # A successor is watched as the worker it replaced: started again when it dies...
        mark = srv.mark()
        os.kill(pids[1], signal.SIGKILL)
        srv.wait_log(b"Worker 1 (pid %d) ended: signal 9 (Killed); starting it again" % pids[1], start=mark)
        srv.wait_log(re.compile(rb"Worker 1 took \d+ players from"), start=mark, timeout=5)
        # ...and stopped with the others.
        srv.proc.send_signal(signal.SIGTERM)
        self.assertEqual(srv.wait_exit(5), 0)
        for n, (pid, ws, reader) in enumerate(players):
            reader.join(3)
            if n % WORKERS == 0:
                self.assertEqual(reader.ended, "close 1001", "player %d" % pid)
        harness.gone(pids[0], 3)
        self.srv = None  # ended, as it should

    def test_a_successor_that_fails_leaves_every_worker_serving(self):
        # The server runs from a copy; an upgrade that is broken then lands on that path.
        binary = os.path.join(self.dir, "mazeserver")
        shutil.copy(harness.BINARY, binary)
        srv = self.srv = self.launch(binary=binary, args=["--workers", str(WORKERS), "--quiet-log",
                                                          "--handover-socket", self.sock])
        pids = self.workers()
        players = [self.play(n) for n in range(4)]
        broken = os.path.join(self.dir, "broken")
        with open(broken, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$0" "$@" >"%s/args"\nexit 3\n' % self.dir)
        os.chmod(broken, 0o755)
        os.rename(binary, binary + ".good")
        os.rename(broken, binary)
        mark = srv.mark()
        os.kill(srv.proc.pid, signal.SIGHUP)
        child = int(srv.wait_log(re.compile(rb"Reload: started process (\d+) to take over worker 0\n"),
                                 mark).group(1))
        srv.wait_log(b"Reload: process %d exited with status 3 without taking over worker 0; serving on\n"
                     % child, mark)
        with open(os.path.join(self.dir, "args")) as f:
            self.assertEqual(f.read().splitlines()[-2:], ["--take-over", self.sock + ".0"])
        time.sleep(2 * TICK)
        self.assertNotIn(b"handed over", srv.log()[mark:])
        self.assertNotIn(b"worker 1", srv.log()[mark:])  # the reload stops at the first failure
        for pid, ws, reader in players:
            self.assertIsNone(reader.ended, "player %d" % pid)
            ws.command(b"u")
        time.sleep(3 * TICK)
        for pid, ws, reader in players:
            self.assertEqual(reader.frames[-1].vy, 300, "player %d" % pid)
        # The build mended, the next SIGHUP replaces them all.
        os.rename(binary + ".good", binary)
        handed = self.reload(srv)
        self.assertEqual({w: o for w, (o, n) in handed.items()}, pids)

    def test_a_successor_killed_at_any_instant_takes_nothing_from_the_others(self):
        srv = self.srv = self.launch(args=["--workers", str(WORKERS), "--quiet-log", "--handover-socket",
                                           self.sock])
        self.workers()
        # From before the successor runs, through its hello, the offer and its first tick, to after
        # it has served for a while: the successor of worker 0 is killed there.
        for turn, delay in enumerate((0, 0.01, 0.03, 0.06, 0.1, 0.15, 0.2, 0.3, 0.5, 1.0)):
            with self.subTest("killed %d ms after it started" % (delay * 1000)):
                players = [self.play(100 + 10 * turn + n) for n in range(4)]
                time.sleep(2 * TICK)
                mark = srv.mark()
                began = time.monotonic()
                os.kill(srv.proc.pid, signal.SIGHUP)
                child = int(srv.wait_log(re.compile(rb"Reload: started process (\d+) to take over worker 0\n"),
                                         mark).group(1))
                time.sleep(delay)
                os.kill(child, signal.SIGKILL)
                srv.wait_log(re.compile(rb"without taking over worker 0; serving on\n|"
                                        rb"Reload: \d+ of %d workers handed over\n" % WORKERS), mark, timeout=15)
                # Killed once it served, it is a worker killed: started again, its players' sessions
                # gone with it. Before that, worker 0 serves on as if nothing had been tried.
                served = re.search(rb"Worker 0 \(pid \d+\) handed over to process %d\n" % child, srv.log()[mark:])
                if served:
                    srv.wait_log(b"Worker 0 (pid %d) ended: signal 9 (Killed); starting it again" % child, mark)
                    srv.wait_log(re.compile(rb"Worker 0 started: pid \d+\n"), mark, timeout=5)
                time.sleep(3 * TICK)
                for n, (pid, ws, reader) in enumerate(players):
                    if n % WORKERS == 0 and served:
                        continue
                    self.assertIsNone(reader.ended, "player %d" % pid)
                    self.assertLessEqual(max(reader.gaps(began)), 0.3, "player %d missed a frame" % pid)
                    ws.command(b"u")
                time.sleep(3 * TICK)
                for n, (pid, ws, reader) in enumerate(players):
                    if not (n % WORKERS == 0 and served):
                        self.assertEqual(reader.frames[-1].vy, 300, "player %d did not steer" % pid)
                # Whatever happened, worker 0 plays its numbers.
                _, _, reader = self.play(100 + 10 * turn + 8)
                time.sleep(3 * TICK)
                self.assertGreaterEqual(len(reader.frames), 2, reader.ended)

    def test_only_the_first_process_can_replace_a_worker(self):
        srv = self.srv = self.launch(args=["--workers", str(WORKERS), "--quiet-log", "--handover-socket",
                                           self.sock])
        self.workers()
        pid, ws, reader = self.play(4)
        # A process of the server's user that the first process did not start, speaking as a
        # successor would, and one speaking as a lone server's successor.
        for version, why in ((4, b"it was not started by this server's first process"),
                             (3, b"it would take over a process that serves alone, and this is worker 0 of 2")):
            mark = srv.mark()
            peer = socket.socket(socket.AF_UNIX)
            peer.connect(self.sock + ".0")
            peer.sendall(b"MAZEHAND" + struct.pack("<I", version))
            peer.settimeout(3)
            self.assertEqual(peer.recv(64), b"", "the stranger was made an offer")
            peer.close()
            srv.wait_log(re.compile(rb"Handover to process %d failed: %s" % (os.getpid(), re.escape(why))), mark)
        # The real binary, by hand, is refused the same way and says so.
        p = subprocess.run([harness.BINARY, "--workers", str(WORKERS), "--take-over", self.sock + ".0",
                            "--port", str(harness.PORT + 1)], capture_output=True, timeout=10)
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertIn(b"could not take over from", p.stderr)
        time.sleep(2 * TICK)
        self.assertIsNone(reader.ended)
        self.assertLessEqual(max(reader.gaps(0)), 0.3)


class Unstartable(harness.ServerCase):
    autostart = False

    def test_a_worker_that_cannot_start_stops_the_server_with_its_status(self):
        # The event library's own switches take away every polling back end it has: no worker
        # gets to serve, and starting them again would only fail again.
        off = {"EVENT_NOEPOLL": "1", "EVENT_NOPOLL": "1", "EVENT_NOSELECT": "1"}
        with mock.patch.dict(os.environ, off):
            srv = self.launch(args=["--workers", str(WORKERS)], ready=False)
        self.assertEqual(srv.wait_exit(5.0), 255)
        log = srv.log()
        self.assertIn(b"Could not create event_base. Exiting.\n", log)
        self.assertRegex(log, rb"Worker \d could not start \(exit 255\): stopping\n")
        self.assertNotIn(b"starting it again", log)


if __name__ == "__main__":
    harness.main()
