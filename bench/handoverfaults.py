#!/usr/bin/python3
"""What a failing handover costs the players, under load: mazeserver on CPU 0 (as `make bench`
runs it) with mazebot's players on CPU 1 steering at one command a second; after the ramp and a
settle, one fault per run (a fresh server and namespace each), then play goes on. The faults: a
successor killed or stopped on its way, a process of the server's user that stops at a step of
the exchange or goes slowly (tests/e2e/handover_peer.py), a stranger holding a connection while a
real successor takes over; and a run with no fault at all and one with a plain handover, to read
the others against.

Prints, for each: the bots' largest gap between two frames, sessions that ended, frames missing,
commands missing, and what the old process logged of the handover. A measurement, not a test:
nothing is judged. Builds Release into build-release; needs root (it runs inside `unshare -n`).

usage: bench/handoverfaults.py [--players N] [--ramp PER_S] [--settle S] [--after S]
                               [--io send|uring] [--only NAME[,NAME...] | --sweep] [--json]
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
import threading
import time

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from handover import in_namespace, inside, outside, playing_bots, server, wait_log  # noqa: E402  the handover bench's own helpers
from run import ROOT, say  # noqa: E402

PEER = os.path.join(ROOT, "tests", "e2e", "handover_peer.py")

# name: (what is done, seconds it may last)
FAULTS = {
    "none": ("no fault, no handover", 0),
    "handover": ("a plain handover", 2),
    "kill-100ms": ("successor SIGKILLed 100 ms after its start", 2),
    "kill-200ms": ("successor SIGKILLed 200 ms after its start", 2),
    "stop-4s": ("successor SIGSTOPped 50 ms after its start, continued 4 s later", 6),
    "stop-12s": ("successor SIGSTOPped 50 ms after its start, continued 12 s later", 14),
    "hello-5": ("a peer sends 5 of the hello's 12 bytes, then nothing", 3),
    "hello-silent": ("a peer sends a whole hello, then nothing", 3),
    "slow-offer": ("a peer reads the offer 64 KiB every 4 s", 6),
    "drip-ok": ("a peer takes everything, then drips its word 1 byte every 3 s", 6),
    "go-silent": ("a peer has the go-ahead, then says nothing", 3),
    "go-kill": ("a peer has the go-ahead, then dies", 3),
    "stranger": ("a silent connection, made again whenever dropped, while a real successor takes over", 3),
}
# --sweep: a real successor SIGKILLed every 15 ms from its start to past its first tick, each a run of
# its own, so that one of them lands in every step of the exchange: before its hello, at the offer,
# mid-state, just after the go-ahead, during its first tick. The old log says where each died.
SWEEP = {"kill-%dms" % ms: ("successor SIGKILLed %d ms after its start" % ms, 2) for ms in range(0, 465, 15)}
FAULTS.update({k: v for k, v in SWEEP.items() if k not in FAULTS})


def peer(sock, point, act, pace=None):
    p = subprocess.Popen([sys.executable, PEER, sock, point, act] + ([pace] if pace else []),
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if p.stdout.readline() != ("at %s\n" % point).encode():
        raise RuntimeError("the peer never reached %s" % point)
    p.stdin.write(b"go on\n")
    p.stdin.flush()
    return p


def successor(cfg, sock, logpath):
    return server(["--io", cfg["io"], "--take-over", sock, "--handover-socket", sock], logpath)


def fault(name, cfg, sock, oldlog, newlog):
    """Does `name` to the running server; returns what it left behind to end."""
    if name == "none":
        return []
    if name == "handover":
        return [successor(cfg, sock, newlog)]
    if name.startswith("kill-"):
        new = successor(cfg, sock, newlog)
        time.sleep(int(name[5:-2]) / 1000)
        new.kill()
        new.wait()
        time.sleep(1.5)
        return []
    if name.startswith("stop-"):
        new = successor(cfg, sock, newlog)
        time.sleep(0.05)
        new.send_signal(signal.SIGSTOP)
        time.sleep(int(name[5:-1]))
        new.send_signal(signal.SIGCONT)
        new.wait(10)
        return []
    if name == "stranger":
        stop = threading.Event()

        def hold():
            while not stop.is_set():
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                try:
                    s.connect(sock)
                    s.recv(1)  # until dropped
                except OSError:
                    time.sleep(0.01)
                s.close()

        threading.Thread(target=hold, daemon=True).start()
        time.sleep(0.2)
        new = successor(cfg, sock, newlog)
        time.sleep(2)
        stop.set()
        return [new]
    point, act, pace = {
        "hello-5": ("hello5", "stall", None),
        "hello-silent": ("hello", "stall", None),
        "slow-offer": ("hello", "slow", "65536/4"),
        "drip-ok": ("handoff", "slow", "1/3"),
        "go-silent": ("go", "stall", None),
        "go-kill": ("go", "kill", None),
    }[name]
    p = peer(sock, point, act, pace)
    wait_log(oldlog, rb"Handover to process %d failed" % p.pid, 15)
    return [p]


def run(cfg, name):
    tmp = tempfile.mkdtemp(prefix="mazehandover-faults-")
    sock = os.path.join(tmp, "handover.sock")
    oldlog, newlog = os.path.join(tmp, "old.log"), os.path.join(tmp, "new.log")
    old = server(["--io", cfg["io"], "--handover-socket", sock], oldlog)
    wait_log(oldlog, rb"Listening for a handover", 10)
    n = cfg["players"]
    play = cfg["settle"] + FAULTS[name][1] + cfg["after"]
    bot = playing_bots(n, cfg["ramp"], play)
    time.sleep(cfg["settle"])
    left = fault(name, cfg, sock, oldlog, newlog)
    report, _ = bot.communicate(timeout=play + 120)
    r = json.loads(report.strip().splitlines()[-1])
    with open(oldlog, "rb") as f:
        lines = re.findall(rb"(Handed over to process [^\n]*|Handover to process [^\n]*failed[^\n]*)", f.read())
    for p in left + [old]:
        if p.poll() is None:
            p.terminate()
            p.wait(15)
    out = {"fault": name, "old_log": [x.decode() for x in lines]}
    out.update({k: r.get(k) for k in ("up", "connected", "errors", "gap_max_ms", "gap_p99_ms", "frames_expected",
                                      "frames_paid", "commands_sent", "commands_missing", "frames_out_of_order")})
    out["sessions_ended"] = r["up"] - r["connected"]
    out["frames_missing"] = max(0, r["frames_expected"] - r["frames_paid"])
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--players", type=int, default=5000)
    ap.add_argument("--ramp", type=int, default=1000)
    ap.add_argument("--settle", type=float, default=3, help="seconds of play before the fault")
    ap.add_argument("--after", type=float, default=4, help="seconds of play after it")
    ap.add_argument("--io", default="uring", choices=["send", "uring"])
    ap.add_argument("--only", help="the faults to run, by name: " + ",".join(k for k in FAULTS if k not in SWEEP))
    ap.add_argument("--sweep", action="store_true", help="only the kills, every 15 ms from 0 to 450 ms after the start")
    ap.add_argument("--json", action="store_true")
    ap.add_argument("--inside", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.inside:
        return inside(lambda c: dict({"fault": c["fault"]}, **run(c, c["fault"])), json.loads(a.inside))
    names = list(SWEEP) if a.sweep else a.only.split(",") if a.only else [k for k in FAULTS if k not in SWEEP or k in
                                                                                ("kill-100ms", "kill-200ms")]
    for name in names:
        if name not in FAULTS:
            sys.exit("bench/handoverfaults.py: no fault named %s" % name)
    outside(__file__)
    cfg = {"players": a.players, "ramp": a.ramp, "settle": a.settle, "after": a.after, "io": a.io}
    results = []
    for name in names:
        say("run: %d players, %s" % (a.players, FAULTS[name][0]))
        res = dict({"fault": name}, **in_namespace(__file__, dict(cfg, fault=name)))
        results.append(res)
        say("  " + json.dumps(res))
    if a.json:
        print(json.dumps(results))
        return
    print("%-14s %10s %8s %8s %8s %9s  %s" % ("fault", "gap max", "p99", "ended", "frames-", "commands-",
                                                 "old process"))
    for r in results:
        if "error" in r:
            print("%-14s %s" % (r["fault"], r["error"]))
            continue
        print("%-14s %7.1f ms %5.1f ms %8d %8d %9d  %s" % (r["fault"], r["gap_max_ms"], r["gap_p99_ms"],
                                                            r["sessions_ended"], r["frames_missing"],
                                                            r["commands_missing"], " / ".join(r["old_log"]) or "-"))


if __name__ == "__main__":
    main()
