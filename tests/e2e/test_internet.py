"""The bounds that let the server face the open internet: a bounded player store, and limits per
client address that keep one address from locking everyone out."""

import sys

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
import harness  # noqa: E402


class Store(harness.ServerCase):
    autostart = False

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


if __name__ == "__main__":
    harness.main()
