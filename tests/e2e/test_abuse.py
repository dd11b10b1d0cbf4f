"""Abuse while people play: fifty players steer through the maze while thousands of hostile
connections send garbage, trickle half requests, cut frames with a reset, send oversize frames,
flood pings and try to take over the players. Afterwards every player must have had its frame on
every tick, moved exactly as its own commands said, and the server must still serve newcomers.

The hostile clients run in a child process at a lower priority, so that the players' reader, which
timestamps every frame as it is read, is never the one that falls behind. Everything random comes
from one seed, printed at the start; ABUSE_SEED=<n> replays a run.
"""

import asyncio
import base64
import bisect
import contextvars
import multiprocessing
import os
import random
import re
import selectors
import socket
import statistics
import struct
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
import harness  # noqa: E402
from harness import OP_BINARY, OP_CLOSE, OP_PING, OP_PONG, OP_TEXT, PORT, V4

PLAYERS = 50
ABUSERS = 2000
AT_ONCE = 100  # hostile connections open at the same time
ABUSE_DEADLINE = 90.0  # seconds for all of them; more means the server stopped keeping up
TICK = 0.2
MAX_GAP = 0.4
COMMAND_LAG = 0.5  # a command sent this long before a frame is read must show in that frame
UNKNOWN_LOW = 0xFFFF  # nobody here joins with this number, so such pids never exist

SPEED = 300
LETTERS = {"u": ("y", SPEED), "d": ("y", -SPEED), "r": ("x", SPEED), "l": ("x", -SPEED),
           "U": ("y", 0), "D": ("y", 0), "L": ("x", 0), "R": ("x", 0)}


def applyletter(vel, payload):
    """What a data frame's payload does to a velocity: its first byte, if a command letter."""
    if not payload:
        return vel
    axis, v = LETTERS.get(chr(payload[0]), (None, None))
    if axis == "x":
        return (v, vel[1])
    if axis == "y":
        return (vel[0], v)
    return vel


