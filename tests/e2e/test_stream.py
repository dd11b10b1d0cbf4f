"""Bytes as a stream: requests and frames cut anywhere or packed together are served the same."""

import sys
import time

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
import harness  # noqa: E402
from harness import OP_BINARY, OP_CLOSE, OP_CONT, OP_PING, OP_TEXT, frame, frame_header


def dribble(sock, data, pause=0.003):
    for i in range(len(data)):
        sock.sendall(data[i : i + 1])
        time.sleep(pause)


class Requests(harness.ServerCase):
    def test_join_one_byte_at_a_time(self):
        s = self.connect()
        dribble(s, b"GET / HTTP/1.1\r\nHost: 127.0.0.1:50200\r\ncanijoinpls: 258")
        # 258 may go on with more digits: no answer yet.
        harness.assert_silent_open(s)
        s.sendall(b"\r\n\r\n")
        data, how = harness.recv_until_close(s)
        self.assertEqual(how, "eof")
        self.check_join_reply(data, 258)

    def test_upgrade_one_byte_at_a_time(self):
        pid = self.join(258)
        key = harness.new_key()
        req = harness.upgrade_request(pid, key)
        s = self.connect()
        dribble(s, req[:-1])
        harness.assert_silent_open(s)
        ws = self.upgrade(pid, key, request=req[-1:], sock=s)
        ws.next_roomdata()
        # A frame cut into single bytes is applied once whole.
        dribble(s, frame(OP_TEXT, b"r"), pause=0.02)
        ws.wait_roomdata(lambda rd: rd.vx == 300)

    def test_header_spellings(self):
        key = harness.new_key()
        # HTTP header names are case-insensitive, Connection is a token list, the key is trimmed.
        cases = [
            ("token list", "Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\nSec-WebSocket-Key: %s\r\n"),
            ("lower-case names", "upgrade: websocket\r\nconnection: Upgrade\r\nsec-websocket-key: %s\r\n"),
            ("upper-case names", "UPGRADE: websocket\r\nCONNECTION: Upgrade\r\nSEC-WEBSOCKET-KEY: %s\r\n"),
            ("values in other case", "Upgrade: WebSocket\r\nConnection: keep-alive,UPGRADE\r\nSec-WebSocket-Key: %s\r\n"),
            ("key with blanks around", "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key:  \t%s  \r\n"),
            ("key before the others", "Sec-WebSocket-Key: %s\r\nConnection: Upgrade, keep-alive\r\nUpgrade: websocket\r\n"),
        ]
        for name, headers in cases:
            with self.subTest(name):
                pid = self.join(258)
                req = "GET /?pid=%d HTTP/1.1\r\nHost: 127.0.0.1:50200\r\n" % pid
                req += headers % key + "Sec-WebSocket-Version: 13\r\n\r\n"
                ws = self.upgrade(pid, key, request=req.encode())
                rd = ws.next_roomdata()
                self.assertEqual((rd.hi, rd.lo), (1, 2))
                ws.close()

    def test_frames_right_after_the_upgrade(self):
        pid = self.join(258)
        key = harness.new_key()
        ws = self.upgrade(pid, key, extra=frame(OP_TEXT, b"r") + frame(OP_TEXT, b"u"))
        rd = ws.next_roomdata()
        self.assertEqual((rd.vx, rd.vy), (300, 300), rd.payload)

    def test_too_long_request(self):
        # 8192 bytes without the end of a header block may still become a request.
        s = self.connect()
        s.sendall(b"GET /" + b"a" * 8187)
        harness.assert_silent_open(s)
        mark = self.srv.mark()
        self.refused(b"a", sock=s)
        self.srv.wait_log("Wrong greeting message\n", start=mark)


class Frames(harness.ServerCase):
    def session(self, requested=258):
        pid = self.join(requested)
        ws = self.upgrade(pid)
        ws.next_roomdata()
        return pid, ws

    def test_commands(self):
        _, ws = self.session()
        # (frames sent in one write, velocity afterwards)
        steps = [
            ([(OP_TEXT, b"r")], (300, 0)),
            ([(OP_BINARY, b"u")], (300, 300)),
            ([(OP_CONT, b"L")], (0, 300)),
            ([(OP_TEXT, b"D"), (OP_TEXT, b"l")], (-300, 0)),
            ([(OP_TEXT, b"dR")], (-300, -300)),
            ([(OP_TEXT, b"x"), (OP_TEXT, b"U")], (-300, 0)),
            ([(OP_TEXT, b"r"), (OP_TEXT, b"u"), (OP_TEXT, b"R"), (OP_TEXT, b"d")], (0, -300)),
            ([(OP_TEXT, b"r" + b"." * 4095)], (300, -300)),
            ([(OP_TEXT, b"L"), (OP_TEXT, b"U")], (0, 0)),
        ]
        for sent, vel in steps:
            with self.subTest(sent=[(op, p[:8]) for op, p in sent]):
                ws.send(b"".join(frame(op, p) for op, p in sent))
                ws.wait_roomdata(lambda rd: (rd.vx, rd.vy) == vel)
                # and it stays so: no later frame of the write was lost or applied twice
                rd = ws.next_roomdata(timeout=1.0)
                self.assertEqual((rd.vx, rd.vy), vel)

    def test_pings_echo_their_payload(self):
        _, ws = self.session()
        payloads = [b"", b"hello", bytes(range(125))]
        for p in payloads:
            with self.subTest(len=len(p)):
                ws.send(frame(OP_PING, p))
                self.assertEqual(ws.next_control().raw, bytes([0x8A, len(p)]) + p)
        # all at once: answered in order
        ws.send(b"".join(frame(OP_PING, p) for p in payloads))
        for p in payloads:
            self.assertEqual(ws.next_control().raw, bytes([0x8A, len(p)]) + p)

    def test_oversized_frames(self):
        cases = [
            ("4097, 16-bit length", frame_header(OP_TEXT, 4097)),
            ("65535, 16-bit length", frame_header(OP_BINARY, 65535)),
            ("65536, 64-bit length", frame_header(OP_TEXT, 65536)),
            ("2^63, 64-bit length", frame_header(OP_TEXT, 2**63)),
        ]
        pid = self.join(258)
        for name, head in cases:
            with self.subTest(name):
                ws = self.upgrade(pid)
                mark = self.srv.mark()
                ws.send(head)
                self.assertEqual(ws.next_control().raw, b"\x88\x02\x03\xf1")
                ws.expect_closed()
                self.srv.wait_log("! weird packet received: ", start=mark)

    def test_close_frames(self):
        # (close payload sent, close frame expected back)
        cases = [
            (b"", b"\x88\x00"),
            (b"\x03\xe8", b"\x88\x02\x03\xe8"),
            (b"\x0f\xa0bye", b"\x88\x02\x0f\xa0"),
        ]
        pid = self.join(258)
        for sent, reply in cases:
            with self.subTest(sent=sent):
                # the previous session's player is free again at once
                ws = self.upgrade(pid)
                mark = self.srv.mark()
                ws.send(frame(OP_CLOSE, sent))
                self.assertEqual(ws.next_control().raw, reply)
                self.assertEqual(ws.expect_closed(), "eof")
                self.srv.wait_log("Close received. Closing.\n", start=mark)


if __name__ == "__main__":
    harness.main()
