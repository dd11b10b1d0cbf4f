"""Behind a load balancer: the PROXY header (version 2) from configured proxies only, the player's
address in the log and the per-address rules, a graceful stop on SIGTERM and SIGINT, and the quiet
log. The test's own sockets from 127.0.0.1 and ::1 play the proxy; 127.0.0.2 onwards are players."""

import re
import signal
import socket
import struct
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
import harness  # noqa: E402
from harness import OP_CLOSE, frame, recv_until_close

SIG = b"\r\n\r\n\x00\r\nQUIT\n"
LOCAL = SIG + b"\x20\x00\x00\x00"
PROXIES = ["--proxy-from", "127.0.0.1,::1"]


def pp2(src, sport, dst="10.0.0.1", dport=50200):
    """The header a proxy sends for a TCP client at src:sport."""
    fam = socket.AF_INET6 if ":" in src else socket.AF_INET
    addrs = socket.inet_pton(fam, src) + socket.inet_pton(fam, dst if fam == socket.AF_INET else "2001:db8::1")
    body = addrs + struct.pack(">HH", sport, dport)
    return SIG + bytes([0x21, 0x21 if fam == socket.AF_INET6 else 0x11]) + struct.pack(">H", len(body)) + body


class Proxied(harness.ServerCase):
    autostart = False

    def setUp(self):
        super().setUp()
        self.srv = self.launch(args=PROXIES)

    def port_line(self, port, start):
        return self.srv.wait_log(re.compile(rb"(?m)^%d << PORT$" % port), start=start)

    def test_join_and_session_through_the_header(self):
        for family, client in ((socket.AF_INET, "192.0.2.7"), (socket.AF_INET6, "2001:db8:7::9")):
            with self.subTest(client):
                mark = self.srv.mark()
                pid = self.join(300, family=family, request=pp2(client, 54321) + harness.join_request(300))
                self.port_line(54321, mark)  # the player's port, not the proxy's
                s = self.connect(family)
                # the header cut in two, then the upgrade: any cut is the same
                hdr = pp2(client, 54322)
                s.sendall(hdr[:7])
                time.sleep(0.05)
                s.sendall(hdr[7:])
                ws = self.upgrade(pid, family=family, sock=s)
                rd = ws.next_roomdata()
                self.assertEqual((rd.hi, rd.lo), (300 >> 8, 300 & 255))
                ws.close()

    def test_health_check_keeps_the_proxy_address(self):
        s = self.connect()
        s.sendall(LOCAL + b"GET /metrics HTTP/1.1\r\n\r\n")
        data, how = recv_until_close(s)
        self.assertEqual(how, "eof")
        self.assertTrue(data.startswith(b"HTTP/1.1 200 OK\r\n"), data[:200])
        self.assertRegex(data, rb"\nmazeserver_players[ {]")

    def test_header_from_anyone_else_is_a_wrong_greeting(self):
        src = harness.sources(1)[0]
        mark = self.srv.mark()
        self.refused(pp2("192.0.2.7", 54321) + harness.join_request(), sock=self.connect(src=src))
        self.srv.wait_log("Wrong greeting message\n", start=mark)
        self.assertIsNone(self.srv.search("54321 << PORT", mark))

    def test_proxy_without_a_header_is_refused(self):
        mark = self.srv.mark()
        self.refused(harness.join_request())
        self.srv.wait_log("Bad PROXY header from the proxy\n", start=mark)
        self.refused(b"PROXY TCP4 192.0.2.7 10.0.0.1 54321 50200\r\n" + harness.join_request())
        self.refused(SIG + b"\x21\x12\x00\x0c" + bytes(12))  # UDP
        metrics = self.metrics()
        got = harness.parse_metrics(metrics.partition(b"\r\n\r\n")[2])
        self.assertEqual(got.get('mazeserver_refused_total{reason="bad_proxy_header"}'), 3)

    def metrics(self):
        s = self.connect()
        s.sendall(LOCAL + b"GET /metrics HTTP/1.1\r\n\r\n")
        return recv_until_close(s)[0]

    def test_waiting_counts_against_the_player_not_the_proxy(self):
        srv = self.srv
        accepted = time.monotonic()
        # Far more than 64 from the proxy's own address, none refused at accept.
        idle = [self.connect() for _ in range(100)]
        # Headers late in the wait, so a deadline counted from the header would show.
        time.sleep(3.0)
        mark = srv.mark()
        crowd = []
        for i, s in enumerate(idle[:64]):
            s.sendall(pp2("192.0.2.9", 40000 + i))
            crowd.append(s)
        # Each header is read before the next connection is judged: its port line says so.
        self.port_line(40063, mark)
        extra = idle[64]
        extra.sendall(pp2("192.0.2.9", 41000))
        got, _ = recv_until_close(extra)
        self.assertEqual(got, b"")
        srv.wait_log("Refusing a connection: too many wait for a first request from 192.0.2.9\n", start=mark)
        # Another player behind the same proxy is its own address.
        self.assertIsNotNone(self.join(7, request=pp2("192.0.2.10", 41001) + harness.join_request(7)))
        for s in crowd + idle[65:]:
            harness.assert_silent_open(s, wait=0.01)
        # The deadline runs from accept, not from the header.
        for s in crowd + idle[65:]:
            recv_until_close(s, timeout=max(harness.left(accepted + 20.0), 0.1))
        waited = time.monotonic() - accepted
        self.assertGreater(waited, 9.5)
        self.assertLess(waited, 12.5)

    def test_a_burst_of_refusals_ends_with_the_count_it_swallowed(self):
        srv = self.srv
        # (name, player's address, what each of its connections sends after the header, connections,
        # the refusals' line, their label, how many are refused)
        cases = [
            ("64 waiting, 6 more", "192.0.2.21", b"", 70,
             "Refusing a connection: too many wait for a first request from 192.0.2.21\n", "per_address", 6),
            ("10 failed upgrades, 3 more", "192.0.2.22", harness.upgrade_request(1, harness.new_key()), 13,
             "Refusing an upgrade from 192.0.2.22: too many unknown or taken pids\n", "upgrade_bucket", 3),
        ]
        for name, src, request, n, line, label, refused in cases:
            with self.subTest(name):
                mark = srv.mark()
                for i in range(n):
                    s = self.connect()
                    s.sendall(pp2(src, 42000 + i) + request)
                    if request:
                        recv_until_close(s)
                srv.wait_log(line, start=mark)
                # Nothing more comes from the address: the count of those not logged follows alone.
                stopped = "Refusals of %s for %s have stopped (%d more not logged)\n" % (src, label, refused - 1)
                srv.wait_log(stopped, start=mark, timeout=4)
                self.assertEqual(len(srv.findall(line, start=mark)), 1)
                metrics = harness.parse_metrics(self.metrics().partition(b"\r\n\r\n")[2])
                self.assertEqual(metrics.get('mazeserver_refused_total{reason="%s"}' % label), refused)


