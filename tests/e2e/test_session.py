"""Whole sessions: join, upgrade, the 200 ms roomdata stream, steering, closing and coming back."""

import socket
import statistics
import sys

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
import harness  # noqa: E402
from harness import OP_CLOSE, OP_PONG, frame, position


class Session(harness.ServerCase):
    def test_whole_session(self):
        srv = self.srv
        maze = srv.maze()
        pid = self.join(258)
        key = harness.new_key()
        ws = self.upgrade(pid, key)
        ws.send(frame(OP_PONG))  # the answer every RFC 6455 client gives to the server's ping
        srv.wait_log("  pong received")

        # About two seconds at rest: one frame per tick, all naming the player and not moving.
        frames = [ws.next_roomdata(timeout=1.0) for _ in range(11)]
        gaps = [b.t - a.t for a, b in zip(frames, frames[1:])]
        self.assertTrue(0.15 <= statistics.median(gaps) <= 0.25, "gaps between frames: %r" % gaps)
        self.assertLess(max(gaps), 0.6, "gaps between frames: %r" % gaps)
        for rd in frames:
            self.assertEqual((rd.vx, rd.vy, rd.hi, rd.lo, rd.looped), (0, 0, 1, 2, 0), rd.payload)
        self.assertEqual(len({(rd.window, rd.rx, rd.ry) for rd in frames}), 1, "a player at rest moved")
        x0, y0 = position(maze, frames[-1])
        self.assertTrue(0 < x0 < 10000 and 0 < y0 < 10000, "placed outside the room: %r" % ((x0, y0),))

        # A second session for the same live player waits while the first is pinged; the first
        # answers, so the second is refused with a close frame saying so, and the first carries on.
        mark = srv.mark()
        other_key = harness.new_key()
        other = harness.Ws(self.connect())
        other.send(harness.upgrade_request(pid, other_key))
        self.assertEqual(ws.next_control(timeout=1.0).raw, b"\x89\x00", "the probe")
        ws.send(frame(OP_PONG))
        self.assertEqual(other.read_head(), harness.reply_101(harness.accept_for(other_key)))
        self.assertEqual(other.recv_frame().raw, b"\x88\x0b\x11\x39pid taken", "close 4409")
        self.assertEqual(other.expect_closed(), "eof")
        srv.wait_log("Player with this pid already connected\n", start=mark)
        for _ in range(3):
            ws.next_roomdata(timeout=1.0)

        # r: about 60 thousandths to the right per tick, y untouched.
        ws.command("r")
        track = [ws.wait_roomdata(lambda rd: rd.vx == 300)]
        track += [ws.next_roomdata(timeout=1.0) for _ in range(7)]
        pos = [position(maze, rd) for rd in track]
        steps = [b[0] - a[0] for a, b in zip(pos, pos[1:])]
        self.assertTrue(all(30 <= s <= 120 for s in steps), "x steps per tick: %r" % steps)
        self.assertTrue(50 <= statistics.median(steps) <= 70, "x steps per tick: %r" % steps)
        self.assertEqual({p[1] for p in pos}, {y0}, "y changed while moving along x")
        self.assertTrue(all((rd.vx, rd.vy) == (300, 0) for rd in track))

        # R: stopped, and staying put.
        ws.command("R")
        last = ws.wait_roomdata(lambda rd: rd.vx == 0)
        for _ in range(3):
            rd = ws.next_roomdata(timeout=1.0)
            self.assertEqual((rd.window, rd.rx, rd.ry, rd.vx, rd.vy), (last.window, last.rx, last.ry, 0, 0))

        # Close with 1000: echoed, then the server closes.
        mark = srv.mark()
        ws.send(frame(OP_CLOSE, b"\x03\xe8"))
        self.assertEqual(ws.next_control(timeout=2.0).raw, b"\x88\x02\x03\xe8")
        self.assertEqual(ws.expect_closed(), "eof")
        srv.wait_log("Close received. Closing.\n", start=mark)

        # The player is free again at once and resumes where it stood.
        ws2 = self.upgrade(pid, key)
        rd = ws2.next_roomdata(timeout=1.0)
        self.assertEqual((rd.window, rd.rx, rd.ry), (last.window, last.rx, last.ry))
        self.assertEqual((rd.vx, rd.vy, rd.hi, rd.lo, rd.looped), (0, 0, 1, 2, 0))

    def test_rfc6455_sample_key(self):
        pid = self.join(1)
        s = self.connect()
        s.sendall(harness.upgrade_request(pid, "dGhlIHNhbXBsZSBub25jZQ=="))
        ws = harness.Ws(s)
        self.assertEqual(
            ws.read_head(),
            b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
        )
        self.assertEqual(ws.recv_frame().raw, b"\x89\x00")

    def test_ipv6(self):
        pid = self.join(258, family=socket.AF_INET6)
        ws = self.upgrade(pid, family=socket.AF_INET6)
        rd = ws.next_roomdata()
        self.assertEqual((rd.hi, rd.lo), (1, 2))
        ws.command("u")
        ws.wait_roomdata(lambda rd: rd.vy == 300)
        ws.send(frame(OP_CLOSE, b"\x03\xe9"))
        self.assertEqual(ws.next_control().raw, b"\x88\x02\x03\xe9")
        self.assertEqual(ws.expect_closed(), "eof")

    def test_player_ids(self):
        # requested number -> low half of the id
        cases = [(258, 258), (0, 0), (70000, 4464), (65535, 65535), (-1, 65535)]
        for requested, low in cases:
            with self.subTest(requested=requested):
                pid = self.join(requested)
                self.assertEqual(pid & 0xFFFF, low)
        # Many joins for one number: ids never 0 and never shared.
        ids = [self.join(0) for _ in range(300)]
        self.assertNotIn(0, ids)
        self.assertEqual(len(set(ids)), len(ids), "duplicate player ids")


if __name__ == "__main__":
    harness.main()
