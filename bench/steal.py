#!/usr/bin/env python3
"""Strangers holding live players' ids, measured: holders play from a second network namespace over
build/linkem with loss on their link and answer every ping; strangers on the loopback ask for their
players over and over, each try from an address of its own. Every try the server judges is either
refused (close 4409: the holder's session answered in time) or won (the 101 and its ping: the
holder's session was taken for dead). Prints the counts and how long the refusals took. A
measurement, not a test: nothing is judged. Needs root; runs itself inside `unshare -n`.

  bench/steal.py --loss 20                  # directly
  bench/steal.py --loss 20 --proxy          # through deploy/cluster's HAProxy and 3 instances

  bench/steal.py --loss 20 --keyed          # holders with resume keys, as the page plays

usage: bench/steal.py [--build DIR] [--holders N] [--tries N] [--loss PCT] [--delay MS] [--proxy] [--keyed]
                      [--json]
"""

import argparse
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402

# Holds one session per PID or PID:KEY given (the key presented as the page does), answers every
# ping with its pong, says "up PID" once its 101 is in and "eof PID" when the server ends the session.
HOLDER = textwrap.dedent(
    """
    import os, selectors, socket, sys
    sel = selectors.DefaultSelector()
    for held in sys.argv[2:]:
        pid, _, key = held.partition(":")
        s = socket.create_connection((sys.argv[1], 50200), timeout=30)
        s.sendall(b"GET /?pid=%s%s HTTP/1.1\\r\\nHost: x\\r\\nUpgrade: websocket\\r\\nConnection: Upgrade\\r\\n"
                  b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\\r\\nSec-WebSocket-Version: 13\\r\\n\\r\\n"
                  % (pid.encode(), b"&key=" + key.encode() if key else b""))
        buf = b""
        while b"\\r\\n\\r\\n" not in buf:
            buf += s.recv(4096)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, [pid, buf.split(b"\\r\\n\\r\\n", 1)[1]])
        print("up " + pid, flush=True)
    while sel.get_map():
        for key, _ in sel.select():
            s, st = key.fileobj, key.data
            try:
                data = s.recv(65536)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                data = b""
            if not data:
                print("eof " + st[0], flush=True)
                sel.unregister(s)
                continue
            st[1] += data
            while len(st[1]) >= 2 and len(st[1]) >= 2 + (st[1][1] & 0x7F):
                op, n = st[1][0] & 0x0F, st[1][1] & 0x7F
                payload, st[1] = st[1][2:2 + n], st[1][2 + n:]
                if op == 0x9:
                    mask = os.urandom(4)
                    s.setblocking(True)
                    s.sendall(bytes([0x8A, 0x80 | n]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
                    s.setblocking(False)
    """
)

TAKEN = b"\x88\x0b\x11\x39pid taken"


def join(n, port, keyed=False):
    """The id, and its resume key where `keyed` asked for one: 'ID' or 'ID:KEY'."""
    s = socket.create_connection((harness.V4, port), timeout=10)
    s.sendall(b"GET /?key=1 HTTP/1.1\r\ncanijoinpls: %d\r\n\r\n" % n if keyed else harness.join_request(n))
    data, _ = harness.recv_until_close(s, 10)
    s.close()
    m = re.search(rb"Hello, (\d+)(?:\nkey=([0-9a-f]{32}))?", data)
    return m.group(1).decode() + (":" + m.group(2).decode() if keyed else "")


def attempt(pid, src, port):
    """One stranger's try: 'won', 'refused' with the seconds it took, or what else it was told."""
    s = socket.socket()
    s.bind((src, 0))
    s.settimeout(15)
    t0 = time.monotonic()
    try:
        s.connect((harness.V4, port))
        key = harness.new_key()
        s.sendall(harness.upgrade_request(pid, key))
        ws = harness.Ws(s)
        head = ws.read_head(timeout=12)
        if not head.startswith(b"HTTP/1.1 101"):
            return "other", 0.0
        f = ws.recv_frame(timeout=3)
        took = time.monotonic() - t0
        if f.raw == TAKEN:
            return "refused", took
        if f.raw == b"\x89\x00":
            return "won", took
        return "other", took
    except (OSError, EOFError, TimeoutError):
        return "dropped", time.monotonic() - t0
    finally:
        s.close()