def masked(opcode, payload, rng, fin=True):
    """A client frame with a mask drawn from rng (harness.frame draws from os.urandom)."""
    key = bytes(rng.getrandbits(8) for _ in range(4))
    n = len(payload)
    if n:
        keys = (key * (n // 4 + 1))[:n]
        payload = (int.from_bytes(payload, "big") ^ int.from_bytes(keys, "big")).to_bytes(n, "big")
    return harness.frame_header(opcode, n, fin, key) + payload


def close_answer(payload):
    """The server's answer to a close frame: its status echoed when that may be sent, else 1002."""
    if not payload:
        return b""
    status = int.from_bytes(payload[:2], "big") if len(payload) >= 2 else None
    if status is not None and (1000 <= status <= 1003 or 1007 <= status <= 1014 or 3000 <= status <= 4999):
        return payload[:2]
    return b"\x03\xea"


def newkey(rng):
    return base64.b64encode(rng.randbytes(16)).decode()


def windows(maze):
    """Every 7x7 view the maze can show near the room, to the cells that show it."""
    out = {}
    for py in range(-3, harness.ROOM_WIDTH + 3):
        for px in range(-3, harness.ROOM_WIDTH + 3):
            out.setdefault(harness.window_at(maze, px, py), []).append((px, py))
    return out


def place(views, payload):
    """Absolute position of a roomdata payload, or None when its window is not unique."""
    cells = views.get(bytes(payload[:49]))
    if not cells or len(cells) != 1:
        return None
    rd = harness.parse_roomdata(payload)
    return cells[0][0] * 1000 + rd.rx - 3000, cells[0][1] * 1000 + rd.ry - 3000


def f32(v):
    return struct.unpack("f", struct.pack("f", v))[0]


def motion(pos, vel, dt):
    """One tick's move on one axis: single-precision operands, double arithmetic, a single-precision
    result cut toward zero."""
    return int(f32(f32(pos) + f32(vel) * dt))


MOVE = re.compile(rb"Updating position (\S+) \S+\nNbytes = (\d+) output\.size\(\) = \d+\n\x81")
IDS = re.compile(rb",(\d+),(\d+),[01];$")


def logged_moves(log):
    """Every move the server logged, as (dt, roomdata payload) by the payload's two id bytes."""
    out = {}
    for m in MOVE.finditer(log):
        payload = log[m.end() + 1 : m.end() + 1 + int(m.group(2))]
        ids = IDS.search(payload)
        if ids:
            out.setdefault((int(ids.group(1)), int(ids.group(2))), []).append((float(m.group(1)), payload))
    return out


# ---------------------------------------------------------------------------------------------
# Players: one selector loop in the test process, reading every frame as it comes


class Player:
    def __init__(self, n, pid, ws, seed):
        self.n = n
        self.pid = pid
        self.sock = ws.sock
        self.buf = bytearray(ws.buf)
        self.rng = random.Random("%d:player:%d" % (seed, n))
        self.frames = []  # (read time, payload, highest command index sent, lowest it must show)
        self.vels = [(0, 0)]  # velocity after each command, in the order they went out
        self.sent = [0.0]  # when each of those commands had been sent in full
        self.pings = []  # payloads of pings not yet answered
        self.tail = None  # (bytes, payloads) of a frame sent in two pieces
        self.next = 0.0
        self.pos = None

    def read(self, views):
        try:
            data = self.sock.recv(65536)
        except BlockingIOError:
            return
        t = time.monotonic()
        if not data:
            raise AssertionError("player %d: the server closed its connection" % self.n)
        self.buf += data
        while len(self.buf) >= 2:
            b0, n = self.buf[0], self.buf[1]
            if b0 & 0x70 or not b0 & 0x80 or n & 0x80 or n > 125:
                raise AssertionError("player %d: bad server frame %r" % (self.n, bytes(self.buf[:16])))
            if len(self.buf) < 2 + n:
                break
            payload = bytes(self.buf[2 : 2 + n])
            del self.buf[: 2 + n]
            op = b0 & 0x0F
            if op == OP_TEXT:
                # Frames read now can show commands up to the last one sent, and must show every
                # command sent long enough ago.
                need = bisect.bisect_right(self.sent, t - COMMAND_LAG) - 1
                self.frames.append((t, payload, len(self.vels) - 1, need))
                self.pos = place(views, payload)
            elif op == OP_PING:
                # Every client answers a ping; the server pings a session whose player someone
                # else asks for, and takes one that stays silent for gone.
                pong = harness.frame(OP_PONG, payload)  # its own mask: the player's draws stay as seeded
                if self.tail is not None:  # never inside a frame half sent
                    self.tail = (self.tail[0] + pong, self.tail[1])
                else:
                    self.send(pong, [], t)
            elif op == OP_PONG:
                if not self.pings or self.pings[0] != payload:
                    waiting = self.pings[:2]
                    raise AssertionError("player %d: pong %r, pings waiting %r" % (self.n, payload, waiting))
                self.pings.pop(0)
            else:
                raise AssertionError("player %d: unexpected frame %02x %r" % (self.n, b0, payload))

    def send(self, data, payloads, now):
        if self.sock.send(data) != len(data):  # a few bytes into an empty buffer
            raise AssertionError("player %d: short send" % self.n)
        for p in payloads:
            self.vels.append(applyletter(self.vels[-1], p))
            self.sent.append(now)

    def letter(self, axis):
        """A command for one axis, turning back toward the middle near the room's edges, so the
        window always locates the player."""
        i = 0 if axis == "x" else 1
        up, down = ("r", "l") if axis == "x" else ("u", "d")
        if self.pos is not None and self.pos[i] < 2500:
            return up
        if self.pos is not None and self.pos[i] > 7500:
            return down
        return self.rng.choice([up, down, up.upper(), down.upper()])

    def act(self, now):
        rng = self.rng
        self.next = now + rng.uniform(0.25, 1.2)
        if self.tail is not None:
            data, payloads = self.tail
            self.tail = None
            return self.send(data, payloads, now)
        r = rng.random()
        if r < 0.1:
            p = rng.randbytes(rng.randrange(126))
            self.pings.append(p)
            return self.send(masked(OP_PING, p, rng), [], now)
        if r < 0.2:
            # Data that is no command: no letter first, or nothing at all.
            p = rng.choice([b"", b"x", b"hello", b"\x00r", b" u", b"?" + rng.randbytes(8)])
            return self.send(masked(rng.choice([OP_TEXT, OP_BINARY]), p, rng), [p], now)
        axes = ["x", "y"] if r < 0.35 else [rng.choice("xy")]
        payloads = []
        for axis in axes:
            p = self.letter(axis).encode()
            if rng.random() < 0.2:
                p += rng.randbytes(rng.randrange(1, 200))  # only the first byte counts
            payloads.append(p)
        data = b"".join(masked(rng.choice([OP_TEXT, OP_TEXT, OP_BINARY]), p, rng) for p in payloads)
        if len(payloads) == 1 and r > 0.9:
            # The frame's tail goes out next turn; until then it must not count.
            cut = rng.randrange(1, len(data))
            self.send(data[:cut], [], now)
            self.tail = (data[cut:], payloads)
            self.next = now + rng.uniform(0.05, 0.3)
            return
        self.send(data, payloads, now)


def play(players, views, seconds=None, abuse=None, deadline=None):
    """Reads every frame and sends the players' commands: for a number of seconds, or until the
    report comes on the `abuse` pipe and then two seconds more, the last one without commands
    so that every command shows. Returns the report and when it came."""
    sel = selectors.DefaultSelector()
    for p in players:
        p.sock.setblocking(False)
        sel.register(p.sock, selectors.EVENT_READ, p)
    report, done, quiet = None, None, float("inf")
    stop = time.monotonic() + seconds if seconds is not None else float("inf")
    if abuse is not None:
        sel.register(abuse, selectors.EVENT_READ, None)
    while time.monotonic() < stop:
        if abuse is not None and report is None and time.monotonic() > deadline:
            raise AssertionError("the hostile connections did not finish within %.0f s" % ABUSE_DEADLINE)
        wake = min([p.next for p in players] + [time.monotonic() + 0.05])
        for key, _ in sel.select(max(wake - time.monotonic(), 0)):
            if key.data is not None:
                key.data.read(views)
                continue
            report, done = abuse.recv(), time.monotonic()
            sel.unregister(abuse)
            quiet, stop = done + 1.0, done + 2.0
        now = time.monotonic()
        for p in players:
            if now >= p.next and (now < quiet or p.tail is not None):  # never leave a frame half sent
                p.act(now)
    sel.close()
    return report, done


# ---------------------------------------------------------------------------------------------
# Hostile connections: an asyncio loop in a child process


class Fault(Exception):
    """The server did something it must not do to a hostile client."""


# Each abuser comes from an address of its own, as a crowd on the internet would: the server's
# per-address limits then leave each one its own conversation to get wrong, and keep the players'
# address (127.0.0.1) clear of what the abusers' failed upgrades cost theirs.
SOURCE = contextvars.ContextVar("SOURCE", default=None)


def abuser_source(i):
    return "127.1.%d.%d" % (i // 250, 1 + i % 250)


class Conn:
    def __init__(self, loop, rcvbuf=None):
        self.loop = loop
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        if SOURCE.get():
            self.sock.bind((SOURCE.get(), 0))
        self.sock.setblocking(False)
        self.buf = bytearray()
        self.closed = None  # "eof" or "reset" once the server has gone

    async def open(self):
        await asyncio.wait_for(self.loop.sock_connect(self.sock, (V4, PORT)), 10)
        return self

    async def send(self, data, tolerate_close=False):
        try:
            await asyncio.wait_for(self.loop.sock_sendall(self.sock, data), 10)
        except (BrokenPipeError, ConnectionResetError):
            if not tolerate_close:
                raise Fault("the server closed while we were still sending")
            self.closed = "reset"

    async def fill(self, n, timeout):
        """Reads until n bytes are buffered; False on end of stream or timeout."""
        end = time.monotonic() + timeout
        while len(self.buf) < n:
            if self.closed:
                return False
            left = end - time.monotonic()
            if left <= 0:
                return False
            try:
                chunk = await asyncio.wait_for(self.loop.sock_recv(self.sock, 65536), left)
            except asyncio.TimeoutError:
                return False
            except ConnectionResetError:
                self.closed = "reset"
                return False
            if not chunk:
                self.closed = "eof"
                return False
            self.buf += chunk
        return True

    async def until_closed(self, timeout=5.0):
        """Everything the server sends until it closes; a Fault if it has not within timeout."""
        end = time.monotonic() + timeout
        while not self.closed:
            before = len(self.buf)
            if not await self.fill(len(self.buf) + 1, end - time.monotonic()) and not self.closed:
                got = bytes(self.buf[:80])
                raise Fault("connection still open after %.1f s; received %r" % (timeout, got))
            if len(self.buf) > before + (1 << 20):
                raise Fault("endless reply")
        return bytes(self.buf)

    async def silent(self, wait):
        """The server neither answered nor closed within wait seconds."""
        if await self.fill(1, wait):
            raise Fault("unexpected answer %r" % bytes(self.buf[:80]))
        if self.closed:
            raise Fault("closed by the server (%s)" % self.closed)

    async def head(self):
        if not await self.fill(4, 5):
            raise Fault("no reply (%s)" % self.closed)
        while b"\r\n\r\n" not in self.buf:
            if not await self.fill(len(self.buf) + 1, 5) or len(self.buf) > 4096:
                raise Fault("reply head never ends: %r" % bytes(self.buf[:200]))
        n = self.buf.index(b"\r\n\r\n") + 4
        head = bytes(self.buf[:n])
        del self.buf[:n]
        return head

    async def frame(self, timeout=5.0):
        """The next server frame as (opcode, payload), checked the way a client would; None at
        the end of the stream or after timeout."""
        if not await self.fill(2, timeout):
            return None
        b0, b1 = self.buf[0], self.buf[1]
        if b1 & 0x80 or b0 & 0x70 or not b0 & 0x80 or b0 & 0x0F not in (OP_TEXT, OP_CLOSE, OP_PING, OP_PONG):
            raise Fault("malformed server frame %r" % bytes(self.buf[:16]))
        n, hl = b1 & 0x7F, 2
        if n == 126:
            if not await self.fill(4, timeout):
                return None
            n, hl = struct.unpack(">H", self.buf[2:4])[0], 4
        elif n == 127:
            raise Fault("server used the 64-bit length form")
        if not await self.fill(hl + n, timeout):
            return None
        f = (b0 & 0x0F, bytes(self.buf[hl : hl + n]))
        del self.buf[: hl + n]
        return f

    async def drain(self, seconds):
        """Reads frames for a while, or until the server closes; they must be well formed."""
        end = time.monotonic() + seconds
        while not self.closed and time.monotonic() < end:
            await self.frame(max(end - time.monotonic(), 0.001))

    async def control(self, timeout=5.0):
        """The next frame that is not roomdata."""
        while True:
            f = await self.frame(timeout)
            if f is None or f[0] != OP_TEXT:
                return f

    def close(self):
        self.sock.close()

    def hangup(self, rng):
        """Leaves with a FIN or a RST, as the coin falls."""
        self.reset() if rng.random() < 0.5 else self.close()

    def reset(self):
        # Linger 0: close sends a RST and drops whatever is unsent.
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()


JOIN = re.compile(rb"HTTP/1\.1 200 OK\r\nContent-Type: text/html\r\nContent-length: \d+\r\n"
                  rb"Connection: Closed\r\n\r\nHello, (\d+)")


class Abuse:
    def __init__(self, seed, victims):
        self.seed = seed
        self.victims = victims  # the playing players' ids: never to be taken over
        self.loop = asyncio.get_running_loop()
        self.joins = 0

    async def conn(self, rcvbuf=None):
        return await Conn(self.loop, rcvbuf).open()

    async def join(self, rng):
        requested = rng.randrange(100, UNKNOWN_LOW)
        c = await self.conn()
        await c.send(harness.join_request(requested))
        data = await c.until_closed()
        c.close()
        m = JOIN.fullmatch(data)
        if not m or int(m.group(1)) & 0xFFFF != requested:
            raise Fault("join for %d answered %r" % (requested, data[:200]))
        self.joins += 1
        return int(m.group(1))

    async def session(self, rng, rcvbuf=None, extra=b""):
        """A joined player's WebSocket connection, its 101 reply and ping checked."""
        pid = await self.join(rng)
        key = newkey(rng)
        c = await self.conn(rcvbuf)
        await c.send(harness.upgrade_request(pid, key) + extra)
        head = await c.head()
        if head != harness.reply_101(harness.accept_for(key)):
            raise Fault("upgrade answered %r" % head)
        if await c.frame() != (OP_PING, b""):
            raise Fault("no ping after the 101 reply")
        return c

    async def refused(self, c, data, tolerate_close=True):
        """Sends data; the server must close without a word."""
        await c.send(data, tolerate_close)
        got = await c.until_closed()
        c.close()
        if got:
            raise Fault("refused request got %r" % got[:120])
        return "refused"

    # --- the kinds of abuse; each returns a word for the tally or raises Fault ---

    async def garbage(self, rng):
        size = rng.choice([rng.randrange(1, 200), rng.randrange(200, 8000), rng.randrange(8300, 20000)])
        data = rng.randbytes(size)
        c = await self.conn()
        if len(data) > 8192 or b"\r\n\r\n" in data:
            return await self.refused(c, data)
        await c.send(data)
        await c.silent(rng.uniform(0, 0.2))
        c.hangup(rng)
        return "ignored"

    async def httpish(self, rng):
        def word(n):
            return "".join(rng.choice("abcdefghijklmnopqrstuvwxyz-") for _ in range(rng.randrange(1, n)))

        line = "%s /%s%s HTTP/1.%d\r\n" % (rng.choice(["GET", "POST", "HEAD", "PUT", "BREW"]), word(20),
                                          rng.choice(["", "?pid", "?pi=3"]), rng.randrange(3))
        heads = "".join("%s: %s\r\n" % (word(12), word(40)) for _ in range(rng.randrange(12)))
        heads += rng.choice(["", "Upgrade: websocket\r\n", "Connection: Upgrade\r\n", "canijoinpls:\r\n"])
        return await self.refused(await self.conn(), (line + heads + "\r\n").encode())

    async def too_long(self, rng):
        c = await self.conn()
        data = b"GET /" + bytes(rng.choice(b"abc/?=&") for _ in range(8200))
        return await self.refused(c, data + b"\r\n\r\n" * rng.randrange(2))

    async def trickle(self, rng):
        key = newkey(rng)
        req = rng.choice([harness.join_request(rng.randrange(100, UNKNOWN_LOW)),
                          harness.upgrade_request(rng.getrandbits(32), key)])
        # Cut before the server could tell what it is: a join needs two bytes after its prefix,
        # an upgrade its blank line.
        top = req.index(b"canijoinpls: ") + 14 if b"canijoinpls" in req else len(req) - 1
        half = req[: rng.randrange(1, top)]
        c = await self.conn()
        slow = max(len(half) - 60, 0)  # the last 60 bytes at most go one at a time
        if slow:
            await c.send(half[:slow])
        for i in range(slow, len(half)):
            await c.send(half[i : i + 1])
            await asyncio.sleep(rng.uniform(0.005, 0.05))
        await c.silent(0.05)
        c.hangup(rng)
        return "waited"

    async def reset_early(self, rng):
        c = await self.conn()
        if rng.random() < 0.5:
            req = harness.upgrade_request(rng.getrandbits(32), newkey(rng))
            await c.send(req[: rng.randrange(1, 60)])
        c.reset()
        return "reset"

    async def cut_frame(self, rng):
        c = await self.session(rng)
        op = rng.choice([OP_TEXT, OP_BINARY, OP_PING, OP_CLOSE])
        # A ping or close over 125 bytes is refused from its header, before any cut (see oversize).
        longer = rng.randrange(126, 4097) if op in (OP_TEXT, OP_BINARY) else rng.randrange(1, 126)
        n = rng.choice([rng.randrange(1, 126), longer])
        f = masked(op, rng.randbytes(n), rng)
        head = len(f) - n
        cut = rng.randrange(head + 1, len(f)) if n > 1 and rng.random() < 0.8 else rng.randrange(1, head + 1)
        for piece in (f[: cut // 2], f[cut // 2 : cut]):
            await c.send(piece)
            await asyncio.sleep(rng.uniform(0, 0.05))
        await c.drain(rng.uniform(0, 0.5))  # roomdata only: the frame is still incomplete
        if c.closed:
            raise Fault("closed on a cut frame (%s)" % c.closed)
        c.reset()
        return "cut"

    async def oversize(self, rng):
        c = await self.session(rng)
        n = rng.choice([4097, rng.randrange(4097, 65536), 65535, 65536, 2**32, 2**63, 2**64 - 1])
        key = rng.randbytes(4) if rng.random() < 0.9 else None
        op = rng.choice([OP_TEXT, OP_BINARY, OP_PING])
        await c.send(harness.frame_header(op, n, key=key)
                     + rng.randbytes(rng.randrange(0, 3000)), tolerate_close=True)
        f = await c.control()
        # A ping over 125 bytes breaks the protocol before it is too big for the server.
        want = b"\x03\xea" if op == OP_PING else b"\x03\xf1"
        if f != (OP_CLOSE, want):
            raise Fault("oversize frame of %d answered %r" % (n, f))
        await c.until_closed()
        c.close()
        return "closed 1002" if op == OP_PING else "closed 1009"

    async def ping_flood(self, rng):
        c = await self.session(rng)
        sizes = [rng.choice([0, rng.randrange(126), 125]) for _ in range(rng.randrange(50, 400))]
        payloads = [rng.randbytes(n) for n in sizes]
        data = b"".join(masked(OP_PING, p, rng) for p in payloads)
        while data:  # cut anywhere
            k = rng.randrange(1, 4000)
            await c.send(data[:k])
            data = data[k:]
        for p in payloads:
            f = await c.control()
            if f != (OP_PONG, p):
                raise Fault("ping of %d bytes answered %r" % (len(p), f))
        c.reset()
        return "answered"

    async def flood_unread(self, rng):
        # A client that floods pings and never reads a pong: the server must let it go.
        c = await self.session(rng, rcvbuf=4096)
        burst = b"".join(masked(OP_PING, b"p" * 125, rng) for _ in range(64))
        end = time.monotonic() + 20
        while not c.closed and time.monotonic() < end:
            await c.send(burst, tolerate_close=True)
        if not c.closed:
            try:
                await c.until_closed(10)  # reads what was queued until the end
            except Fault:
                raise Fault("an unread ping flood was never dropped")
        c.close()
        return "dropped"

    async def unknown_pid(self, rng):
        c = await self.conn()
        pid = rng.getrandbits(16) << 16 | UNKNOWN_LOW
        req = harness.upgrade_request(pid, newkey(rng))
        return await self.refused(c, req + rng.randbytes(rng.randrange(0, 3000)))

    async def hijack(self, rng):
        # Someone else's live session: refused (with a close frame 4409 when there is a key to
        # answer), and the commands behind it must go nowhere.
        pid = rng.choice(self.victims)
        key = newkey(rng)
        req = harness.upgrade_request(pid, key)
        cmds = b"".join(masked(OP_TEXT, rng.choice(b"udlrUDLR").to_bytes(1, "big"), rng) for _ in range(20))
        if rng.random() < 0.3:
            return await self.refused(await self.conn(), req.replace(b"Sec-WebSocket-Key", b"X") + cmds)
        c = await self.conn()
        await c.send(req + cmds, tolerate_close=True)
        got = await c.until_closed()
        c.close()
        # Every attempt on a number costs its shared bucket a token: once a victim's number has
        # been tried ten times in a few seconds, by any sources, the next attempt is dropped
        # without a word, as a guess would be.
        if got == b"":
            return "refused"
        want = harness.reply_101(harness.accept_for(key)) + b"\x88\x0b\x11\x39pid taken"
        if got != want:
            raise Fault("a live player's upgrade answered %r" % got[:200])
        return "taken"

    async def frame_garbage(self, rng):
        # Random frames on one's own session: any opcode, length, mask and payload.
        extra = b""
        if rng.random() < 0.3:
            extra = rng.randbytes(rng.randrange(1, 50))  # glued to the upgrade request
        c = await self.session(rng, extra=extra)
        for _ in range(rng.randrange(1, 30)):
            n = rng.choice([0, 1, rng.randrange(126), rng.randrange(126, 600)])
            op = rng.choice([0, 1, 2, 3, 7, 9, 10, 11, 15])
            f = masked(op, rng.randbytes(n), rng, fin=rng.random() < 0.8)
            if rng.random() < 0.3:
                f = bytes([f[0] | rng.choice([0x10, 0x20, 0x40])]) + f[1:]  # reserved bits
            if rng.random() < 0.2:
                f = rng.randbytes(rng.randrange(1, 40))
            await c.send(f, tolerate_close=True)
            if c.closed:
                break
        await c.drain(rng.uniform(0, 0.3))
        c.hangup(rng)
        return "survived"

    async def close_frames(self, rng):
        c = await self.session(rng)
        payload = rng.randbytes(rng.choice([0, 1, 2, rng.randrange(3, 126)]))
        if len(payload) >= 2 and rng.random() < 0.5:  # random statuses are nearly all refused
            status = rng.choice([1000, 1001, 1003, 1007, 1014, 3000, 4999])
            payload = status.to_bytes(2, "big") + payload[2:]
        await c.send(masked(OP_CLOSE, payload, rng) + masked(OP_TEXT, b"r", rng), tolerate_close=True)
        f = await c.control()
        if f != (OP_CLOSE, close_answer(payload)):
            raise Fault("close frame %r answered %r" % (payload[:8], f))
        rest = await c.until_closed()
        c.close()
        if rest:
            raise Fault("bytes after the close frame: %r" % rest[:40])
        return "closed"

    KINDS = [  # (method, weight)
        ("garbage", 14), ("httpish", 8), ("too_long", 4), ("trickle", 12), ("reset_early", 5),
        ("cut_frame", 12), ("oversize", 8), ("ping_flood", 9), ("flood_unread", 0.15),
        ("unknown_pid", 8), ("hijack", 8), ("frame_garbage", 8), ("close_frames", 4),
    ]

    async def run(self):
        plan = random.Random("%d:plan" % self.seed)
        names = [k for k, _ in self.KINDS]
        kinds = plan.choices(names, [w for _, w in self.KINDS], k=ABUSERS)
        todo = iter(enumerate(kinds))
        tally, faults = {}, []

        async def worker():
            for i, kind in todo:
                rng = random.Random("%d:abuser:%d" % (self.seed, i))
                SOURCE.set(abuser_source(i))
                try:
                    word = await asyncio.wait_for(getattr(self, kind)(rng), 40)
                except Exception as e:  # one abuser's trouble is reported with its number
                    faults.append("abuser %d (%s): %s" % (i, kind, e if isinstance(e, Fault) else repr(e)))
                    word = "FAULT"
                tally[kind + " " + word] = tally.get(kind + " " + word, 0) + 1

        await asyncio.gather(*(worker() for _ in range(AT_ONCE)))
        return {"tally": tally, "faults": faults, "joins": self.joins}


def abuse_main(seed, victims, conn):
    os.nice(10)  # the players' reader and the server come first
    try:
        async def go():
            return await Abuse(seed, victims).run()

        conn.send(asyncio.run(go()))
    except BaseException as e:  # the test process reports it
        conn.send({"tally": {}, "faults": ["abuse process: %r" % e], "joins": 0})
    finally:
        conn.close()


# ---------------------------------------------------------------------------------------------


def metrics(case):
    s = case.connect()
    s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
    data, _ = harness.recv_until_close(s)
    s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    case.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), head)
    return harness.parse_metrics(body)


class Abused(harness.ServerCase):
    def test_players_unharmed_by_abuse(self):
        seed = int(os.environ.get("ABUSE_SEED") or random.SystemRandom().randrange(2**31))
        print("\nabuse seed %d (ABUSE_SEED=%d replays it)" % (seed, seed), file=sys.stderr, flush=True)
        srv = self.srv
        views = windows(srv.maze())

        players = []
        for n in range(1, PLAYERS + 1):
            pid = self.join(n)
            ws = self.upgrade(pid)
            players.append(Player(n, pid, ws, seed))
        for p in players:  # placed on the first tick; steering starts after it
            p.sock.settimeout(2)
            ws = harness.Ws(p.sock, p.buf)
            rd = ws.next_roomdata()
            p.buf = ws.buf
            p.pos = place(views, rd.payload)
            p.frames.append((rd.t, rd.payload, 0, 0))
            p.next = time.monotonic() + p.rng.uniform(0, 1)

        # Warm up alone, then abuse; once the abuse is over, play on a little, the last second
        # without commands, so every command's effect is seen.
        start = time.monotonic()
        play(players, views, seconds=1.0)
        fork = multiprocessing.get_context("fork")
        reader, writer = fork.Pipe(duplex=False)
        proc = fork.Process(target=abuse_main, args=(seed, [p.pid for p in players], writer))
        proc.start()
        writer.close()
        self.addCleanup(lambda: proc.is_alive() and proc.kill())
        abuse_start = time.monotonic()
        report, done = play(players, views, abuse=reader, deadline=abuse_start + ABUSE_DEADLINE)
        proc.join(5)
        tally = sorted(report["tally"].items())
        print("abuse: %d connections in %.1f s; %s" % (ABUSERS, done - abuse_start, tally), file=sys.stderr)

        self.assertTrue(srv.alive(), "the server died under abuse")
        with self.subTest("hostile connections"):
            faults = report["faults"]
            self.assertEqual(faults[:10], [], "%d hostile connections mishandled (seed %d)" % (len(faults), seed))

        # Frames that waited in the kernel while the others joined arrive in a burst: time the
        # stream from when the reader had caught up. The log is written within 10 ms of a line.
        time.sleep(0.1)
        logged = logged_moves(srv.log())
        for p in players:
            with self.subTest(player=p.n):
                self.check_player(p, views, logged, start + 0.5)

        # Everything the hostile clients opened has gone; nothing else changed.
        m = {}
        end = harness.deadline(5)
        while harness.left(end) > 0:
            m = metrics(self)
            if m.get("mazeserver_connections") == PLAYERS + 1:
                break
            time.sleep(0.1)
        self.assertEqual(m.get("mazeserver_connections"), PLAYERS + 1, "connections left behind")
        self.assertEqual(m.get("mazeserver_sessions"), PLAYERS)
        self.assertEqual(m.get("mazeserver_players"), PLAYERS + report["joins"])
        dts = sorted(dt for dt, _ in logged.get((0, 1), []))
        print("tick intervals %d..%d ms; slow readers dropped %d" % (dts[0] * 1000, dts[-1] * 1000,
              m.get("mazeserver_slow_readers_dropped_total", 0)), file=sys.stderr)

        # A newcomer joins and plays.
        ws = self.upgrade(self.join(7))
        rd = ws.next_roomdata()
        self.assertEqual((rd.hi, rd.lo, rd.vx, rd.vy), (0, 7, 0, 0))
        ws.command("u")
        ws.wait_roomdata(lambda rd: rd.vy == SPEED)

        err = srv.stderr()
        for bad in (b"AddressSanitizer", b"runtime error", b"LeakSanitizer"):
            self.assertNotIn(bad, err, "sanitizer report on the server's stderr")

    def check_player(self, p, views, logged, timed_from):
        self.assertEqual(p.pings, [], "pings never answered")
        self.assertIsNone(p.tail)
        moves = logged.get((p.pid >> 8 & 0xFF, p.pid & 0xFF), [])[: len(p.frames) - 1]
        dts = [None] + [m[0] for m in moves]  # the server's own interval before each frame
        first = next(i for i, f in enumerate(p.frames) if f[0] >= timed_from)
        times = [f[0] for f in p.frames[first:]]
        gaps = [b - a for a, b in zip(times, times[1:])]
        worst = max(range(len(gaps)), key=gaps.__getitem__)
        self.assertLess(gaps[worst], MAX_GAP, "gap of %.3f s after frame %d of %d (%.1f s in); the server's "
                        "tick intervals there: %r" % (gaps[worst], worst, len(times), times[worst] - times[0],
                                                       dts[first + worst - 1 : first + worst + 3]))
        ticks = round((times[-1] - times[0]) / TICK)
        self.assertLessEqual(abs(len(gaps) - ticks), 1, "%d frames over %d ticks" % (len(times), ticks))

        # Velocities: each frame shows the state after some prefix of this player's own commands,
        # never one not yet sent, never going back, and every command sent long enough ago.
        k = 0
        for t, payload, sent, need in p.frames:
            rd = harness.parse_roomdata(payload)
            self.assertEqual((rd.hi, rd.lo), (p.pid >> 8 & 0xFF, p.pid & 0xFF), payload)
            k = max(k, need)
            while k <= sent and p.vels[k] != (rd.vx, rd.vy):
                k += 1
            self.assertLessEqual(k, sent, "velocity %r at %.2f s, commands gave %r"
                                 % ((rd.vx, rd.vy), t - timed_from, p.vels[max(need, 0) : sent + 1]))
        self.assertEqual((rd.vx, rd.vy), p.vels[-1], "velocity after the last command")

        # Positions: each frame is what the server logged for this player, in order, and each moved
        # the player by its velocity times the tick's dt as the server measured it, exactly.
        if harness.WORKERS:
            # Workers share the log line by line: another worker's lines may fall among a move's
            # three, which is then not found. The moves found are this player's frames, in order.
            frames = iter(f[1] for f in p.frames[1:])
            self.assertTrue(all(any(m[1] == f for f in frames) for m in moves), "a logged move that is no frame")
            self.assertGreater(len(moves), 0, "no move of this player found in the log")
            return
        self.assertEqual([m[1] for m in moves], [f[1] for f in p.frames[1:]], "frames differ from the log")
        pos = [place(views, f[1]) for f in p.frames]
        self.assertNotIn(None, pos, "a window that does not locate the player")
        for i, (dt, payload) in enumerate(moves, 1):
            rd = harness.parse_roomdata(payload)
            for axis, v in ((0, rd.vx), (1, rd.vy)):
                self.assertEqual(pos[i][axis], motion(pos[i - 1][axis], v, dt),
                                 "frame %d (%.2f s in): %s from %d at velocity %d over %.3f s"
                                 % (i, p.frames[i][0] - timed_from, "xy"[axis], pos[i - 1][axis], v, dt))
        # and those dt add up to the time that passed (each is cut to whole milliseconds); medians,
        # so that one late read at either end does not count
        offsets, clock = [], 0.0
        for f, (dt, _) in zip(p.frames[1:], moves):
            clock += dt + 0.0005
            if f[0] >= timed_from:
                offsets.append(f[0] - clock)
        drift = statistics.median(offsets[-10:]) - statistics.median(offsets[:10])
        self.assertLess(abs(drift), 0.05, "the ticks' dt and the time between frames differ")


if __name__ == "__main__":
    harness.main()
