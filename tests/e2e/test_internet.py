"""The bounds that let the server face the open internet: a bounded player store, and limits per
client address that keep one address from locking everyone out."""

import select
import socket
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
import harness  # noqa: E402

IP_FREEBIND = 15  # <linux/in.h>; Python's socket module does not name it


class Store(harness.ServerCase):
    autostart = False

    @harness.one_process("each worker keeps its share of the store")
    def test_full_store_gives_up_the_player_idle_the_longest(self):
        srv = self.srv = self.launch(args=["--max-players", "3"])
        a, b, c = self.join(1), self.join(2), self.join(3)
        ws = self.upgrade(a)  # a plays throughout and is never given up
        mark = srv.mark()
        d = self.join(4)
        srv.wait_log("Evicting player %d: " % b, start=mark)
        self.refused(harness.upgrade_request(b, harness.new_key()))  # b is gone
        self.upgrade(c).close()  # c is still there; its session ends, so it is the newest idle
        mark = srv.mark()
        self.join(5)
        srv.wait_log("Evicting player %d: " % d, start=mark)
        ws.next_roomdata()
        self.assertIsNone(srv.search("Evicting player %d: " % a))


def metrics(case, src=None):
    s = case.connect(src=src)
    s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
    data, _ = harness.recv_until_close(s)
    body = data.partition(b"\r\n\r\n")[2].decode()
    return harness.parse_metrics(body)


def closed_at_once(sock, timeout=1.0):
    """The server closed the connection without a byte within `timeout`."""
    data, _ = harness.recv_until_close(sock, timeout)
    return data == b""


