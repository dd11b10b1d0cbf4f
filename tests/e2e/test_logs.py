"""The diagnostic log: each path a connection can take leaves its own line."""

import re
import socket
import struct
import sys

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
import harness  # noqa: E402
from harness import OP_PING, OP_PONG, frame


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


if __name__ == "__main__":
    harness.main()
