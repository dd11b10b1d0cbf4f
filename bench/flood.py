#!/usr/bin/python3
"""What one flooding session takes from everyone else, measured: mazeserver on CPU 0 (as `make
bench` runs it) with mazebot's players on CPU 1 steering at one command a second; after the ramp
and a settle, one more session floods for a while, with commands it never reads the answers to,
or with pings whose pongs it reads (so it is never dropped as a slow reader), optionally with a
handover in the middle of the flood. A run without a flood goes before and after, so what the
flood costs is seen against what the machine does anyway.

Prints, for each run: the bots' largest gap between two frames, gap p99, frames delivered,
commands missing and command-to-effect p99 and max, the bytes the flooder got in, and for a
handover how long the old process stood still. A measurement, not a test: nothing is judged.
Builds Release into build-release; needs root (it runs inside `unshare -n`).

usage: bench/flood.py [--players N] [--flood commands|pings ...] [--seconds S] [--io send|uring]
                      [--full-log] [--handover] [--json]
"""

import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run import ROOT, say  # noqa: E402  the load bench's own helpers
from handover import BUILD, in_namespace, inside, outside, playing_bots, wait_log  # noqa: E402

sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402

BURSTS = {
    # What a flooder sends over and over, and how far ahead of the answers it may run.
    "commands": ((harness.frame(harness.OP_TEXT, b"u") + harness.frame(harness.OP_TEXT, b"U")) * 4681, None),
    "pings": (harness.frame(harness.OP_PING, b"p" * 125) * 500, 128 * 1024),
}


def server(args, logpath, full):
    with open(logpath, "wb") as log:
        return subprocess.Popen(["taskset", "-c", "0", os.path.join(BUILD, "mazeserver")] +
                                ([] if full else ["--quiet-log"]) + args, stdout=log, stderr=subprocess.STDOUT)


def session():
    """A client bound to a fresh player, its 101 and first frames read."""
    s = socket.create_connection((harness.V4, harness.PORT), timeout=5)
    s.sendall(harness.join_request(9))
    data, _ = harness.recv_until_close(s, timeout=5)
    pid = int(data.rsplit(b"Hello, ", 1)[1])
    s = socket.create_connection((harness.V4, harness.PORT), timeout=5)
    ws = harness.Ws(s)
    ws.send(harness.upgrade_request(pid, harness.new_key()))
    ws.read_head()
    ws.next_roomdata()
    return ws


def run(cfg):
    tmp = tempfile.mkdtemp(prefix="mazeflood-bench-")
    sock = os.path.join(tmp, "handover.sock")
    oldlog, newlog = os.path.join(tmp, "old.log"), os.path.join(tmp, "new.log")
    old = server(["--io", cfg["io"], "--handover-socket", sock], oldlog, cfg["full_log"])
    wait_log(oldlog, rb"Listening for a handover", 10)
    n, flood = cfg["players"], cfg["flood"]
    play = cfg["settle"] + cfg["seconds"] + cfg["after"]
    bot = playing_bots(n, cfg["ramp"], play)
    time.sleep(cfg["settle"])
    out, live = {}, old
    if flood:
        burst, window = BURSTS[flood]
        flooder = harness.Flooder(session().sock, burst, cfg["seconds"], window)
        flooder.start()
        if cfg["handover"]:
            time.sleep(cfg["seconds"] / 2)
            live = server(["--io", cfg["io"], "--take-over", sock, "--handover-socket", sock], newlog,
                          cfg["full_log"])
            old.wait(30)
            moved = wait_log(oldlog, rb"Handed over to process \d+: .*? bytes in ([\d.]+) ms", 5)
            out.update({"old_exit": old.returncode, "old_stood_still_ms": float(moved.group(1))})
        flooder.join(cfg["seconds"] + 30)
        out.update({"flood_mb": round(flooder.sent / 1e6, 1), "flooder_error": repr(flooder.error)})
    report, _ = bot.communicate(timeout=play + 120)
    r = json.loads(report.strip().splitlines()[-1])
    live.terminate()
    live.wait(15)
    out.update({k: r.get(k) for k in ("up", "connected", "errors", "gap_max_ms", "gap_p99_ms", "delivered_pct",
                                      "commands_sent", "commands_missing", "effect_p99_ms", "effect_max_ms")})
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--players", type=int, default=200)
    ap.add_argument("--ramp", type=int, default=1000)
    ap.add_argument("--flood", nargs="+", default=["commands", "pings"], choices=sorted(BURSTS))
    ap.add_argument("--seconds", type=float, default=8, help="how long the flood lasts")
    ap.add_argument("--settle", type=float, default=3, help="seconds of play before the flood")
    ap.add_argument("--after", type=float, default=3, help="seconds of play after it")
    ap.add_argument("--io", default="uring", choices=["send", "uring"])
    ap.add_argument("--full-log", action="store_true", help="the server logs every line, not --quiet-log")
    ap.add_argument("--handover", action="store_true", help="a new process takes over in mid-flood")
    ap.add_argument("--json", action="store_true")
    ap.add_argument("--inside", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.inside:
        return inside(run, json.loads(a.inside))
    outside(__file__)
    cfg = {"players": a.players, "ramp": a.ramp, "seconds": a.seconds, "settle": a.settle, "after": a.after,
           "io": a.io, "full_log": a.full_log, "handover": a.handover}
    results = []
    for flood in [None] + a.flood + [None]:
        say("run: %d players, %s" % (a.players, "%s flood" % flood if flood else "reference, no flood"))
        res = in_namespace(__file__, dict(cfg, flood=flood))
        res["flood"] = flood or "none"
        results.append(res)
        say("  " + json.dumps(res))
    if a.json:
        print(json.dumps(results))
        return
    keys = ["gap_max_ms", "gap_p99_ms", "delivered_pct", "commands_sent", "commands_missing", "effect_p99_ms",
            "effect_max_ms", "flood_mb", "flooder_error", "old_stood_still_ms", "old_exit", "connected", "errors",
            "error"]
    print("%-20s" % "" + "".join("%-18s" % r["flood"] for r in results))
    for k in keys:
        if any(k in r for r in results):
            print("%-20s" % k + "".join("%-18s" % (r.get(k, "-"),) for r in results))


if __name__ == "__main__":
    main()
