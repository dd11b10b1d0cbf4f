"""Resume keys on the real binary: a join that asks for one gets it beside its id, and every other
join gets the bytes it always got. A stranger who tries the holder's number once a second from one
address, or from a new /64 of one /48 each second, keeps the buckets that bound guesses empty; the
holder, its link cut silently (a veth pair whose far end goes down, as in test_resume), comes back
from a new address with its key and plays its player again within a few seconds, while its id
alone is refused: with a bare drop as before, or, when the upgrade opts in, with a close frame 4429
that tells it to keep its id."""

import re
import socket
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
import harness  # noqa: E402
from test_resume import Link, Peer  # noqa: E402

IP_FREEBIND = 15  # <linux/in.h>; Python's socket module does not name it
RESUMED_WITHIN = 5.0  # seconds from the holder's new connection to its first frame
COMEBACK = 2.5  # seconds from the cut to the holder's new connection: the page's patience
KEYED_JOIN = re.compile(rb"\r\n\r\nHello, (\d+)\nkey=([0-9a-f]{32})")
BUSY = b"\x88\x10\x11\x4dtoo many tries"
TAKEN = b"\x88\x0b\x11\x39pid taken"


def upgrade_q(pid, key, query, family=socket.AF_INET):
    return harness.upgrade_request(pid, key, family).replace(b"?pid=%d " % pid, b"?pid=%d%s " % (pid, query), 1)


