"""Start-up: the command line, the maze dump first, and a taken port decides between exit and
carrying on."""

import errno
import os
import platform
import socket
import subprocess
import sys
from unittest import mock

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
import harness  # noqa: E402
from harness import PORT, ROOM_WIDTH, V4, V6

OPTION_LINES = (b"\n  --port N ", b"\n  --max-players N ", b"\n  --io send|uring ", b"\n  --help ")
URING_LINE = b"Sending the tick's frames through io_uring"
SEND_LINE = b"Sending the tick's frames with send()"


NR_IO_URING_SETUP, NR_IO_URING_ENTER, NR_IO_URING_REGISTER = 425, 426, 427


def forbid_io_uring(nr=NR_IO_URING_SETUP):
    """In the child before exec: a seccomp filter that fails one io_uring call (io_uring_setup by
    default) with EPERM, as a container runtime's default profile does (x86-64 only)."""
    harness.refuse_calls([nr], errno.EPERM)


def check_maze(test, cells):
    """A perfect maze: passages on both sides, none through the border, all cells connected."""
    w = ROOM_WIDTH
    test.assertEqual(sum(1 for c in cells if c & 16), 1, "exactly one ORIGIN cell")
    passages = 0
    for i, c in enumerate(cells):
        x, y = i % w, i // w
        test.assertNotEqual(c & 15, 0, "cell %d has no passage" % i)
        if c & 1:  # UP leads to row y + 1
            test.assertLess(y, w - 1, "cell %d opens up through the border" % i)
            test.assertTrue(cells[i + w] & 4, "UP of cell %d without DOWN above" % i)
            passages += 1
        if c & 2:
            test.assertLess(x, w - 1, "cell %d opens right through the border" % i)
            test.assertTrue(cells[i + 1] & 8, "RIGHT of cell %d without LEFT beside" % i)
            passages += 1
        if c & 4:
            test.assertGreater(y, 0, "cell %d opens down through the border" % i)
        if c & 8:
            test.assertGreater(x, 0, "cell %d opens left through the border" % i)
    test.assertEqual(passages, w * w - 1)
    seen, todo = {0}, [0]
    while todo:
        i = todo.pop()
        c = cells[i]
        for bit, step in ((1, w), (2, 1), (4, -w), (8, -1)):
            if c & bit and i + step not in seen:
                seen.add(i + step)
                todo.append(i + step)
    test.assertEqual(len(seen), w * w, "cells reachable from cell 0")


