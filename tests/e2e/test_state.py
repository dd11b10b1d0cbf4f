"""The state file: a restart, a crash or a stop forgets no player; a damaged file stops the start
and stays as it was, and so does anything at its path that is no file of ours; a failed write
keeps the last good file and the server serving, nothing beside the file blocks a write, and a
handover never lets an older state land over a newer one.

The whole module runs in a private mount namespace of its own, so it can mount a small tmpfs."""

import ctypes
import errno
import glob
import os
import re
import resource
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import zlib

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
import harness  # noqa: E402
from harness import position  # noqa: E402

SPEED = 300  # thousandths of a cell per second
CLONE_NEWNS = 0x00020000


def private_mounts():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNS)")
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)


def seal(body):
    """A whole state file around a header and payload: the checksum appended."""
    return body + struct.pack("<I", zlib.crc32(body))


def crowd(good, n):
    """The state file `good` with its players replaced by n idle ones: a write of it takes a while."""
    payload = good[20:-4]
    at = 4
    for _ in range(struct.unpack_from("<I", payload)[0]):
        rid, width = struct.unpack_from("<II", payload, at)
        at += 8 + width * width
    at += 4 + 4 * struct.unpack_from("<I", payload, at)[0]
    player = struct.Struct("<IIiiiiB")
    body = payload[:at] + struct.pack("<Q", n) + b"".join(player.pack(pid, 0, 0, 0, 0, 0, 0) for pid in range(1, n + 1))
    return seal(b"MAZESTAT" + struct.pack("<IQ", 1, len(body)) + body)


def children(pid):
    kids = []
    for path in glob.glob("/proc/%d/task/*/children" % pid):
        with open(path) as f:
            kids += [int(k) for k in f.read().split()]
    return kids