def measure(a):
    tmp = tempfile.mkdtemp(prefix="mazesteal-")
    procs = []
    far = harness.Netns()
    link = None
    srv = None
    try:
        if a.proxy:
            out = open(os.path.join(tmp, "cluster.out"), "wb")
            procs.append(subprocess.Popen([os.path.join(ROOT, "deploy", "cluster"), "3", "--dir", tmp, "--bin",
                                           os.path.join(a.build, "mazeserver"), "--", "--quiet-log"],
                                          stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT))
        else:
            srv = harness.Server(os.path.join(a.build, "mazeserver"), args=["--quiet-log"], io_from_env=False)
            print("server log:", srv.outpath, file=sys.stderr)
            srv.start()
            srv.wait_ready()
            procs.append(srv.proc)
        end = time.monotonic() + 30
        while True:
            try:
                join(1, harness.PORT)
                break
            except (OSError, AttributeError):
                if time.monotonic() > end:
                    raise SystemExit("steal: the server did not come up")
                time.sleep(0.2)
        linkargs = ["--loss", str(a.loss)] + (["--delay", str(a.delay)] if a.delay else [])
        link = harness.Linkem(os.path.join(a.build, "linkem"), far, linkargs)
        # Each player's number has a bucket of its own: 10 taken tries each are judged at once.
        held = [join(1000 + i, harness.PORT, a.keyed) for i in range(a.holders)]
        pids = [int(h.partition(":")[0]) for h in held]
        holder = subprocess.Popen(far.cmd([sys.executable, "-c", HOLDER, harness.LINK_A] + held),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        procs.append(holder)
        lines = []
        for _ in pids:
            lines.append(holder.stdout.readline().strip())
        threading.Thread(target=lambda: lines.extend(x.strip() for x in holder.stdout), daemon=True).start()
        if not all(x.startswith("up ") for x in lines):
            raise SystemExit("steal: the holders did not all bind: %r" % lines)

        results = []
        srcs = iter(harness.sources(a.holders * a.tries + 10))
        lock = threading.Lock()

        def stranger(pid):
            for _ in range(a.tries):
                with lock:
                    src = next(srcs)
                r, took = attempt(pid, src, harness.PORT)
                with lock:
                    results.append((pid, r, took))
                if r == "won":
                    return  # the stranger plays the player now
                time.sleep(0.3)

        t0 = time.monotonic()
        threads = [threading.Thread(target=stranger, args=(p,)) for p in pids]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        wall = time.monotonic() - t0
        st = link.stop()
        link = None
        refused = sorted(x[2] for x in results if x[1] == "refused")
        count = {k: sum(1 for x in results if x[1] == k) for k in ("refused", "won", "dropped", "other")}
        return {
            "path": "through HAProxy" if a.proxy else "direct",
            "holders_keyed": a.keyed,
            "link": " ".join(linkargs),
            "holders": a.holders,
            "judged": count["refused"] + count["won"],
            **count,
            "holders_lost": sum(1 for x in lines if x.startswith("eof ")),
            "refused_p50_s": round(refused[len(refused) // 2], 3) if refused else None,
            "refused_max_s": round(refused[-1], 3) if refused else None,
            "refused_over_1.2s": sum(1 for x in refused if x > 1.2),
            "wall_s": round(wall, 1),
            "lost_packets": {d: st[d]["lost"] for d in ("ab", "ba")} if st else None,
            "won_after_s": [round(x[2], 2) for x in results if x[1] == "won"],
        }
    finally:
        if link:
            link.stop()
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(15)
                except subprocess.TimeoutExpired:
                    p.kill()
        far.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--holders", type=int, default=25, help="players held over the lossy link (default 25)")
    ap.add_argument("--tries", type=int, default=10, help="strangers' tries per player (default 10: its number's bucket)")
    ap.add_argument("--loss", type=float, default=20, help="per-packet loss each way, %% (default 20)")
    ap.add_argument("--delay", type=int, default=20, help="one-way delay, ms (default 20)")
    ap.add_argument("--proxy", action="store_true", help="through deploy/cluster's HAProxy")
    ap.add_argument("--keyed", action="store_true", help="holders join and play with a resume key, as the page does")
    ap.add_argument("--json", action="store_true")
    a = ap.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("steal: needs root, for the network namespaces and the TUN devices")
    if os.environ.get("MAZE_NETNS") != "1":  # run again inside a namespace of our own
        os.environ["MAZE_NETNS"] = "1"
        cmd = "ip link set lo up && exec %s %s" % (
            sys.executable, " ".join(map(repr, [os.path.abspath(sys.argv[0])] + sys.argv[1:])))
        raise SystemExit(subprocess.call(["unshare", "-n", "sh", "-c", cmd]))
    out = measure(a)
    print(json.dumps(out) if a.json else "\n".join("%s: %s" % kv for kv in out.items()))


if __name__ == "__main__":
    main()