class Startup(harness.ServerCase):
    autostart = False

    def test_maze_dump_is_first_line(self):
        srv = self.srv = self.launch()
        cells = srv.maze()
        self.assertEqual(len(cells), ROOM_WIDTH * ROOM_WIDTH)
        check_maze(self, cells)
        # The server still serves after start-up, and keeps serving the same maze.
        pid = self.join(258)
        ws = self.upgrade(pid)
        rd = ws.next_roomdata()
        self.assertEqual(len(harness.locate(cells, rd.window)), 1, "the view is a part of the dumped maze")

    @harness.one_process("the first process logs each worker's start")
    def test_send_path_line_follows_maze_dump(self):
        srv = self.srv = self.launch()
        srv.wait_log(b"Sending the tick's frames ")
        lines = srv.log().split(b"\n")
        harness.parse_maze(lines[0])
        forced = os.environ.get("MAZESERVER_IO")
        if forced:
            self.assertEqual(lines[1], URING_LINE if forced == "uring" else SEND_LINE)
        else:
            self.assertTrue(lines[1] == URING_LINE or lines[1].startswith(SEND_LINE + b": io_uring is unavailable ("),
                            lines[1])
        pid = self.join(258)
        self.upgrade(pid).next_roomdata()

    def test_uring_forbidden_by_seccomp(self):
        if platform.machine() != "x86_64":
            self.skipTest("the seccomp filter here knows x86-64's call numbers only")
        # (arguments, the call refused, the line after the maze dump, the exit status or None while
        # it serves); a ring that can be made but not entered or asked must say so, not blame the kernel
        unavailable = SEND_LINE + b": io_uring is unavailable ("
        cases = [
            ([], NR_IO_URING_SETUP, unavailable + b"Operation not permitted)", None),
            (["--io", "send"], NR_IO_URING_SETUP, SEND_LINE, None),
            (["--io=uring"], NR_IO_URING_SETUP, b"Could not set up io_uring: Operation not permitted. Exiting.", 1),
            ([], NR_IO_URING_ENTER, unavailable + b"cannot enter the ring: Operation not permitted)", None),
            ([], NR_IO_URING_REGISTER, unavailable + b"cannot list its operations: Operation not permitted)", None),
        ]
        for args, nr, line, status in cases:
            with self.subTest(args=args, call=nr):
                srv = self.launch(args=args, ready=status is None, preexec=lambda: forbid_io_uring(nr),
                                  io_from_env=False)
                if status is not None:
                    self.assertEqual(srv.wait_exit(5.0), status)
                    self.assertEqual(srv.log().split(b"\n")[1:], [line, b""])
                    continue
                srv.wait_log(line + b"\n")
                self.assertEqual(srv.log().split(b"\n")[1], line)
                pid = self.join(258)
                self.upgrade(pid).next_roomdata()
                srv.stop()

    @harness.one_process("each worker has its listeners")
    def test_listen_backlog(self):
        # A ramp of joins arrives while a tick runs; the library's default backlog of 128
        # overflowed then, and clients waited seconds for SYN retries.
        self.srv = self.launch()
        out = subprocess.run(["ss", "-Hltn", "sport = :%d" % PORT], capture_output=True, text=True, check=True)
        backlogs = sorted(int(line.split()[2]) for line in out.stdout.splitlines())
        self.assertEqual(backlogs, [4096, 4096], out.stdout)

    def test_ipv4_port_taken_exits_1(self):
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(holder.close)
        holder.bind(("0.0.0.0", PORT))
        holder.listen(1)
        srv = self.launch(ready=False)
        self.assertEqual(srv.wait_exit(5.0), 1)
        log = srv.log()
        harness.parse_maze(log.split(b"\n", 1)[0])
        # The reason on a line of its own, then the line itself as it always was.
        self.assertTrue(log.endswith(b"Could not listen on port %d (IPv4): binding: Address already in use\n"
                                     b"Couldn't create listener. Exiting.\n" % PORT), harness.printable(log[-200:]))

    def test_ipv6_port_taken_carries_on(self):
        holder = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        self.addCleanup(holder.close)
        holder.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        holder.bind(("::", PORT))
        holder.listen(1)
        srv = self.srv = self.launch()
        srv.wait_log("Could not listen on port %d (IPv6): binding: Address already in use\n"
                     "Couldn't listen ipv6. Moving on...\n" % PORT)
        pid = self.join(7)
        self.upgrade(pid).next_roomdata()

    @harness.one_process("the first process logs how its worker ended")
    def test_no_event_backend_exits_255(self):
        # The event library's own switches take away every polling back end it has.
        off = {"EVENT_NOEPOLL": "1", "EVENT_NOPOLL": "1", "EVENT_NOSELECT": "1"}
        with mock.patch.dict(os.environ, off):
            srv = self.launch(ready=False)
        self.assertEqual(srv.wait_exit(5.0), 255)
        log = srv.log()
        harness.parse_maze(log.split(b"\n", 1)[0])
        self.assertTrue(log.endswith(b"Could not create event_base. Exiting.\n"), harness.printable(log[-200:]))

    def run_binary(self, *args):
        return subprocess.run(
            [harness.BINARY, *args], stdin=subprocess.DEVNULL, capture_output=True, timeout=10
        )

    def test_help_prints_usage_and_exits_0(self):
        out = self.run_binary("--help")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stderr, b"")
        self.assertTrue(out.stdout.startswith(b"usage: mazeserver "), out.stdout)
        for line in OPTION_LINES:
            self.assertIn(line, out.stdout)

    def test_bad_option_prints_reason_and_usage_and_exits_2(self):
        for args, why in (
            (["--bogus"], b"unknown option '--bogus'"),
            (["--port", "0"], b"--port wants a port number from 1 to 65535, not '0'"),
            (["--port=80", "--port=81"], b"--port given twice"),
            (["50200"], b"unexpected argument '50200'"),
        ):
            with self.subTest(args=args):
                out = self.run_binary(*args)
                self.assertEqual(out.returncode, 2, out.stderr)
                self.assertEqual(out.stdout, b"", "nothing, not even the maze dump, on stdout")
                head = b"mazeserver: " + why + b"\n\nusage: mazeserver "
                self.assertTrue(out.stderr.startswith(head), out.stderr)
                for line in OPTION_LINES:
                    self.assertIn(line, out.stderr)

    def test_port_moves_both_listeners(self):
        port = PORT + 17
        srv = self.srv = self.launch(args=["--port=%d" % port], port=port)
        harness.parse_maze(srv.first_line())
        for family, host, requested in ((socket.AF_INET, V4, 31), (socket.AF_INET6, V6, 32)):
            with self.subTest(family=family):
                s = socket.socket(family, socket.SOCK_STREAM)
                self.addCleanup(s.close)
                s.settimeout(3.0)
                s.connect((host, port))
                s.sendall(harness.join_request(requested))
                data, how = harness.recv_until_close(s)
                self.assertEqual(how, "eof")
                self.check_join_reply(data, requested)
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection((V4, PORT), timeout=0.5).close()


if __name__ == "__main__":
    harness.main()
