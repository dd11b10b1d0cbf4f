"""A whole session driven by clients nobody here wrote: http.client joins, websockets plays."""

import asyncio
import http.client
import sys

import websockets

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
import harness  # noqa: E402
from harness import PORT, V4


class LibraryClient(harness.ServerCase):
    def join_with_http_client(self):
        conn = http.client.HTTPConnection(V4, PORT, timeout=3)
        try:
            conn.request("GET", "/", headers={"canijoinpls": "258"})
            resp = conn.getresponse()
            body = resp.read()
            self.assertEqual(resp.status, 200)
            self.assertEqual(resp.getheader("Content-Length"), str(len(body)))
        finally:
            conn.close()
        self.assertRegex(body, rb"^Hello, \d+$")
        pid = int(body[7:])
        self.assertEqual(pid & 0xFFFF, 258)
        return pid

    async def play(self, pid):
        uri = "ws://%s:%d/?pid=%d" % (V4, PORT, pid)
        ws = await asyncio.wait_for(websockets.connect(uri, open_timeout=3, close_timeout=3), 5)
        try:
            for _ in range(3):
                msg = await asyncio.wait_for(ws.recv(), 2)
                self.assertIsInstance(msg, str)
                rd = harness.parse_roomdata(msg.encode("latin-1"))
                self.assertEqual((rd.vx, rd.vy, rd.hi, rd.lo), (0, 0, 1, 2))
            await ws.send("r")
            for _ in range(10):
                rd = harness.parse_roomdata((await asyncio.wait_for(ws.recv(), 2)).encode("latin-1"))
                if rd.vx == 300:
                    break
            self.assertEqual(rd.vx, 300)
            # the library matches the pong's payload to its ping's
            pong = await ws.ping(b"maze")
            await asyncio.wait_for(pong, 2)
            # stopped again, so the next session starts at rest
            await ws.send("R")
        finally:
            await asyncio.wait_for(ws.close(), 5)
        self.assertEqual(ws.close_code, 1000)

    def test_session(self):
        pid = self.join_with_http_client()
        mark = self.srv.mark()
        asyncio.run(self.play(pid))
        self.srv.wait_log("Close received. Closing.\n", start=mark)
        # and once more: the player was unbound when the library closed
        asyncio.run(self.play(pid))


if __name__ == "__main__":
    harness.main()
