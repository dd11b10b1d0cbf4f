"""/metrics as a scraper reads it: after joins, sessions, refusals, a live session's player asked
for by a stranger and a silent session's player resumed, every counter says so, and the whole page
passes promtool's own check of the exposition format."""

import shutil
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
import harness  # noqa: E402
from harness import OP_CLOSE, OP_PONG, frame  # noqa: E402


class Metrics(harness.ServerCase):
    def page(self):
        s = self.connect()
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
        data, _ = harness.recv_until_close(s)
        head, _, body = data.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), head)
        return body.decode()

    def test_the_page_counts_resumptions_and_passes_promtool(self):
        promtool = shutil.which("promtool")
        self.assertIsNotNone(promtool, "promtool is missing: scripts/deps.sh --test installs it")
        src = harness.sources(3)
        live, silent, spare = self.join(1), self.join(2), self.join(3)
        self.refused(b"GET /nope HTTP/1.1\r\n\r\n")
        self.refused(harness.upgrade_request(spare ^ 0x10000, harness.new_key()))  # unknown id

        # A stranger asks for a live player: held, the session answers, the stranger is refused.
        ws = self.upgrade(live)
        key = harness.new_key()
        stranger = harness.Ws(self.connect(src=src[0]))
        stranger.send(harness.upgrade_request(live, key))
        self.assertEqual(ws.next_control().raw, b"\x89\x00", "the probe")
        ws.send(frame(OP_PONG))
        self.assertEqual(stranger.read_head(), harness.reply_101(harness.accept_for(key)))
        f = stranger.recv_frame()
        self.assertEqual((f.opcode, f.payload[:2]), (OP_CLOSE, b"\x11\x39"))

        # A session that never says a word: its player goes to the next upgrade once the probe is
        # over, which its kernel, acknowledging every frame, stretches to its bound (5 s).
        self.upgrade(silent)
        start = time.monotonic()
        key = harness.new_key()
        back = harness.Ws(self.connect(src=src[1]))
        back.send(harness.upgrade_request(silent, key))
        self.assertEqual(back.read_head(timeout=8), harness.reply_101(harness.accept_for(key)))
        self.assertGreater(time.monotonic() - start, 1.0, "resumed before the probe's time was up")
        back.next_roomdata()

        body = self.page()
        got = harness.parse_metrics(body)
        for name, want in [
            ("mazeserver_joins_total", 3),
            ("mazeserver_players_resumed_total", 1),
            ("mazeserver_held_upgrades_refused_total", 1),
            ('mazeserver_refused_total{reason="live_pid"}', 1),
            ('mazeserver_refused_total{reason="unknown_pid"}', 1),
            ('mazeserver_refused_total{reason="wrong_greeting"}', 1),
        ]:
            self.assertEqual(got.get(name), want, name)
        check = subprocess.run([promtool, "check", "metrics"], input=body, capture_output=True, text=True,
                               timeout=30)
        self.assertEqual((check.returncode, check.stdout + check.stderr), (0, ""), body)


if __name__ == "__main__":
    harness.main()