class Deadline(harness.ServerCase):
    def test_waiting_connections_are_closed_after_10s_and_sessions_are_not(self):
        srv = self.srv
        src = harness.sources(3)
        ws = self.upgrade(self.join(1))  # a session that never says a word
        silent = self.connect(src=src[0])
        nopid = self.connect(src=src[1])
        nopid.sendall(b"GET /?x=1 HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
        trickle = self.connect(src=src[2])
        start = time.monotonic()
        request = harness.join_request(5)
        sent = 0
        closed = {}
        while len(closed) < 3 and time.monotonic() - start < 13:
            if sent < len(request) and "trickle" not in closed:
                try:
                    trickle.send(request[sent:sent + 1])  # a byte every half second: never done
                    sent += 1
                except OSError:
                    pass
            for name, s in (("silent", silent), ("nopid", nopid), ("trickle", trickle)):
                if name in closed:
                    continue
                r, _, _ = select.select([s], [], [], 0)
                if r:
                    try:
                        got = s.recv(4096)
                    except ConnectionResetError:
                        got = b""
                    self.assertEqual(got, b"", "%s got a reply" % name)
                    closed[name] = time.monotonic() - start
            time.sleep(0.5)
        self.assertEqual(set(closed), {"silent", "nopid", "trickle"}, closed)
        for name, t in closed.items():
            self.assertTrue(9.5 <= t <= 11.5, "%s closed after %.1f s" % (name, t))
        srv.wait_log("Closing a connection that sent no request within 10 s: " + src[0])
        ws.next_roomdata()  # the quiet player plays on
        m = metrics(self)
        self.assertEqual(m['mazeserver_refused_total{reason="deadline"}'], 3)
        self.assertEqual(m["mazeserver_waiting_connections"], 1)  # the /metrics request itself


class PerAddress(harness.ServerCase):
    def test_an_address_may_keep_64_connections_waiting(self):
        srv = self.srv
        crowd, other = harness.sources(2)
        held = [self.connect(src=crowd) for _ in range(64)]
        end = harness.deadline(3)
        while len(srv.findall(" << PORT\n")) < 64 and harness.left(end) > 0:
            time.sleep(0.05)  # until the server has accepted all 64
        mark = srv.mark()
        extra = [self.connect(src=crowd) for _ in range(50)]
        for s in extra:
            self.assertTrue(closed_at_once(s), "connection 65 and later are closed at accept")
        self.assertEqual(self.join(7, src=other) & 0xFFFF, 7)  # another address is served
        # One line for the flood of 50 (they came within a second), not fifty.
        lines = srv.findall("Refusing a connection: too many wait for a first request from " + crowd,
                            start=mark)
        self.assertLessEqual(len(lines), 2, lines)
        held.pop().close()
        time.sleep(0.2)
        self.assertEqual(self.join(8, src=crowd) & 0xFFFF, 8)  # a place came free
        m = metrics(self, src=other)
        self.assertEqual(m['mazeserver_refused_total{reason="per_address"}'], 50)


class Descriptors(harness.ServerCase):
    nofile = 200

    @harness.one_process("descriptors are each worker's own")
    def test_a_new_address_is_served_while_idle_connections_fill_the_table(self):
        srv = self.srv
        idle = []
        for src in harness.sources(60):  # 60 addresses, 5 idle connections each: past the limit
            idle += [self.connect(src=src) for _ in range(5)]
        srv.wait_log("Out of descriptors: closing the connection waiting longest")
        newcomer = harness.sources(61)[-1]
        start = time.monotonic()
        pid = self.join(9, src=newcomer)
        took = time.monotonic() - start
        self.assertEqual(pid & 0xFFFF, 9)
        self.assertLess(took, 1.0, "join took %.2f s" % took)
        # Once the crowd has gone the newcomer plays. (Not before: the sanitizer build's checks
        # need a descriptor of their own, and the table is full on purpose.)
        for s in idle:
            s.close()
        self.upgrade(pid, sock=self.connect(src=newcomer)).next_roomdata()


class Upgrades(harness.ServerCase):
    def test_ten_failed_upgrades_lock_the_address_out(self):
        srv = self.srv
        guesser, other = harness.sources(2)
        # Joined from `other`, its own address: the guesses below also empty number 3's bucket,
        # which holds out everyone else naming it.
        pid = self.join(3, src=other)
        for n in range(10):
            self.refused(harness.upgrade_request(pid ^ (n + 1) << 16, harness.new_key()),
                         sock=self.connect(src=guesser))
        mark = srv.mark()
        # The bucket is empty: the right pid is refused too, and unlogged beyond one line a second.
        for _ in range(20):
            self.refused(harness.upgrade_request(pid, harness.new_key()), sock=self.connect(src=guesser))
        lines = srv.findall("Refusing an upgrade from " + guesser, start=mark)
        self.assertLessEqual(len(lines), 2, lines)
        ws = self.upgrade(pid, sock=self.connect(src=other))  # from its own address it plays
        ws.next_roomdata()
        m = metrics(self, src=other)
        self.assertEqual(m['mazeserver_refused_total{reason="upgrade_bucket"}'], 20)
        self.assertEqual(m['mazeserver_refused_total{reason="unknown_pid"}'], 10)

    def test_guesses_spread_over_a_slash48_are_refused(self):
        # Any address of 2001:db8::/32 can be bound here, as 127/8 can; 2001:db8:1::/48 is one
        # customer's allocation.
        subprocess.run(["ip", "-6", "route", "replace", "local", "2001:db8::/32", "dev", "lo"], check=True)
        srv = self.srv

        def from_(addr):
            s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
            self.addCleanup(s.close)
            s.setsockopt(socket.SOL_IP, IP_FREEBIND, 1)  # the route makes it local; bind() still asks
            s.bind((addr, 0))
            s.settimeout(3.0)
            s.connect((harness.V6, harness.PORT))
            return s

        pid = self.join(3)
        mark = srv.mark()
        # 30 guesses, each from a /64 of its own and at a number of its own, so that only the /48
        # they share holds them: 10 are judged, the rest refused unread.
        for n in range(30):
            guess = (n + 1) << 16 | (100 + n)
            self.refused(harness.upgrade_request(guess, harness.new_key(), socket.AF_INET6),
                         sock=from_("2001:db8:1:%x::1" % n))
        srv.wait_log("Refusing an upgrade from 2001:db8:1:1d::/64 for number 129: ", start=mark)
        self.assertEqual(len(srv.findall("Someone is messing with pid", start=mark)), 10)
        self.assertEqual(len(srv.findall("Refusing an upgrade from 2001:db8:1:", start=mark)), 20)
        # Another /48 is judged as before, and the player plays from its own address.
        self.refused(harness.upgrade_request(1 << 16 | 200, harness.new_key(), socket.AF_INET6),
                     sock=from_("2001:db8:2::1"))
        self.upgrade(pid).next_roomdata()
        m = metrics(self)
        self.assertEqual(m['mazeserver_refused_total{reason="unknown_pid"}'], 11)
        self.assertEqual(m['mazeserver_refused_total{reason="upgrade_shared"}'], 20)


if __name__ == "__main__":
    harness.main()
