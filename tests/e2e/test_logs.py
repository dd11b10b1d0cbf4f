"""The diagnostic log: each path a connection can take leaves its own line."""

import os
import re
import select
import socket
import struct
import sys

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
import harness  # noqa: E402
from harness import OP_PING, OP_PONG, frame  # noqa: E402
from test_mazebot import report, run_bot  # noqa: E402


class Logs(harness.ServerCase):
    def port_line(self, sock, start):
        return self.srv.wait_log(re.compile(rb"(?m)^%d << PORT$" % sock.getsockname()[1]), start=start)

    def test_connection_lines(self):
        srv = self.srv
        # Log lines do not name their connection: let the readiness probe's teardown pass first.
        srv.wait_log("Suddenly disconnected: error 0x11\n")
        # connect and leave: end-of-file while reading
        mark = srv.mark()
        s = self.connect()
        self.port_line(s, mark)
        s.close()
        srv.wait_log("Suddenly disconnected: error 0x11\n", start=mark)

        # reset by the peer: the error line on stderr, then one teardown
        mark = srv.mark()
        s = self.connect()
        self.port_line(s, mark)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
        srv.wait_log("Suddenly disconnected: error 0x21\n", start=mark)
        self.assertIn(b"Error from bufferevent: Connection reset by peer\n", srv.stderr())
        self.assertEqual(len(srv.findall("Suddenly disconnected", start=mark)), 1)

        # a join: the request, then the close once the reply is out
        mark = srv.mark()
        self.join(258)
        m = srv.wait_log(" [Http request] ", start=mark)
        srv.wait_log("Disconnecting a socket...\n", start=m.end())

    def test_refusals(self):
        srv = self.srv
        pid = self.join(258)
        key = harness.new_key()
        # (name, request, log line); each connection is closed without a reply
        cases = [
            ("no join, no upgrade", b"GET /play HTTP/1.1\r\nHost: 127.0.0.1:50200\r\n\r\n", "Wrong greeting message\n"),
            ("more than 8 KiB", b"GET /" + b"a" * 9000, "Wrong greeting message\n"),
            ("unknown pid", harness.upgrade_request(1, key), "Someone is messing with pid\n"),
        ]
        for name, request, line in cases:
            with self.subTest(name):
                mark = srv.mark()
                self.refused(request)
                srv.wait_log(line, start=mark)

        # No pid=: logged, the connection stays open, and the next request on it is judged afresh.
        mark = srv.mark()
        s = self.connect()
        s.sendall(harness.upgrade_request(pid, key).replace(b"?pid=%d" % pid, b""))
        srv.wait_log("Websocket connection request missing pid=\n", start=mark)
        harness.assert_silent_open(s)
        self.upgrade(pid, key, sock=s).next_roomdata()

    def test_session_lines(self):
        srv = self.srv
        pid = self.join(258)
        key = harness.new_key()
        mark = srv.mark()
        ws = self.upgrade(pid, key)
        srv.wait_log("Client key = '%s' \n" % key, start=mark)

        # Every roomdata frame is logged whole after its sizes.
        rd = ws.next_roomdata()
        n = len(rd.payload)
        self.assertEqual(rd.raw, bytes([0x81, n]) + rd.payload)
        srv.wait_log(b"Nbytes = %d output.size() = %d\n" % (n, n + 2) + rd.raw + b"\n", start=mark)
        srv.wait_log(re.compile(rb"Updating position -?[0-9.e+-]+ -?[0-9.e+-]+\n"), start=mark)

        mark = srv.mark()
        ws.send(frame(OP_PONG))
        srv.wait_log("  pong received\n", start=mark)

        mark = srv.mark()
        ws.send(frame(OP_PING, b"hi"))
        self.assertEqual(ws.next_control().raw, b"\x8a\x02hi")
        srv.wait_log("Ping received. Sending pong.\n", start=mark)


def metrics(case):
    s = case.connect()
    s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
    data, _ = harness.recv_until_close(s)
    s.close()
    body = data.partition(b"\r\n\r\n")[2].decode()
    return harness.parse_metrics(body)


FRAME_SIZES = re.compile(rb"Nbytes = (\d+) output\.size\(\) = (\d+)")
DROPPED = re.compile(rb"(?m)^(\d+) lines dropped$")


class StalledReader(harness.ServerCase):
    autostart = False

    @harness.one_process("each worker holds its own backlog of lines")
    def test_a_reader_that_stops_holds_up_no_player(self):
        # The log on a pipe nobody reads, as a stalled journal would leave it. 300 players log
        # about 250 KB/s in full, past the 1 MiB the server holds for its reader within 5 s.
        rd, wr = os.pipe()
        self.addCleanup(os.close, rd)
        self.launch(stdout=wr)
        os.close(wr)
        rc, out, err = run_bot(["-n", "300", "--duration", "8", "--src-ips", "4", "--json"])
        r = report(self, out, err)
        detail = "report %r\nstderr:\n%s" % (r, err[-3000:])
        self.assertEqual(rc, 0, detail)
        self.assertEqual(r["errors"], {}, detail)
        self.assertEqual((r["up"], r["connected"]), (300, 300), detail)
        # Every frame came, nearly all on time: a stalled log had let through none, or one in
        # eight. The margin is for a shared machine, as in the bots' live test.
        self.assertGreaterEqual(r["frames_received"], r["frames_expected"], detail)
        self.assertGreaterEqual(r["frames_paid"], 0.98 * r["frames_expected"], detail)
        self.assertEqual(r["gaps"], r["frames_received"] - 300, detail)
        self.assertLess(r["gap_p99_ms"], 400, detail)
        before = metrics(self)["mazeserver_log_lines_dropped_total"]
        self.assertGreater(before, 0, "the reader never fell far enough behind to lose a line")

        # The reader comes back: it gets what was held, then the count of what it missed, in
        # whole lines.
        log = bytearray()
        end = harness.deadline(5.0)
        while not DROPPED.search(log) and harness.left(end) > 0:
            if select.select([rd], [], [], harness.left(end))[0]:
                log += os.read(rd, 1 << 20)
        reports = DROPPED.findall(log)
        self.assertEqual(len(reports), 1, harness.printable(log[-3000:]))
        after = metrics(self)["mazeserver_log_lines_dropped_total"]
        self.assertEqual(int(reports[0]), after)
        self.assertGreaterEqual(after, before)
        harness.parse_maze(bytes(log[: log.index(b"\n")]))
        # Each frame's sizes, then the frame: a line cut short would have another length.
        lines = log.split(b"\n")
        for line, nextline in zip(lines, lines[1:-1]):
            m = FRAME_SIZES.search(line)
            if not m:
                continue
            self.assertEqual(m.span(), (0, len(line)), line)
            if not DROPPED.fullmatch(nextline):
                self.assertEqual(len(nextline), int(m.group(2)), "a frame's line cut: %r" % nextline)

if __name__ == "__main__":
    harness.main()
