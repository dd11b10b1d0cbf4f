"""A new process takes over from a running one over --handover-socket: the listeners, every
connection with its socket and every player move, the port never refuses, no session notices,
and any failure before the new process says it serves leaves the old one serving as before,
within one bound on its stand-still that no peer can stretch."""

import json
import os
import re
import signal
import subprocess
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


def recv_all(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise EOFError("closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


class HandoverBase(harness.ServerCase):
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

    def take_over(self, extra=()):
        """Starts a new process that takes over from self.srv, and waits until it alone serves."""
        old = self.srv
        mark = old.mark()
        new = self.launch(ready=False, args=["--quiet-log", "--take-over", self.sock, "--handover-socket",
                                             self.sock] + list(extra))
        new.wait_log(b"Serving in place of the old process")
        self.assertEqual(old.wait_exit(), 0)
        self.srv = new
        moved = old.wait_log(re.compile(rb"Handed over to process %d: (\d+) connections \((\d+) sessions\), (\d+) players, "
                             rb"\d+ bytes in [\d.]+ ms" % new.proc.pid), mark)
        new.wait_log(re.compile(rb"Took over: %s connections \(%s sessions\), %s players" % moved.groups()))
        new.wait_log(b"Listening for a handover on " + self.sock.encode())
        return [int(x) for x in moved.groups()]


class HandoverCase(HandoverBase):
    def test_every_connection_moves_with_its_socket(self):
        self.assertEqual(stat.S_IMODE(os.stat(self.sock).st_mode), 0o600)
        maze = self.srv.maze()
        idle = self.join(3)
        pid = self.join(258)
        ws = self.upgrade(pid)
        ws.command("r")
        ws.wait_roomdata(lambda rd: rd.vx == 300)
        # A join cut in two by TCP, half of it read by the old process and half by the new one.
        half = self.connect()
        request = harness.join_request(6)
        half.sendall(request[:10])
        prober = Prober()
        prober.start()
        time.sleep(0.2)

        frames = []
        for _ in range(2):  # and the new process is taken over in its turn
            before = ws.next_roomdata()
            conns, sessions, players = self.take_over()
            self.assertEqual((sessions, players), (1, 2))
            # The session and the half join, and the prober's connection when one was just accepted.
            self.assertIn(conns, (2, 3))
            # The session goes on from where it was, on the same socket: frames a tick apart,
            # never a close, and its commands heard by whichever process holds it.
            for _ in range(3):
                frames.append(ws.next_roomdata())
            self.assertEqual(self.srv.maze(), maze)
            ws.command("R")
            ws.wait_roomdata(lambda rd: rd.vx == 0)
            ws.command("r")
            ws.wait_roomdata(lambda rd: rd.vx == 300)
            self.assertNotEqual(position(maze, frames[-1]), position(maze, before))
        prober.stop.set()
        prober.join()
        self.assertEqual(prober.refused, 0, "of %d connections during the handovers" % prober.tries)
        self.assertGreater(prober.tries, 10)

        half.sendall(request[10:])
        self.check_join_reply(half.recv(4096), 6)
        self.upgrade(idle)
        self.assertEqual(self.join(9) & 0xFFFF, 9)
        self.assertEqual(stat.S_IMODE(os.stat(self.sock).st_mode), 0o600)

    def test_bots_play_on_across_handovers(self):
        bots = 300
        bot = subprocess.Popen([os.path.join(os.path.dirname(harness.BINARY), "mazebot"), "-n", str(bots),
                                "--ramp", "1000", "--duration", "8", "--cmd-rate", "2", "--json"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(bot.kill)
        time.sleep(2.5)
        moved = [self.take_over()]
        time.sleep(2)
        moved.append(self.take_over())
        out, err = bot.communicate(timeout=60)
        r = json.loads(out)
        detail = "moved %r\nreport %r\nstderr:\n%s" % (moved, r, err.decode()[-3000:])
        self.assertEqual([m[1] for m in moved], [bots, bots], detail)
        self.assertEqual(bot.returncode, 0, detail)
        self.assertEqual((r["up"], r["connected"], r["errors"]), (bots, bots, {}), detail)
        # No tick missed at either handover, no frame doubled or out of order, no command lost.
        self.assertLessEqual(r["gap_max_ms"], 300, detail)
        self.assertLessEqual(r["frames_paid"], 1.02 * r["frames_expected"], detail)
        self.assertEqual(r["frames_out_of_order"], 0, detail)
        self.assertEqual(r["commands_missing"], 0, detail)
        self.assertGreater(r["commands_applied"], bots * 8, detail)

    def test_a_failure_before_the_go_ahead_leaves_the_old_serving(self):
        # A new process that stops at each step of the exchange, or says something wrong.
        def hello(s, version=3):
            s.sendall(MAGIC + struct.pack("<I", version))

        def offer(s):
            head = recv_all(s, 28)
            self.assertEqual(head[:8], MAGIC)
            return struct.unpack("<IIIQ", head[8:])

        def fds(s, n):
            got = 0
            while got < n:
                _, fds, _, _ = socket.recv_fds(s, 1, 253)
                for fd in fds:
                    os.close(fd)
                got += len(fds)

        def everything(s):
            hello(s)
            _, listeners, conns, size = offer(s)
            fds(s, listeners + conns)
            recv_all(s, size)

        cases = [
            ("a newer version", lambda s: hello(s, 99), "it speaks handover version 99, this process 3"),
            ("not a handover", lambda s: s.sendall(b"GET / HTTP/1.1\r\n"), "its hello is not a handover's"),
            ("silent", lambda s: time.sleep(1.5), "it sent no hello within 1000 ms"),
            ("a hello cut short", lambda s: s.sendall(MAGIC), "the other process closed the socket before its hello"),
            ("gone at the offer", lambda s: (hello(s), offer(s)), None),
            ("gone amid the descriptors", lambda s: (hello(s), fds(s, 1)), None),
            ("gone amid the handoff", lambda s: (hello(s), s.recv(28 + 10)), None),
            ("gone before it is ready", everything, "the other process closed the socket before saying it is ready"),
            ("a wrong word", lambda s: (everything(s), s.sendall(MAGIC + b"NO")),
             "its word that it is ready is not a handover's"),
        ]
        pid = self.join(7)
        ws = self.upgrade(pid)
        for name, act, why in cases:
            with self.subTest(name):
                mark = self.srv.mark()
                s = self.fake()
                act(s)
                s.close()
                line = self.srv.wait_log(re.compile(rb"Handover to process \d+ failed: (.*); serving on"), mark)
                if why:
                    self.assertEqual(line.group(1).decode(), why)
                # The session never ended and is read again, and the listeners accept again.
                ws.command("d")
                ws.wait_roomdata(lambda rd: rd.vy != 0)
                ws.command("D")
                ws.wait_roomdata(lambda rd: rd.vy == 0)
                self.assertEqual(self.join(8) & 0xFFFF, 8)
        self.assertNotIn(b"Handed over", self.srv.log())

    def test_a_new_process_refused_or_short_of_descriptors_exits_and_the_old_serves_on(self):
        pid = self.join(7)
        ws = self.upgrade(pid)
        extra = [self.upgrade(self.join(20 + k)) for k in range(40)]
        new = self.launch(ready=False, args=["--take-over", self.sock], nofile=24)
        self.assertEqual(new.wait_exit(), 1)
        self.assertRegex(new.stderr(), rb"mazeserver: could not take over from .*: too few descriptors: 43 to take, "
                                       rb"and the open-files limit \(ulimit -n\) stopped it at \d+")
        # It may go while the offer is still on its way, or once it has all of it.
        self.srv.wait_log(re.compile(rb"failed: the other process closed the socket (before|during) [a-z ]+; serving on"))
        ws.command("l")
        ws.wait_roomdata(lambda rd: rd.vx == -300)
        for e in extra:
            e.next_roomdata()

        # A running server of another version: a refusal, never a guess.
        other = os.path.join(self.dir, "other.sock")
        fake = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(fake.close)
        fake.bind(other)
        fake.listen(1)

        def old_of_another_version():
            c, _ = fake.accept()
            recv_all(c, 12)
            c.sendall(MAGIC + struct.pack("<IIIQ", 4, 1, 0, 0))
            c.close()

        threading.Thread(target=old_of_another_version, daemon=True).start()
        new = self.launch(ready=False, args=["--take-over", other])
        self.assertEqual(new.wait_exit(), 1)
        self.assertIn(b"could not take over from %s: the running server speaks handover version 4, this build 3"
                      % other.encode(), new.stderr())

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

    def test_a_new_process_takes_over_from_no_other_user(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to listen as another user")
        # A socket of another user's, reachable by anyone: what a stranger could leave at the path.
        shared = tempfile.mkdtemp(prefix="mazehandover-other-")
        self.addCleanup(os.system, "rm -rf '%s'" % shared)
        os.chmod(shared, 0o777)
        other = os.path.join(shared, "other.sock")
        holder = subprocess.Popen([sys.executable, "-c", "import socket, sys, time\n"
                                   "s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(1)\n"
                                   "print('listening', flush=True); c, _ = s.accept(); time.sleep(10)", other],
                                  stdout=subprocess.PIPE, preexec_fn=lambda: os.setuid(65534))
        self.addCleanup(lambda: (holder.kill(), holder.communicate()))
        self.assertEqual(holder.stdout.readline(), b"listening\n")
        new = self.launch(ready=False, args=["--take-over", other])
        self.assertEqual(new.wait_exit(), 1)
        self.assertRegex(new.stderr(), rb"mazeserver: could not take over from %s: the socket is held by process %d "
                                       rb"of user 65534, not of this process's user 0\n" % (other.encode(), holder.pid))


PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "handover_peer.py")


class FaultCase(HandoverBase):
    """Whatever a new process does, and whoever holds the handover socket, the old process never
    stands still for long and lets no player go until the new one serves: no session closes, no
    player waits more than one missed tick for a frame, no command is lost and joins go on."""

    bots = 30
    gap_ms = 450  # one missed tick, with room for a busy machine

    def setUp(self):
        super().setUp()
        self.steer = self.upgrade(self.join(7))
        self.vx = 0

    def play(self, seconds):
        """Bots playing for `seconds`, once they all play; check_play reads their report."""
        bot = subprocess.Popen([os.path.join(os.path.dirname(harness.BINARY), "mazebot"), "-n", str(self.bots),
                                "--ramp", "1000", "--duration", str(seconds), "--cmd-rate", "2", "--src-ips", "4",
                                "--json"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: (bot.kill(), bot.communicate()))
        playing, err = threading.Event(), []

        def progress():
            for line in bot.stderr:
                err.append(line)
                if line.startswith(b"playing"):
                    playing.set()

        threading.Thread(target=progress, daemon=True).start()
        self.assertTrue(playing.wait(10), "the bots never began to play")
        time.sleep(0.5)
        return bot, err

    def check_play(self, play, gap_ms=None):
        bot, err = play
        out, _ = bot.communicate(timeout=30)
        r = json.loads(out.strip().splitlines()[-1])
        detail = "report %r\nstderr:\n%s" % (r, b"".join(err).decode()[-2000:])
        self.assertEqual(bot.returncode, 0, detail)
        self.assertEqual((r["up"], r["connected"], r["errors"]), (self.bots, self.bots, {}), detail)
        self.assertLessEqual(r["gap_max_ms"], gap_ms or self.gap_ms, detail)
        self.assertEqual(r["frames_out_of_order"], 0, detail)
        self.assertEqual(r["commands_missing"], 0, detail)

    def command(self):
        """A command sent while the fault is under way: whoever serves next must apply it."""
        self.vx = -300 if self.vx == 300 else 300
        self.steer.command("r" if self.vx == 300 else "l")

    def check_serving(self):
        self.steer.wait_roomdata(lambda rd: rd.vx == self.vx, timeout=3)
        self.assertEqual(self.join(8) & 0xFFFF, 8)

    def test_a_peer_that_stops_or_stalls_at_any_step(self):
        closed = r"the other process closed the socket (before|during) [a-z -]+"
        bound = r"the exchange's bound of \d+ ms ran out "
        # A peer that stops at any step is given up long before the bound.
        idle = r"the other process made no progress for \d+ ms "
        killed = "(; sent it SIGKILL)?"
        # (name, point, act, why, many waiting connections: a handoff larger than the socket takes)
        cases = [
            ("a hello cut short, then silent", "hello5", "stall", "it sent no hello within 1000 ms", False),
            ("gone amid its hello", "hello5", "kill", "the other process closed the socket before its hello", False),
            ("gone after its hello", "hello", "kill", closed, False),
            ("silent after its hello", "hello", "stall", idle + "before saying it is ready", False),
            ("silent after its hello, the offer larger than the socket", "hello", "stall", idle + "during the handoff",
             True),
            ("reading the offer slowly", "hello", "slow", idle + "during the handoff", True),
            ("gone at the offer", "offer", "kill", closed, False),
            ("gone with the descriptors", "fds", "kill", closed, False),
            # A byte every 100 ms is a sign of life as often as the idle rule asks: either rule may end it.
            ("dripping its word that it is ready", "handoff", "slow", "(%s|%s)before saying it is ready" % (idle, bound),
             False),
            ("a wrong word that it is ready", "handoff", "wrong", "its word that it is ready is not a handover's",
             False),
            ("gone once ready", "ok", "kill", closed + killed, False),
            ("gone right after the go-ahead", "go", "kill", closed + killed, False),
            ("silent after the go-ahead", "go", "stall", bound + "before saying it serves; sent it SIGKILL", False),
            ("a wrong word that it serves", "go", "wrong", "its word that it serves is not a handover's; sent it SIGKILL",
             False),
        ]
        for name, point, act, why, big in cases:
            with self.subTest(name):
                if big:  # 40 requests of 8,000 bytes each, still waiting for their end
                    for _ in range(40):
                        self.connect(src=harness.sources(10)[9]).sendall(b"GET / HTTP/1.1\r\nX-Pad: " + b"a" * 7980)
                play = self.play(3)
                mark = self.srv.mark()
                peer = subprocess.Popen([sys.executable, PEER, self.sock, point, act], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE)
                self.addCleanup(lambda p=peer: (p.kill(), p.communicate()))
                self.assertEqual(peer.stdout.readline(), b"at %s\n" % point.encode())
                self.command()
                peer.stdin.write(b"go on\n")
                peer.stdin.flush()
                line = self.srv.wait_log(re.compile(rb"Handover to process %d failed: (.*); serving on" % peer.pid),
                                         mark, timeout=5)
                self.assertRegex(line.group(1).decode(), "^(%s)$" % why)
                if point == "go":  # it had the go-ahead: it must never use the sockets again
                    self.assertEqual(peer.wait(3), -signal.SIGKILL)
                # A peer that hangs with the descriptors keeps every connection it was sent from
                # closing (the bots wait for each one's end at theirs): it goes, as a real one would.
                peer.kill()
                peer.wait()
                self.check_serving()
                self.check_play(play)
        self.assertNotIn(b"Handed over", self.srv.log())

    def test_a_new_process_killed_or_stopped_on_its_way(self):
        args = ["--quiet-log", "--take-over", self.sock, "--handover-socket", self.sock]
        # Its first tick comes an interval after the old process's last, over 200 ms after it starts.
        for delay in (0, 0.05, 0.1, 0.2):
            with self.subTest("killed %d ms after it started" % (delay * 1000)):
                play = self.play(3)
                mark = self.srv.mark()
                new = self.launch(ready=False, args=args)
                time.sleep(delay)
                new.proc.kill()
                self.command()
                new.wait_exit()
                time.sleep(1.2)  # past the hello's deadline, the longest the old process may not know
                self.assertNotIn(b"Handed over", self.srv.log()[mark:])
                self.check_serving()
                self.check_play(play)
        with self.subTest("stopped 50 ms after it started, for 2 s"):
            # Wherever that is (its hello, the offer, its first tick): long before it could serve.
            play = self.play(4)
            mark = self.srv.mark()
            new = self.launch(ready=False, args=args)
            time.sleep(0.05)
            new.proc.send_signal(signal.SIGSTOP)
            self.command()
            self.srv.wait_log(re.compile(rb"Handover to process %d failed: .*; serving on" % new.proc.pid), mark)
            time.sleep(2)
            new.proc.send_signal(signal.SIGCONT)
            # Once continued it finds the old process gone from the socket, or was stopped for good
            # because it had had the go-ahead.
            status = new.wait_exit()
            self.assertIn(status, (1, -signal.SIGKILL))
            if status == 1:
                self.assertIn(b"mazeserver: could not take over", new.stderr())
            self.check_serving()
            self.check_play(play)

    def test_strangers_holding_the_socket_keep_no_successor_out(self):
        play = self.play(4)
        silent = self.fake()
        partial = self.fake()
        partial.sendall(MAGIC[:5])
        conns, sessions, players = self.take_over()
        self.assertEqual(sessions, self.bots + 1)
        self.steer.command("d")
        self.steer.wait_roomdata(lambda rd: rd.vy != 0)
        self.check_play(play, gap_ms=300)  # a handover that succeeds costs no tick

if __name__ == "__main__":
    harness.main()