def run_state(pid):
    """A process's state letter (R, S, T, Z...), or None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return None


class StateCase(harness.ServerCase):
    autostart = False

    def setUp(self):
        super().setUp()
        self.dir = tempfile.mkdtemp(prefix="mazestate-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.dir])
        self.path = os.path.join(self.dir, "maze.state")

    def serve(self, *extra, interval=None):
        args = ["--quiet-log", "--state-file", self.path] + list(extra)
        if interval is not None:
            args += ["--state-interval", str(interval)]
        self.srv = self.launch(args=args)
        return self.srv

    def halt(self):
        """Stops the server as a deployment would (SIGTERM); the test goes on without one."""
        srv, self.srv = self.srv, None
        srv.stop()
        self.assertEqual(srv.proc.returncode, 0)
        return srv

    def kill9(self):
        self.srv.proc.kill()  # SIGKILL: nothing is written on the way out
        self.srv.proc.wait(5)

    def play(self, pid):
        ws = self.upgrade(pid)
        return ws, ws.next_roomdata()

    def at_rest(self, ws):
        """Stops the player and returns its first frame at rest."""
        ws.command("R")  # a frame steers by its first letter alone
        ws.command("U")
        ws.wait_roomdata(lambda rd: rd.vx == 0 and rd.vy == 0)
        return ws.next_roomdata()

    def contents(self):
        with open(self.path, "rb") as f:
            return f.read()

    def writes(self, start=0):
        return len(self.srv.findall(b"Wrote the state file ", start))

    def wait_writes(self, n, start=0, timeout=5.0):
        end = harness.deadline(timeout)
        while self.writes(start) < n:
            if harness.left(end) <= 0:
                self.fail("fewer than %d state writes within %.1f s" % (n, timeout))
            time.sleep(0.05)


class Restart(StateCase):
    def test_stop_writes_and_a_restart_resumes_every_player(self):
        srv = self.serve(interval=3600)  # no write but the stop's
        maze = srv.maze()
        self.assertIn(b"No state file at " + self.path.encode(), srv.log())
        idle = self.join(7)  # joined, never played
        pid = self.join(258)
        ws, rd = self.play(pid)
        ws.command("r")
        ws.wait_roomdata(lambda rd: rd.vx == SPEED)
        time.sleep(0.5)
        before = self.at_rest(ws)
        self.halt()
        self.assertIn(b"Wrote the state file %s at the stop: 2 players" % self.path.encode(), srv.log())
        self.assertEqual(stat.S_IMODE(os.stat(self.path).st_mode), 0o600)
        self.assertEqual(sorted(os.listdir(self.dir)), ["maze.state"])  # no temporary file left

        srv = self.serve(interval=3600)
        self.assertEqual(srv.maze(), maze)
        srv.wait_log(b"Loaded the state file %s: 1 room(s), 2 players" % self.path.encode())
        ws, rd = self.play(pid)
        self.assertEqual(position(maze, rd), position(maze, before))
        self.assertEqual((rd.vx, rd.vy, rd.hi, rd.lo), (0, 0, before.hi, before.lo))
        ws2, _ = self.play(idle)
        self.assertEqual(self.join(9) & 0xFFFF, 9)  # and joins go on as ever

    def test_crash_loses_at_most_one_interval_of_movement(self):
        interval = 1
        srv = self.serve(interval=interval)
        maze = srv.maze()
        pid = self.join(300)
        ws, rd = self.play(pid)
        x, y = position(maze, rd)
        # Toward the middle of the room, so the walk stays inside it.
        ws.command("r" if x < 5000 else "l")
        ws.command("u" if y < 5000 else "d")
        mark = srv.mark()
        last = rd
        end = harness.deadline(10)
        while self.writes(mark) < 3 and harness.left(end) > 0:
            last = ws.next_roomdata()
        self.assertGreaterEqual(self.writes(mark), 3, "state writes every second")
        self.assertNotEqual((last.vx, last.vy), (0, 0))
        self.kill9()
        ws.close()

        srv = self.serve(interval=interval)
        self.assertEqual(srv.maze(), maze)
        ws, rd = self.play(pid)
        x0, y0 = position(maze, last)
        x1, y1 = position(maze, rd)
        # The file is at most one interval old, and a write takes a few milliseconds; a tick is
        # 200 ms of movement either way.
        bound = SPEED * (interval + 0.2) + 50
        self.assertLessEqual(abs(x1 - x0), bound, "x: %d before the crash, %d after" % (x0, x1))
        self.assertLessEqual(abs(y1 - y0), bound, "y: %d before the crash, %d after" % (y0, y1))
        self.assertEqual((rd.vx, rd.vy), (last.vx, last.vy), "the player walks on as it did")

    def test_max_players_below_the_file_gives_up_the_oldest_idle(self):
        self.serve(interval=3600)
        pids = [self.join(n) for n in (1, 2, 3, 4)]
        ws, _ = self.play(pids[0])  # had a session at the stop: the freshest of all after a load
        self.halt()

        srv = self.serve("--max-players", "2", interval=3600)
        srv.wait_log(b"Gave up 2 players, oldest without a session first: --max-players is 2")
        for gone in pids[1:3]:
            self.refused(harness.upgrade_request(gone, harness.new_key()))
        self.play(pids[3])
        self.play(pids[0])


class BadFile(StateCase):
    def good_file(self):
        self.serve(interval=3600)
        self.join(5)
        self.halt()
        return self.contents()

    def test_refused_at_start_and_left_as_it_was(self):
        good = self.good_file()
        flipped = bytearray(good)
        flipped[40] ^= 0x04
        v2 = good[:8] + struct.pack("<I", 2) + good[12:-4]
        cases = [
            ("a flipped byte", bytes(flipped), "checksum mismatch: the file is damaged"),
            ("cut short", good[:-30], "cut short at %d bytes, of %d" % (len(good) - 30, len(good))),
            ("empty", b"", "empty file"),
            ("another program's", b"#!/bin/sh\nexit 0\n", "not a state file of this server (wrong magic)"),
            ("a newer version", seal(v2), "format version 2, and this build reads version 1 only"),
        ]
        for name, data, why in cases:
            with self.subTest(name):
                with open(self.path, "wb") as f:
                    f.write(data)
                os.utime(self.path, (1000000000, 1000000000))
                srv = self.launch(ready=False, args=["--state-file", self.path, "--state-interval", "1"])
                self.assertEqual(srv.wait_exit(), 1)
                err = srv.stderr().decode()
                self.assertIn("the state file %s cannot be used: %s" % (self.path, why), err)
                self.assertIn("--state-fresh", err)
                self.assertEqual(self.contents(), data)
                self.assertEqual(os.stat(self.path).st_mtime, 1000000000)
                self.assertEqual(sorted(os.listdir(self.dir)), ["maze.state"])

    def test_no_file_of_ours_refused_from_its_first_bytes(self):
        """What open() would wait on, or what is far too big, is refused at once, read no further
        than its head: under a memory limit a sixth of the file's size the start still ends with
        exit 1 and the reason, not an abort."""
        big = 3 << 30
        limit = 512 << 20

        def sparse(head):
            def make():
                with open(self.path, "wb") as f:
                    f.write(head)
                    f.truncate(big)
            return make

        cases = [
            ("a FIFO", lambda: os.mkfifo(self.path, 0o600), "not a regular file but a FIFO"),
            ("a directory", lambda: os.mkdir(self.path, 0o700), "not a regular file but a directory"),
            ("3 GiB of zeros", sparse(b""), "not a state file of this server (wrong magic)"),
            ("3 GiB announced by a right head", sparse(b"MAZESTAT" + struct.pack("<IQ", 1, big - 24)),
             "not enough memory to load its %d bytes" % big),
        ]
        # AddressSanitizer maps terabytes of shadow memory at start, so no address-space limit
        # can apply to it: there the cases run without one, but for the file it must load whole.
        asan = harness.sanitized()
        for name, make, why in cases:
            with self.subTest(name):
                if asan and why.startswith("not enough memory"):
                    continue
                make()
                try:
                    before = os.lstat(self.path)
                    preexec = None if asan else lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
                    srv = self.launch(ready=False, preexec=preexec, args=["--state-file", self.path])
                    self.assertEqual(srv.wait_exit(), 1)
                    self.assertIn("the state file %s cannot be used: %s." % (self.path, why), srv.stderr().decode())
                    after = os.lstat(self.path)
                    self.assertEqual((after.st_mode, after.st_size, after.st_mtime_ns),
                                     (before.st_mode, before.st_size, before.st_mtime_ns))
                    self.assertEqual(sorted(os.listdir(self.dir)), ["maze.state"])
                finally:  # the next case's open() must not meet this one's FIFO
                    (os.rmdir if os.path.isdir(self.path) else os.remove)(self.path)

    def test_fresh_start_keeps_the_old_file_aside(self):
        good = self.good_file()
        damaged = good[:-1] + bytes([good[-1] ^ 1])
        with open(self.path, "wb") as f:
            f.write(damaged)
        srv = self.serve("--state-fresh", interval=3600)
        m = srv.wait_log(re.compile(rb"Starting afresh: the state file \S+ was renamed to (\S+)\n"))
        aside = m.group(1).decode()
        self.assertEqual(os.path.dirname(aside), self.dir)
        with open(aside, "rb") as f:
            self.assertEqual(f.read(), damaged)
        self.assertFalse(os.path.exists(self.path))
        self.join(6)
        self.halt()
        self.assertEqual(len(self.contents()), len(good))  # a new maze and one player again
        with open(aside, "rb") as f:
            self.assertEqual(f.read(), damaged)


class FailedWrite(StateCase):
    """A write that fails (a full disk, a file system gone read-only) keeps the last good file,
    and the server serves on; once the disk has room again, writing resumes."""

    def mount_small(self):
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k,mode=0700", "tmpfs", self.dir], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", self.dir])

    def fill(self):
        filler = os.path.join(self.dir, "filler")
        with open(filler, "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0" * 4096)
            except OSError:
                pass
        return filler

    def test_failed_write_keeps_the_old_file(self):
        ways = [
            ("a full disk", self.fill, os.remove, "No space left on device"),
            ("read-only", lambda: subprocess.run(["mount", "-o", "remount,ro", self.dir], check=True),
             lambda _: subprocess.run(["mount", "-o", "remount,rw", self.dir], check=True), "Read-only file system"),
        ]
        self.mount_small()
        srv = self.serve(interval=1)
        pid = self.join(11)
        ws, _ = self.play(pid)
        for name, fail, heal, errtext in ways:
            with self.subTest(name):
                mark = srv.mark()
                self.wait_writes(1, mark)
                good = self.contents()
                token = fail()
                mark = srv.mark()
                self.join(12)  # a change the failed writes cannot keep
                m = srv.wait_log(re.compile(rb"Could not write the state file \S+: ([^\n]*); the previous one stays\n"), mark)
                self.assertIn(errtext.encode(), m.group(1))
                self.assertEqual(self.contents(), good)
                self.assertEqual([n for n in os.listdir(self.dir) if n != "filler"], ["maze.state"])
                ws.next_roomdata()  # the session is served on
                self.join(13)
                heal(token)
                mark = srv.mark()
                self.wait_writes(1, mark)
                self.assertGreater(len(self.contents()), len(good))

    def test_with_no_file_yet_no_previous_one_is_claimed(self):
        self.mount_small()
        self.fill()
        srv = self.serve(interval=1)
        srv.wait_log(b"No state file at " + self.path.encode())
        self.join(14)
        m = srv.wait_log(re.compile(rb"Could not write the state file \S+: ([^\n]*); there is no previous one\n"),
                         timeout=10)
        self.assertIn(b"No space left on device", m.group(1))
        self.halt()
        m = re.search(rb"Could not write the state file \S+ at the stop: ([^\n]*); there is no previous one\n",
                      srv.log())
        self.assertIsNotNone(m, "the stop's failed write")
        self.assertIn(b"No space left on device", m.group(1))
        self.assertNotIn(b"previous one stays", srv.log())
        self.assertEqual(os.listdir(self.dir), ["filler"])


class Beside(StateCase):
    """A write makes its temporary file anew under a name of its own, so nothing anyone put
    beside the state file (here a directory where a fixed temporary name would be) blocks it,
    and none outlives its write; as much on a file system where a temporary file must be named
    from the start (one without O_TMPFILE, played here by a filter that refuses it)."""

    def test_nothing_beside_the_file_blocks_a_write(self):
        openat, o_tmpfile_bit = 257, 0o20000000
        ways = [
            ("nameless until whole", None),
            ("named from the start", lambda: harness.refuse_flag(openat, 2, o_tmpfile_bit, errno.EOPNOTSUPP)),
        ]
        os.mkdir(self.path + ".tmp")
        for name, preexec in ways:
            with self.subTest(name):
                if os.path.exists(self.path):
                    os.remove(self.path)
                self.srv = self.launch(preexec=preexec, args=["--quiet-log", "--state-file", self.path,
                                                              "--state-interval", "1"])
                pid = self.join(21)
                self.wait_writes(2, self.srv.mark(), timeout=10)
                srv = self.halt()
                self.assertIn(b"Wrote the state file %s at the stop: 1 players" % self.path.encode(), srv.log())
                self.assertNotIn(b"Could not write", srv.log())
                self.assertEqual(sorted(os.listdir(self.dir)), ["maze.state", "maze.state.tmp"])
                self.assertEqual(stat.S_IMODE(os.stat(self.path).st_mode), 0o600)
                srv = self.serve(interval=3600)
                srv.wait_log(b"Loaded the state file %s: 1 room(s), 1 players" % self.path.encode())
                self.play(pid)
                self.halt()


class Handover(StateCase):
    def test_a_write_under_way_ends_before_the_state_moves(self):
        """The new process writes the state from its go-ahead on; a write of the old process's
        landing after that would put an older state over a newer one. The test holds one of the
        old process's writes mid-way (SIGSTOP), so the handover is sure to meet one."""
        self.serve(interval=3600)
        self.join(5)
        self.halt()
        # Enough players for a write to be caught under way, few enough for the handover's bound on
        # the stand-still (200 ms and 5 us a player) under the sanitizers too.
        n = 20000
        crowded = crowd(self.contents(), n)
        with open(self.path, "wb") as f:
            f.write(crowded)
        sock = os.path.join(self.dir, "h.sock")
        old = self.serve("--handover-socket", sock, interval=1)
        old.wait_log(b"Loaded the state file %s: 1 room(s), %d players" % (self.path.encode(), n))
        end = harness.deadline(10)
        writer = None
        while writer is None and harness.left(end) > 0:
            for kid in children(old.proc.pid):
                os.kill(kid, signal.SIGSTOP)
                while run_state(kid) not in ("T", "Z", None):
                    time.sleep(0.001)
                if run_state(kid) == "T":
                    writer = kid
                    break
            time.sleep(0.001)
        self.assertIsNotNone(writer, "no state write caught under way within 10 s")
        mark = old.mark()
        new = self.launch(ready=False, args=["--quiet-log", "--take-over", sock, "--state-file", self.path,
                                             "--state-interval", "1"])
        new.wait_log(b"Serving in place of the old process", timeout=10)
        self.assertEqual(old.wait_exit(), 0)
        self.srv = new
        log = old.log()[mark:]
        handed = log.find(b"Handed over to process %d" % new.proc.pid)
        self.assertGreater(handed, 0)
        # Reaped before the offer, as its line says; one stopped just after its report says so.
        ended = re.search(rb"Stopped the state write \(process %d\) for the handover before it ended; "
                          rb"the previous state file stays\n|Wrote the state file " % writer, log)
        self.assertIsNotNone(ended, "how the held write ended")
        self.assertLess(ended.start(), handed)
        self.assertNotIn(b"state write", log[handed:])
        self.assertNotIn(b"state file", log[handed:])
        self.assertIsNone(run_state(writer))
        new.wait_log(b"Wrote the state file %s: %d players" % (self.path.encode(), n), timeout=10)
        self.assertEqual(sorted(os.listdir(self.dir)), ["h.sock", "maze.state"])


if __name__ == "__main__":
    private_mounts()
    harness.main()