class ResumeKey(harness.ServerCase):
    def setUp(self):
        # Any address of 2001:db8::/32 can be bound here, as 127/8 can.
        subprocess.run(["ip", "-6", "route", "replace", "local", "2001:db8::/32", "dev", "lo"], check=True)
        super().setUp()

    def from_(self, addr):
        family = socket.AF_INET6 if ":" in addr else socket.AF_INET
        s = socket.socket(family, socket.SOCK_STREAM)
        self.addCleanup(s.close)
        s.setsockopt(socket.SOL_IP, IP_FREEBIND, 1)
        s.bind((addr, 0))
        s.settimeout(3.0)
        s.connect((harness.V4 if family == socket.AF_INET else harness.V6, harness.PORT))
        return s

    def keyed_join(self, number, src):
        s = self.from_(src)
        s.sendall(b"GET /?key=1 HTTP/1.1\r\ncanijoinpls: %d\r\n\r\n" % number)
        data, _ = harness.recv_until_close(s)
        m = KEYED_JOIN.search(data)
        self.assertIsNotNone(m, data)
        self.assertTrue(data.startswith(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-length: %d\r\n"
                                        % (len(data) - data.index(b"\r\n\r\n") - 4)), data)
        return int(m.group(1)), m.group(2).decode()

    def answer(self, src, pid, query, family):
        """What an upgrade for pid from src is told: its reply's bytes, up to the close."""
        s = self.from_(src)
        key = harness.new_key()
        s.sendall(upgrade_q(pid, key, query, family))
        data, _ = harness.recv_until_close(s, 2.0)
        s.close()
        return data, key

    def test_a_key_is_given_only_when_asked(self):
        plain = self.join(5)  # checks the reply byte for byte, as it always was
        a, ka = self.keyed_join(5, "127.0.0.2")
        b, kb = self.keyed_join(5, "127.0.0.2")
        self.assertEqual(len({plain, a, b}), 3)
        self.assertNotEqual(ka, kb)
        self.assertIsNone(self.srv.search(ka))

    def test_a_session_opened_with_its_key_is_not_asked_for_a_stranger(self):
        """However its link behaves, a keyed session's player goes only to its key: a stranger with
        the id alone is told "pid taken" without the session being pinged."""
        pid, key = self.keyed_join(7, "127.0.1.1")
        wskey = "dGhlIHNhbXBsZSBub25jZQ=="
        holder = self.upgrade(pid, sock=self.from_("127.0.1.1"), key=wskey,
                              request=upgrade_q(pid, wskey, b"&key=" + key.encode()))
        holder.next_roomdata()
        mark = self.srv.mark()
        for name, query in [("no key", b""), ("an empty key", b"&key="), ("a wrong key", b"&key=" + b"0" * 32)]:
            with self.subTest(name):
                data, k = self.answer("127.0.3.1", pid, query, socket.AF_INET)
                self.assertEqual(data, harness.reply_101(harness.accept_for(k)) + TAKEN)
        self.assertNotIn(b"asking it whether it lives", self.srv.log()[mark:])
        holder.next_roomdata()

    def test_a_keyed_holder_resumes_while_strangers_empty_the_buckets(self):
        cases = [
            # name, family, the holder's later address, the stranger's n-th address
            ("one address", socket.AF_INET, "127.0.1.2", lambda n: "127.0.2.1"),
            ("a /48", socket.AF_INET6, "2001:db8:7:ffff::1", lambda n: "2001:db8:7:%x::1" % (n + 16)),
        ]
        for i, (name, family, away, stranger) in enumerate(cases):
            with self.subTest(name):
                number = 1000 + i
                pid, key = self.keyed_join(number, "127.0.1.1")
                link = Link(self)
                peer = Peer(self, link.ns, pid)  # plays from the far side and answers every ping
                peer.wait_frames(2)

                stop = threading.Event()
                tries = [0]

                def guess():
                    while not stop.is_set():
                        n = tries[0]
                        tries[0] += 1
                        g = ((n + 2) << 16 | number) & 0xFFFFFFFF
                        try:
                            a = self.from_(stranger(n))
                            a.sendall(harness.upgrade_request(g if g != pid else g + 0x10000, harness.new_key(), family))
                            harness.recv_until_close(a, 1.0)
                            a.close()
                        except OSError:
                            pass
                        stop.wait(1.0)

                t = threading.Thread(target=guess, daemon=True)
                t.start()
                self.addCleanup(t.join)
                self.addCleanup(stop.set)
                time.sleep(12)  # 10 tokens, then one back every 6 s, taken within a second

                # A wrong id at the number, opted in: told the buckets are empty, not judged. A
                # token back this very second is taken by it, so a second try finds them empty.
                for attempt in range(3):
                    data, k = self.answer(away, (pid + 0x10000 * (attempt + 7)) & 0xFFFFFFFF, b"&key=", family)
                    if data.endswith(BUSY):
                        break
                self.assertTrue(data.endswith(BUSY), "the buckets are not empty: %r" % data)
                self.assertEqual(data, harness.reply_101(harness.accept_for(k)) + BUSY)
                # Not opted in, the same refusal is the bare drop it always was. (The right id is
                # not tried without its key here: a token back meanwhile would hand it the player;
                # the core's tests cover it with time in their hands.)
                self.assertEqual(self.answer(away, (pid + 0x10000 * 11) & 0xFFFFFFFF, b"", family)[0], b"")

                cut = link.cut()
                time.sleep(max(0.0, cut + COMEBACK - time.monotonic()))
                start = time.monotonic()
                back = self.upgrade(pid, sock=self.from_(away),
                                    request=upgrade_q(pid, "dGhlIHNhbXBsZSBub25jZQ==", b"&key=" + key.encode(), family),
                                    key="dGhlIHNhbXBsZSBub25jZQ==")
                back.next_roomdata()
                took = time.monotonic() - start
                stop.set()
                t.join()
                print("%s: playing again %.2f s after its new connection, after %d guesses" % (name, took, tries[0]))
                self.assertLess(took, RESUMED_WITHIN)
                self.srv.wait_log("Resuming player %d: its session went silent" % pid)
                self.assertIsNone(self.srv.search(key), "the key is in the log")
                back.close()
                peer.proc.kill()
                subprocess.run(["ip", "netns", "del", link.ns], capture_output=True)
                subprocess.run(["ip", "link", "del", "mzrs"], capture_output=True)


if __name__ == "__main__":
    harness.main()
