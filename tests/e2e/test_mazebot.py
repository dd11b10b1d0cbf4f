"""mazebot, the load-testing bot: a short run against the live server, then against a scripted
fake server that breaks one protocol rule at a time, so that every check the bot claims to make
is seen to fire (and to stay quiet when nothing is wrong)."""

import json
import os
import re
import select
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
import harness  # noqa: E402

TICK = 0.2
LETTERS = set(b"udlrUDLR")


def bot_path():
    return os.path.join(os.path.dirname(harness.BINARY), "mazebot")


def run_bot(args, timeout=120):
    """Runs mazebot to its end: (exit status, stdout, stderr)."""
    proc = subprocess.run([bot_path()] + args, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    return proc.returncode, proc.stdout.decode("utf-8", "replace"), proc.stderr.decode("utf-8", "replace")


def report(test, out, err):
    """The one JSON object mazebot prints with --json."""
    lines = out.splitlines()
    test.assertEqual(len(lines), 1, "stdout is not one line:\n%s\nstderr:\n%s" % (out, err[-3000:]))
    return json.loads(lines[0])


class Live(harness.ServerCase):
    def test_fifty_players(self):
        mark = self.srv.mark()
        rc, out, err = run_bot(["-n", "50", "--duration", "4", "--json"])
        r = report(self, out, err)
        detail = "report %r\nstderr:\n%s" % (r, err[-3000:])
        self.assertEqual(rc, 0, detail)
        self.assertTrue(r["ok"], detail)
        self.assertEqual((r["players"], r["up"], r["connected"]), (50, 50, 50), detail)
        self.assertEqual(r["errors"], {}, detail)
        # 4 s of play is 20 ticks for each of 50 players, the last one still on its way at the
        # stop and not owed; the ramp adds a little.
        self.assertGreaterEqual(r["frames_expected"], 50 * 19, detail)
        self.assertGreaterEqual(r["frames_paid"], 0.95 * r["frames_expected"], detail)
        self.assertLessEqual(r["frames_paid"], 1.02 * r["frames_expected"], detail)
        self.assertLessEqual(r["frames_paid"], r["frames_received"], detail)
        self.assertEqual(r["gaps"], r["frames_received"] - 50, detail)
        self.assertLess(r["gap_p99_ms"], 400, detail)
        self.assertGreater(r["gap_p50_ms"], 150, detail)
        self.assertGreater(r["commands_sent"], 100, detail)  # 1 per second per player by default
        # The table goes to stderr beside the JSON, after the progress lines.
        self.assertRegex(err, r"players +wanted 50 +up 50 +connected at end 50")
        self.assertRegex(err, r"(?m)^playing ")
        # Every session ended with the closing handshake, none by a reset. The server writes its
        # log within 10 ms, so the last lines may come just after the bot has gone.
        end = harness.deadline(3.0)
        closes = self.srv.findall("Close received. Closing.\n", mark)
        while len(closes) < 50 and harness.left(end) > 0:
            time.sleep(0.02)
            closes = self.srv.findall("Close received. Closing.\n", mark)
        self.assertEqual(len(closes), 50, detail)

    def test_two_hundred_players_at_ten_commands_a_second(self):
        # The server applies each bot's commands in order and every frame shows the velocity after
        # some of them: the bot settles every command it sent against the frames, and none is lost.
        rc, out, err = run_bot(["-n", "200", "--cmd-rate", "10", "--duration", "4", "--ramp", "400",
                                "--src-ips", "8", "--json"])
        r = report(self, out, err)
        detail = "report %r\nstderr:\n%s" % (r, err[-3000:])
        self.assertEqual((rc, r["ok"], r["errors"]), (0, True, {}), detail)
        self.assertEqual((r["up"], r["connected"]), (200, 200), detail)
        self.assertEqual((r["commands_missing"], r["frames_out_of_order"]), (0, 0), detail)
        self.assertEqual(r["commands_applied"] + r["commands_superseded"] + r["commands_unsettled"],
                         r["commands_sent"], detail)
        # 10 a second for 4 s of play and the ramp; a send waits only while every command would
        # repeat a velocity still awaiting its frame, which at 10 a second is seldom.
        self.assertGreater(r["commands_sent"], 200 * 10 * 4 * 0.9, detail)
        self.assertLess(r["commands_held"], 0.05 * r["commands_sent"], detail)
        # Only those sent in the last tick or so are still on their way at the end.
        self.assertLess(r["commands_unsettled"], 200 * 10 * 0.5, detail)
        # Two commands of a bot in one tick's interval: the frame shows only the later one.
        self.assertGreater(r["commands_superseded"], 0, detail)
        # A command waits for the next tick (200 ms at most) and its frame's way back.
        self.assertGreater(r["effect_p50_ms"], 20, detail)
        self.assertLess(r["effect_p99_ms"], 400, detail)
        self.assertLess(r["read_gap_p99_ms"], 400, detail)
        self.assertGreater(r["read_gap_p50_ms"], 150, detail)
        self.assertLessEqual(r["batched_reads"], r["frame_reads"], detail)

    @unittest.skipIf(os.environ.get("MAZESERVER_IO"), "the bot's own deadlines: one send path is enough")
    def test_a_server_silent_past_the_handshake_deadline_keeps_its_players(self):
        # Play has no deadline: a server stopped for longer than a handshake may take (10 s) is
        # slow, and its players are still there when it goes on.
        proc = subprocess.Popen([bot_path(), "-n", "5", "--duration", "14", "--json"], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        time.sleep(1.5)
        os.kill(self.srv.proc.pid, signal.SIGSTOP)
        try:
            time.sleep(11)
        finally:
            os.kill(self.srv.proc.pid, signal.SIGCONT)
        out, err = proc.communicate(timeout=30)
        r = report(self, out.decode(), err.decode())
        detail = "report %r\nstderr:\n%s" % (r, err.decode()[-3000:])
        self.assertEqual(r["errors"], {}, detail)
        self.assertEqual((r["up"], r["connected"]), (5, 5), detail)


# ---------------------------------------------------------------------------------------------
# A scripted server: right by default, each case overrides one part to break one rule.

FAKE_PID_HIGH = 7 << 16


def window():
    return bytes(0x20 + (i % 32) for i in range(49))


def roomdata(num, tick, vel):
    return window() + b"3500,%d,%d,%d,%d,%d,0;" % (3000 + tick % 1000, vel[0], vel[1], num >> 8 & 255, num & 255)


def steer(vel, letter):
    """The velocity after one command, as the server applies it."""
    vx, vy = vel
    return {
        b"u": (vx, 300), b"d": (vx, -300), b"U": (vx, 0), b"D": (vx, 0),
        b"r": (300, vy), b"l": (-300, vy), b"L": (0, vy), b"R": (0, vy),
    }[letter]


def tail(p, pattern, repl):
    """A payload whose tail (after the 49 window bytes) has `pattern` replaced."""
    return p[:49] + re.sub(pattern, repl, p[49:], count=1)


def text_frame(payload):
    return bytes([0x81, len(payload)]) + payload


DEFAULTS = dict(
    join=lambda pid: harness.join_reply(pid),
    upgrade=lambda key: harness.reply_101(harness.accept_for(key)),
    ping=b"\x89\x02ok",  # the pong must carry "ok" back
    payload=lambda p: p,
    idxor=0,  # flipped bits of the joined number in the tail
    wire=text_frame,
    dribble=False,  # every byte in its own write
    pair=False,  # two ticks in one write, every other tick
    drop_after=None,  # close the socket after this many ticks
    close_after=None,  # send a close frame after this many ticks
    answer_close=True,
    applies=True,  # commands change the velocity the frames show
    shown=lambda vel: vel,  # the velocity as the tail shows it
    duration="1.2",
)


def case(name, kind, **over):
    c = dict(DEFAULTS)
    c.update(over)
    c["name"], c["kind"] = name, kind
    return c


CASES = [
    case("clean, every byte in its own write", None, dribble=True),
    case("clean, two ticks in one write", None, pair=True),
    case("join reply without an id", "join_reply",
         join=lambda pid: b"HTTP/1.1 200 OK\r\nContent-length: 7\r\nConnection: Closed\r\n\r\nHello, "),
    case("join id without our number", "join_reply", join=lambda pid: harness.join_reply(pid ^ 1)),
    case("upgrade refused", "upgrade_reply", upgrade=lambda key: b"HTTP/1.1 400 Bad Request\r\n\r\n"),
    case("wrong accept value", "accept_value",
         upgrade=lambda key: harness.reply_101(harness.accept_for(harness.new_key()))),
    case("masked server frame", "frame_header",
         wire=lambda p: bytes([0x81, 0x80 | len(p)]) + b"\0\0\0\0" + p),
    case("binary instead of text", "opcode", wire=lambda p: bytes([0x82, len(p)]) + p),
    case("roomdata too short", "roomdata_length", payload=lambda p: p[:60]),
    case("window byte above 0x3f", "roomdata_window", payload=lambda p: p[:10] + b"@" + p[11:]),
    case("tail not closed by ';'", "roomdata_tail", payload=lambda p: p[:-1] + b","),
    case("velocity off the scale", "roomdata_tail", payload=lambda p: tail(p, rb"^(\d+,\d+,)-?\d+,", rb"\g<1>301,")),
    case("looped flag neither 0 nor 1", "roomdata_tail", payload=lambda p: p[:-2] + b"2;"),
    case("six numbers in the tail", "roomdata_tail",
         payload=lambda p: tail(p, rb"^(\d+,\d+,)-?\d+,-?\d+,", rb"\g<1>3000,")),
    case("id bytes not ours", "roomdata_id", idxor=0x100),
    case("server closes the socket in play", "closed", drop_after=2),
    case("server sends a close frame in play", "close_frame", close_after=2),
    case("our close frame unanswered", "no_close_reply", answer_close=False),
    case("velocities the bot never asked for", "out_of_order", shown=lambda vel: (-vel[0], -vel[1])),
    # Not an error of any one frame: the bot finds it out at the end, from commands older than a
    # second that no frame showed.
    case("commands never applied", "commands_missing", applies=False, duration="2.5"),
]
ROOMDATA_KINDS = {"roomdata_length", "roomdata_window", "roomdata_tail", "roomdata_id"}


class Fake:
    """Serves joins and WebSocket sessions on the game port as the case says, and records
    every frame the bot sends, with what is wrong about it."""

    def __init__(self, c):
        self.c = c
        self.wrong = []  # the bot's protocol faults
        self.commands = 0
        self.pongs = 0
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.threads = []
        self.ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.ls.bind((harness.V4, harness.PORT))
        self.ls.listen(64)
        self.ls.settimeout(0.05)
        self.spawn(self.accepting)

    def spawn(self, fn, *args):
        t = threading.Thread(target=fn, args=args, daemon=True)
        self.threads.append(t)
        t.start()

    def fault(self, what):
        with self.lock:
            self.wrong.append(what)

    def close(self):
        self.stop.set()
        for t in list(self.threads):
            t.join(5)
        self.ls.close()

    def accepting(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.ls.accept()
            except socket.timeout:
                continue
            self.spawn(self.serve, conn)

    def send(self, conn, data):
        if not self.c["dribble"]:
            conn.sendall(data)
            return
        for i in range(len(data)):
            conn.sendall(data[i : i + 1])
            time.sleep(0.001)

    def serve(self, conn):
        try:
            with conn:
                conn.settimeout(5)
                head = b""
                while b"\r\n\r\n" not in head:
                    chunk = conn.recv(4096)
                    if not chunk:
                        return
                    head += chunk
                m = re.search(rb"\r\ncanijoinpls: (\d+)\r\n", head)
                if m:
                    self.send(conn, self.c["join"](FAKE_PID_HIGH | int(m.group(1)) & 0xFFFF))
                    return
                pid = re.match(rb"GET /\?pid=(\d+) HTTP/1\.1\r\n", head)
                key = re.search(rb"\r\nSec-WebSocket-Key: ([A-Za-z0-9+/]{22}==)\r\n", head)
                lines = (
                    b"\r\nUpgrade: websocket\r\n",
                    b"\r\nConnection: Upgrade\r\n",
                    b"\r\nSec-WebSocket-Version: 13\r\n",
                )
                if not (pid and key and all(line in head for line in lines)):
                    self.fault("upgrade request %r" % head)
                    return
                self.session(conn, int(pid.group(1)) & 0xFFFF, key.group(1).decode())
        except OSError:
            pass  # the bot hung up on a reply it refused

    def session(self, conn, num, key):
        c = self.c
        self.send(conn, c["upgrade"](key) + c["ping"])
        buf = bytearray()
        vel = (0, 0)  # a fresh player stands still
        tick = 0
        due = time.monotonic() + TICK
        closing = False
        while not self.stop.is_set():
            r, _, _ = select.select([conn], [], [], max(0.0, due - time.monotonic()))
            if r:
                data = conn.recv(4096)
                if not data:
                    return
                buf += data
                for opcode, payload in self.frames(buf):
                    if opcode == 0x1 and c["applies"] and len(payload) == 1 and payload[0] in LETTERS:
                        vel = steer(vel, payload)
                    if opcode == 0x8:
                        if payload != b"\x03\xe8":
                            self.fault("close frame %r" % payload)
                        if c["answer_close"]:
                            conn.sendall(b"\x88\x02\x03\xe8")
                            return
                        closing = True  # keep the socket open, say nothing
            if closing or time.monotonic() < due:
                continue
            tick += 1
            due += TICK
            if c["drop_after"] and tick > c["drop_after"]:
                # A close with a command unread is a reset, not the end of stream this case is
                # about: end our side first, then read until the bot ends its own.
                conn.shutdown(socket.SHUT_WR)
                while data := conn.recv(4096):
                    buf += data
                    for _ in self.frames(buf):
                        pass
                return
            if c["close_after"] and tick > c["close_after"]:
                conn.sendall(b"\x88\x02\x03\xe9")
                closing = True
                continue
            if c["pair"] and tick % 2:
                continue  # sent with the next tick
            shown = c["shown"](vel)
            out = c["wire"](c["payload"](roomdata(num ^ c["idxor"], tick, shown)))
            if c["pair"]:
                out = c["wire"](c["payload"](roomdata(num ^ c["idxor"], tick - 1, shown))) + out
            self.send(conn, out)

    def frames(self, buf):
        """Whole client frames taken from buf, each checked the way RFC 6455 wants a client's."""
        while len(buf) >= 2:
            b0, b1 = buf[0], buf[1]
            n = b1 & 0x7F
            if not b1 & 0x80 or n > 125 or b0 & 0x70 or not b0 & 0x80:
                self.fault("frame header %r" % bytes(buf[:8]))
                buf.clear()
                return
            if len(buf) < 6 + n:
                return
            mask = buf[2:6]
            payload = bytes(x ^ mask[i % 4] for i, x in enumerate(buf[6 : 6 + n]))
            del buf[: 6 + n]
            opcode = b0 & 0x0F
            if opcode == 0xA:
                if payload != b"ok":
                    self.fault("pong %r" % payload)
                with self.lock:
                    self.pongs += 1
            elif opcode == 0x1:
                if len(payload) != 1 or payload[0] not in LETTERS:
                    self.fault("command %r" % payload)
                with self.lock:
                    self.commands += 1
            elif opcode != 0x8:
                self.fault("opcode %d" % opcode)
            yield opcode, payload


class Faults(unittest.TestCase):
    PLAYERS = 2

    def test_table(self):
        for c in CASES:
            with self.subTest(c["name"]):
                fake = Fake(c)
                try:
                    args = ["-n", str(self.PLAYERS), "--duration", c["duration"], "--cmd-rate", "5", "--json"]
                    rc, out, err = run_bot(args)
                finally:
                    fake.close()
                r = report(self, out, err)
                detail = "report %r\nstderr:\n%s" % (r, err[-2000:])
                self.assertEqual(fake.wrong, [], detail)
                kind = c["kind"]
                if kind is None:
                    self.assertEqual((rc, r["ok"], r["errors"]), (0, True, {}), detail)
                    self.assertEqual(r["connected"], self.PLAYERS, detail)
                    self.assertEqual(fake.commands, r["commands_sent"], detail)
                    self.assertEqual(fake.pongs, self.PLAYERS, detail)  # one ping each, one pong each
                    self.assertGreater(r["commands_sent"], 0, detail)
                    # A fake that applies commands as the server does: each settled, none lost.
                    self.assertEqual((r["commands_missing"], r["frames_out_of_order"]), (0, 0), detail)
                    self.assertGreater(r["commands_applied"], 0, detail)
                    self.assertEqual(r["commands_applied"] + r["commands_superseded"] + r["commands_unsettled"],
                                     r["commands_sent"], detail)
                    off = abs(r["frames_paid"] - r["frames_expected"])
                    self.assertLessEqual(off, 2 * self.PLAYERS, detail)
                    if c["pair"]:  # a read with two frames: one gap of 0, then one of 400 ms
                        self.assertGreater(r["batched_reads"], 0, detail)
                        self.assertGreater(r["gap_max_ms"], 350, detail)
                        self.assertGreater(r["read_gap_max_ms"], 350, detail)
                    else:
                        self.assertGreater(r["gap_p50_ms"], 170, detail)
                        self.assertLess(r["gap_p50_ms"], 230, detail)
                        self.assertGreater(r["read_gap_p50_ms"], 170, detail)
                        self.assertLess(r["read_gap_p50_ms"], 230, detail)
                    continue
                self.assertEqual(rc, 1, detail)
                self.assertFalse(r["ok"], detail)
                if kind == "commands_missing":
                    self.assertEqual((r["errors"], r["commands_applied"]), ({}, 0), detail)
                    self.assertGreater(r["commands_missing"], 0, detail)
                    self.assertEqual(r["commands_missing"] + r["commands_unsettled"], r["commands_sent"], detail)
                    continue
                self.assertEqual(list(r["errors"]), [kind], detail)
                if kind in ROOMDATA_KINDS:
                    # Every frame was judged, and a bad frame does not end the session.
                    self.assertEqual(r["errors"][kind], r["frames_received"], detail)
                    self.assertGreater(r["frames_received"], 0, detail)
                    self.assertEqual(r["connected"], self.PLAYERS, detail)
                elif kind in ("join_reply", "upgrade_reply", "accept_value"):
                    self.assertEqual((r["up"], r["errors"][kind]), (0, self.PLAYERS), detail)
                    self.assertNotEqual(r["first_error_text"].get(kind, ""), "", detail)

    def test_usage(self):
        cases = [
            ("no players", []),
            ("zero players", ["-n", "0"]),
            ("port not a number", ["-n", "1", "--port", "x"]),
            ("too many source addresses", ["-n", "1", "--src-ips", "255"]),
            ("negative duration", ["-n", "1", "--duration", "-1"]),
            ("unknown option", ["-n", "1", "--bogus"]),
            ("missing value", ["-n"]),
        ]
        for name, args in cases:
            with self.subTest(name):
                rc, out, err = run_bot(args, timeout=10)
                self.assertEqual((rc, out), (2, ""), err)
                self.assertTrue(err.startswith("mazebot: "), err)
                self.assertIn("usage: mazebot", err)
        rc, out, err = run_bot(["--help"], timeout=10)
        self.assertEqual((rc, err), (0, ""))
        self.assertTrue(out.startswith("usage: mazebot"), out)


if __name__ == "__main__":
    harness.main()
