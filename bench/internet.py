#!/usr/bin/env python3
"""What the internet-facing bounds cost and buy, measured on the real binary. Runs itself in a
private network namespace (root), the server on CPU 0 with its log going to /dev/null.

  hold     N idle connections from K addresses, re-opened as the server closes them at their
           deadline, while one more address joins one at a time: join latency p50/p99/max.
  store    joins from 64 concurrent joiners (bench/joinload) for S seconds: the server's RSS
           every 10 s, which levels off once the player store is full (--max-players).
  guess    1,000 upgrades with wrong ids from one address: how long they take, and how many the
           server judged (the rest were refused with the address's bucket empty).

usage: bench/internet.py [--build DIR] [hold|store|guess ...] [--idle N] [--sources K]
                         [--seconds S] [--max-players N]
"""

import argparse
import os
import random
import re
import selectors
import socket
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PORT = 50200


def start(build, args=()):
    srv = subprocess.Popen(["taskset", "-c", "0", os.path.join(build, "mazeserver"), *args],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    end = time.monotonic() + 5
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", PORT), timeout=0.2).close()
            return srv
        except OSError:
            time.sleep(0.05)
    raise SystemExit("the server did not come up")


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def metrics(src="127.0.9.9"):
    s = socket.socket()
    s.bind((src, 0))
    s.settimeout(5)
    s.connect(("127.0.0.1", PORT))
    s.sendall(b"GET /metrics HTTP/1.1\r\n\r\n")
    data = b""
    while chunk := s.recv(65536):
        data += chunk
    s.close()
    return {k: float(v) for k, v in re.findall(r"^(mazeserver_\S+) (\S+)$", data.decode(), re.M)}


def join(src, n):
    s = socket.socket()
    s.bind((src, 0))
    s.settimeout(10)
    t0 = time.monotonic()
    s.connect(("127.0.0.1", PORT))
    s.sendall(b"GET / HTTP/1.1\r\ncanijoinpls: %d\r\n\r\n" % n)
    data = b""
    while chunk := s.recv(4096):
        data += chunk
    s.close()
    if b"Hello, " not in data:
        raise RuntimeError("join answered %r" % data)
    return time.monotonic() - t0


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(p * len(xs)))]


def hold(a):
    srv = start(a.build)
    sources = ["127.%d.%d.%d" % (1 + i // 62500, i // 250 % 250, 1 + i % 250) for i in range(a.sources)]
    per = -(-a.idle // a.sources)
    sel = selectors.DefaultSelector()
    opened = 0

    def open_one(src):
        nonlocal opened
        s = socket.socket()
        s.setblocking(False)
        s.bind((src, 0))
        s.connect_ex(("127.0.0.1", PORT))
        sel.register(s, selectors.EVENT_READ, src)
        opened += 1

    todo = [src for src in sources for _ in range(per)][: a.idle]
    for src in todo:
        open_one(src)
    held = len(todo)
    lat, reopened, t_end = [], 0, time.monotonic() + a.seconds
    time.sleep(1)
    m = metrics()
    print("holding %d idle connections from %d addresses; the server has %d open, %d waiting"
          % (held, a.sources, m["mazeserver_connections"], m["mazeserver_waiting_connections"]), flush=True)
    n = 0
    while time.monotonic() < t_end:
        for key, _ in sel.select(timeout=0):  # closed at its deadline: the attacker comes back
            sel.unregister(key.fileobj)
            key.fileobj.close()
            open_one(key.data)
            reopened += 1
        n += 1
        lat.append(join("127.0.0.2", n % 65535 + 1))
        time.sleep(0.05)
    m = metrics()
    srv.terminate()
    srv.wait()
    print("hold: %d idle connections from %d addresses (%d re-opened after their deadline), "
          "waiting per /metrics at the end %d" % (held, a.sources, reopened, m["mazeserver_waiting_connections"]))
    print("hold: %d joins from a new address: p50 %.1f ms, p99 %.1f ms, max %.1f ms"
          % (len(lat), pct(lat, 0.5) * 1e3, pct(lat, 0.99) * 1e3, max(lat) * 1e3))


def store(a):
    args = [] if a.max_players is None else ["--max-players", str(a.max_players)]
    srv = start(a.build, args)
    load = subprocess.Popen(["taskset", "-c", "1", os.path.join(a.build, "joinload"), "-c", "64",
                             "--seconds", str(a.seconds), "--src-ips", "64"], stdout=subprocess.PIPE)
    t0 = time.monotonic()
    while load.poll() is None:
        time.sleep(10)
        m = metrics()
        print("store: %5.0f s  joins %9d  players %8d  evicted %8d  RSS %7.1f MiB"
              % (time.monotonic() - t0, m["mazeserver_joins_total"], m["mazeserver_players"],
                 m["mazeserver_players_evicted_total"], rss_kib(srv.pid) / 1024), flush=True)
    print("store: joinload says %s" % load.stdout.read().decode().strip())
    srv.terminate()
    srv.wait()


def guess(a):
    srv = start(a.build)
    join("127.0.0.2", 7)  # the player being searched for
    rng = random.Random(1)
    t0 = time.monotonic()
    found = 0
    for _ in range(1000):
        guessed = rng.randrange(1, 65536) << 16 | 7
        c = socket.socket()
        c.bind(("127.0.0.3", 0))
        c.settimeout(5)
        c.connect(("127.0.0.1", PORT))
        c.sendall(b"GET /?pid=%d HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n" % guessed)
        try:
            found += c.recv(4096).startswith(b"HTTP/1.1 101")
        except ConnectionResetError:
            pass
        c.close()
    took = time.monotonic() - t0
    m = metrics()
    srv.terminate()
    srv.wait()
    judged = m.get('mazeserver_refused_total{reason="unknown_pid"}', 0)
    print("guess: 1000 upgrades with wrong ids from one address took %.2f s; the server judged %d of "
          "them (%d refused unjudged with the bucket empty), found %d; at one judged guess per 6 s "
          "the 65,536 random halves of one number take on average %.0f h to hit one given player"
          % (took, judged, m.get('mazeserver_refused_total{reason="upgrade_bucket"}', 0), found,
             32768 * 6 / 3600))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("what", nargs="*", default=["hold", "store", "guess"])
    ap.add_argument("--build", default=os.path.join(ROOT, "build-release"))
    ap.add_argument("--idle", type=int, default=19000)
    ap.add_argument("--sources", type=int, default=320)
    ap.add_argument("--seconds", type=int, default=30)
    ap.add_argument("--max-players", type=int, default=None)
    a = ap.parse_args()
    if os.environ.get("MAZE_NETNS") != "1":  # run again inside a namespace of our own
        os.environ["MAZE_NETNS"] = "1"
        cmd = "ip link set lo up && ulimit -n 20000 && exec %s %s" % (sys.executable,
                                                                   " ".join(map(repr, sys.argv)))
        raise SystemExit(subprocess.call(["unshare", "-n", "sh", "-c", cmd]))
    for w in a.what:
        {"hold": hold, "store": store, "guess": guess}[w](a)


if __name__ == "__main__":
    main()
