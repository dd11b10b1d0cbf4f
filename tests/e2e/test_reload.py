"""SIGHUP makes a server with --handover-socket start its own successor from the binary's path,
with its own options: the successor takes over through the handover, names itself to the service
manager (NOTIFY_SOCKET) and in the pid file, and no session notices. A successor that fails is
reaped and logged, and the server serves on; without a handover socket SIGHUP changes nothing."""

import os
import re
import shutil
import signal
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
import harness  # noqa: E402


class ReloadCase(harness.ServerCase):
    autostart = False

    def setUp(self):
        super().setUp()
        # A successor outlives its parent; as their subreaper, this test can wait for it and
        # stop it, as systemd would.
        harness.subreaper()
        self.dir = tempfile.mkdtemp(prefix="mazereload-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.sock = os.path.join(self.dir, "handover.sock")
        self.pidfile = os.path.join(self.dir, "mazeserver.pid")

    def notify_socket(self, address):
        n = harness.Notify(address)
        self.addCleanup(n.close)
        saved = os.environ.get("NOTIFY_SOCKET")
        os.environ["NOTIFY_SOCKET"] = n.name
        self.addCleanup(lambda: os.environ.pop("NOTIFY_SOCKET") if saved is None
                        else os.environ.__setitem__("NOTIFY_SOCKET", saved))
        return n

    def stop_later(self, pid):
        def stop():
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                return
            harness.gone(pid)
        self.addCleanup(stop)

    def pid_in_file(self):
        with open(self.pidfile) as f:
            return int(f.read())

    def test_sighup_hands_every_session_to_a_successor_the_service_manager_follows(self):
        notify = self.notify_socket(os.path.join(self.dir, "notify"))
        srv = self.launch(args=["--quiet-log", "--handover-socket", self.sock, "--pid-file", self.pidfile])
        self.assertEqual(notify.next(), b"READY=1")
        self.assertEqual(self.pid_in_file(), srv.proc.pid)
        log = srv.log  # the successors inherit its standard output
        maze = srv.maze()
        sessions = [self.upgrade(self.join(k)) for k in (3, 4, 5)]
        for ws in sessions:
            ws.command("r")
            ws.wait_roomdata(lambda rd: rd.vx == 300)

        old = srv.proc.pid
        for turn in range(2):  # the successor, started with --take-over, reloads in its turn
            mark = srv.mark()
            os.kill(old, signal.SIGHUP)
            new = int(srv.wait_log(re.compile(rb"Reload: started process (\d+) to take over"), mark).group(1))
            self.stop_later(new)
            srv.wait_log(re.compile(rb"Handed over to process %d: \d+ connections \(3 sessions\)" % new), mark, timeout=10)
            self.assertEqual(srv.wait_exit() if turn == 0 else harness.gone(old), 0)
            self.assertEqual(notify.next(), b"MAINPID=%d\nREADY=1" % new)
            self.assertEqual(self.pid_in_file(), new)
            srv.wait_log(b"Serving in place of the old process", mark)
            # Every session goes on, frame after frame and never a close, and still steers.
            for ws in sessions:
                for _ in range(3):
                    ws.next_roomdata()
                ws.command("R")
                ws.wait_roomdata(lambda rd: rd.vx == 0)
                ws.command("r")
                ws.wait_roomdata(lambda rd: rd.vx == 300)
            self.assertEqual(self.join(9) & 0xFFFF, 9)
            self.assertNotIn(b"Reload: process", log()[mark:])
            old = new
        self.assertEqual(srv.maze(), maze)
        os.kill(old, signal.SIGTERM)
        self.assertEqual(harness.gone(old), 0)
        self.assertFalse(os.path.exists(self.pidfile), "the pid file outlived the server")
        self.srv = None  # the first process ended on purpose

    def test_sighup_without_a_handover_socket_changes_nothing(self):
        notify = self.notify_socket("\0mazereload-%d" % os.getpid())  # an abstract name, as "@..."
        srv = self.srv = self.launch(args=["--quiet-log"])
        self.assertEqual(notify.next(), b"READY=1")
        ws = self.upgrade(self.join(3))
        for _ in range(2):
            mark = srv.mark()
            os.kill(srv.proc.pid, signal.SIGHUP)
            srv.wait_log(b"Reload: not possible without a handover socket; this SIGHUP is ignored\n", mark)
            ws.command("d")
            ws.wait_roomdata(lambda rd: rd.vy != 0)
            ws.command("D")
            ws.wait_roomdata(lambda rd: rd.vy == 0)
        self.assertNotIn(b"Reload: started", srv.log())

    def test_a_successor_that_fails_is_reaped_and_the_server_serves_on(self):
        # The server runs from a copy; an upgrade that is broken then lands on that path.
        binary = os.path.join(self.dir, "mazeserver")
        shutil.copy(harness.BINARY, binary)
        srv = self.srv = self.launch(binary=binary, args=["--quiet-log", "--handover-socket", self.sock,
                                                          "--state-fresh", "--state-file",
                                                          os.path.join(self.dir, "state")])
        ws = self.upgrade(self.join(3))
        go = os.path.join(self.dir, "go")
        os.mkfifo(go)
        broken = os.path.join(self.dir, "broken")
        with open(broken, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$0" "$@" >"%s/args"\nread line <"%s"\nexit 3\n' % (self.dir, go))
        os.chmod(broken, 0o755)
        os.rename(broken, binary)

        mark = srv.mark()
        os.kill(srv.proc.pid, signal.SIGHUP)
        child = int(srv.wait_log(re.compile(rb"Reload: started process (\d+) to take over"), mark).group(1))
        os.kill(srv.proc.pid, signal.SIGHUP)  # while the first is under way
        srv.wait_log(b"Reload: process %d is taking over already; this SIGHUP is ignored\n" % child, mark)
        end = harness.deadline(3)
        while not os.path.exists(os.path.join(self.dir, "args")) and harness.left(end) > 0:
            time.sleep(0.02)
        with open(go, "w") as f:
            f.write("now\n")
        srv.wait_log(b"Reload: process %d exited with status 3 without taking over; serving on\n" % child, mark)
        self.assertFalse(os.path.exists("/proc/%d" % child), "the failed successor was left a zombie")
        # Its own path and options, without --state-fresh, with --take-over of the server's socket.
        io = ["--io", os.environ["MAZESERVER_IO"]] if os.environ.get("MAZESERVER_IO") else []
        with open(os.path.join(self.dir, "args")) as f:
            self.assertEqual(f.read().splitlines(), [binary, "--quiet-log", "--handover-socket", self.sock,
                                                     "--state-file", os.path.join(self.dir, "state")] + io
                             + ["--take-over", self.sock])
        ws.command("l")
        ws.wait_roomdata(lambda rd: rd.vx == -300)
        self.assertEqual(self.join(4) & 0xFFFF, 4)
        self.assertEqual(len(srv.findall(b"Reload: started process")), 1)


if __name__ == "__main__":
    harness.main()