class Stop(harness.ServerCase):
    autostart = False

    def stopped_with(self, signum):
        srv = self.srv = self.launch()
        sessions = []
        for n in (1, 2):
            ws = self.upgrade(self.join(n))
            ws.next_roomdata()
            sessions.append(ws)
        fresh = self.connect()  # said nothing yet: closed without a word
        mark = srv.mark()
        t0 = time.monotonic()
        srv.proc.send_signal(signum)
        for ws in sessions:
            f = ws.next_control(timeout=2.0)
            self.assertEqual(f.raw, b"\x88\x02\x03\xe9")  # going away
            ws.send(frame(OP_CLOSE, b"\x03\xe9"))
            self.assertEqual(ws.expect_closed(), "eof")
        self.assertEqual(recv_until_close(fresh)[0], b"")
        self.assertEqual(srv.wait_exit(2.0), 0)
        self.assertLess(time.monotonic() - t0, 2.0)
        # The log was flushed to its end before the exit (with workers, the first process says after
        # it how each of them ended).
        end = rb"Worker \d+ ended: exit 0\n\Z" if harness.WORKERS else rb"Got signal %d: stopping\n\Z" % signum
        self.assertRegex(srv.log()[-300:], end)
        self.assertIsNotNone(srv.search("Got signal", mark))
        with self.assertRaises(OSError):
            socket.create_connection((harness.V4, harness.PORT), timeout=0.5)
        self.srv = None  # gone, as it should be

    def test_sigterm(self):
        self.stopped_with(signal.SIGTERM)

    def test_sigint(self):
        self.stopped_with(signal.SIGINT)

    def test_a_peer_that_never_answers_does_not_hold_the_exit(self):
        srv = self.srv = self.launch()
        ws = self.upgrade(self.join(3))
        ws.next_roomdata()
        t0 = time.monotonic()
        srv.proc.send_signal(signal.SIGTERM)
        self.assertEqual(ws.next_control(timeout=2.0).raw, b"\x88\x02\x03\xe9")
        self.assertEqual(srv.wait_exit(3.0), 0)
        self.assertLess(time.monotonic() - t0, 2.0)
        self.srv = None


class Quiet(harness.ServerCase):
    autostart = False

    def play(self, args):
        srv = self.srv = self.launch(args=args)
        ws = self.upgrade(self.join(5))
        for letter in "rdlu":
            ws.command(letter)
            ws.next_roomdata()
        ws.send(frame(OP_CLOSE, b"\x03\xe8"))
        ws.next_control()
        ws.expect_closed()
        srv.wait_log("Close received. Closing.\n")
        return srv.log()

    def test_quiet_log_keeps_events_only(self):
        loud = self.play([])
        self.srv.stop()
        quiet = self.play(["--quiet-log"])
        for log in (loud, quiet):
            for line in (b" [Http request] ", b"Client key = '", b"Close received. Closing.\n"):
                self.assertIn(line, log)
        for line in (b"Updating position ", b"Nbytes = ", b"read 7 bytes: 81 81 "):
            self.assertIn(line, loud)
            self.assertNotIn(line, quiet)
        harness.parse_maze(quiet.split(b"\n")[0])  # the maze dump still opens it


if __name__ == "__main__":
    harness.main()
