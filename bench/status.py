#!/usr/bin/python3
"""What an open status page costs the server, measured: mazeserver on CPU 0 (as `make bench` runs
it) with mazebot's players on CPU 1 steering at one command a second; once they all play, phases of
equal length alternate without a viewer and with one, which polls /metrics every 2 s as the page
does (a fresh connection each time, the whole body read). The first and last phases have no
viewer, so each phase with one sits between two references.

Prints, for each phase, the server's CPU time per player-tick (the frames it made: one per player
per tick) as the median over its windows, with their range; for each phase with a viewer, its
ratio to the mean of the references around it, and theirs to each other. A step is void when its
two references differ from each other by more than it differs from them: the machine moved more
than the viewer did. Then, at the same load, what one /metrics reply costs the server, from
windows of back-to-back scrapes against windows without, and what that makes of a viewer's poll
every 2 s. A measurement, not a test: nothing else is judged. Builds Release into
build-release; needs root (it runs inside `unshare -n`).

usage: bench/status.py [--players N] [--ramp PER_S] [--phase S] [--window S] [--steps K] [--json]
"""

import argparse
import json
import os
import re
import socket
import statistics
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run import cpu0_busy_s, cpu_ns_s, say  # noqa: E402  the load bench's own helpers
from handover import in_namespace, inside, outside, playing_bots, server  # noqa: E402

POLL_S = 2.0  # the page's interval


def scrape():
    with socket.create_connection(("127.0.0.1", 50200), timeout=5) as s:
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return data.partition(b"\r\n\r\n")[2].decode()


def frames():
    return int(re.search(r"^mazeserver_frames_sent_total (\d+)$", scrape(), re.M).group(1))


class Viewer(threading.Thread):
    """Polls /metrics every POLL_S until stopped, as an open status page does."""

    def __init__(self):
        super().__init__(daemon=True)
        self.stop = threading.Event()
        self.polls = 0

    def run(self):
        while not self.stop.is_set():
            t = time.monotonic()
            scrape()
            self.polls += 1
            self.stop.wait(max(0.0, POLL_S - (time.monotonic() - t)))


def phase(pid, seconds, window):
    """CPU nanoseconds per player-tick in each window of a phase. /metrics is read at each
    window's edges alike in every phase, so those reads cost the references what they cost the
    viewer's phases."""
    out = []
    f0, c0 = frames(), cpu_ns_s(pid)
    for _ in range(int(seconds / window)):
        time.sleep(window)
        f1, c1 = frames(), cpu_ns_s(pid)
        out.append((c1 - c0) * 1e9 / max(f1 - f0, 1))
        f0, c0 = f1, c1
    return out


def scrapecost(pid, window, pairs=3):
    """The server's CPU milliseconds per /metrics reply at this load: windows of back-to-back
    scrapes against windows without, by turns, so that what one /metrics costs is measured where
    a viewer's few would drown in the machine's noise."""
    out = []
    for _ in range(pairs):
        c0, t0 = cpu_ns_s(pid), time.monotonic()
        time.sleep(window)
        base = (cpu_ns_s(pid) - c0) / (time.monotonic() - t0)
        c0, t0, n = cpu_ns_s(pid), time.monotonic(), 0
        while time.monotonic() - t0 < window:
            scrape()
            n += 1
        busy = (cpu_ns_s(pid) - c0) / (time.monotonic() - t0)
        out.append(round((busy - base) * 1000 / (n / window), 3))
    return out


def run(cfg):
    logpath = os.path.join(tempfile.mkdtemp(prefix="mazestatus-bench-"), "server.log")
    srv = server(["--io", "uring"], logpath)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", 50200), timeout=1).close()
            break
        except OSError:
            time.sleep(0.05)
    n = cfg["players"]
    plan = [False, True] * cfg["steps"] + [False]
    play = cfg["settle"] + cfg["phase"] * len(plan) + 30
    bot = playing_bots(n, cfg["ramp"], play)
    time.sleep(cfg["settle"])
    phases = []
    for viewing in plan:
        viewer = Viewer() if viewing else None
        if viewer:
            viewer.start()
        b0, c0, t0 = cpu0_busy_s(), cpu_ns_s(srv.pid), time.monotonic()
        windows = phase(srv.pid, cfg["phase"], cfg["window"])
        # What else ran on the server's CPU meanwhile: the machine is shared, and another
        # process there moves the figures more than a viewer does.
        others = (cpu0_busy_s() - b0 - (cpu_ns_s(srv.pid) - c0)) / (time.monotonic() - t0)
        if viewer:
            viewer.stop.set()
            viewer.join(10)
        sessions = int(re.search(r"^mazeserver_sessions (\d+)$", scrape(), re.M).group(1))
        phases.append({"viewer": viewing, "ns": windows, "polls": viewer.polls if viewer else 0,
                       "sessions": sessions, "others_pct": round(100 * max(others, 0.0), 1)})
    cost = scrapecost(srv.pid, cfg["window"])
    bot.kill()
    bot.wait(15)
    srv.terminate()
    srv.wait(15)
    return {"phases": phases, "scrape_ms": cost}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--players", type=int, default=10000)
    ap.add_argument("--ramp", type=int, default=1000)
    ap.add_argument("--settle", type=float, default=8, help="seconds of play before the first phase")
    ap.add_argument("--phase", type=float, default=30, help="seconds of each phase")
    ap.add_argument("--window", type=float, default=5, help="seconds of each window within a phase")
    ap.add_argument("--steps", type=int, default=2, help="phases with a viewer, each between two without")
    ap.add_argument("--json", action="store_true")
    ap.add_argument("--inside", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.inside:
        return inside(run, json.loads(a.inside))
    outside(__file__)
    cfg = {"players": a.players, "ramp": a.ramp, "settle": a.settle, "phase": a.phase, "window": a.window,
           "steps": a.steps}
    say("run: %d players, %d phases of %g s" % (a.players, 2 * a.steps + 1, a.phase))
    res = in_namespace(__file__, cfg)
    if a.json:
        print(json.dumps(res))
        return
    if "error" in res:
        sys.exit("bench/status.py: %s" % res["error"])
    ph = res["phases"]
    med = [statistics.median(p["ns"]) for p in ph]
    print("%-6s %-7s %8s %22s %12s %6s %14s" % ("phase", "viewer", "sessions", "ns/player-tick median", "range",
                                               "polls", "CPU 0 others %"))
    for i, p in enumerate(ph):
        print("%-6d %-7s %8d %22.1f %12s %6d %14.1f" % (i, "yes" if p["viewer"] else "no", p["sessions"], med[i],
                                                      "%.0f-%.0f" % (min(p["ns"]), max(p["ns"])), p["polls"],
                                                      p["others_pct"]))
    cost = res["scrape_ms"]
    print("one /metrics reply: %.2f ms of the server's CPU (pairs %s); a viewer's every %g s: %.3f %% of a core"
          % (statistics.median(cost), ", ".join("%.2f" % c for c in cost), POLL_S,
             100 * statistics.median(cost) / 1000 / POLL_S))
    steps = []
    for i in range(1, len(ph) - 1, 2):
        ref = (med[i - 1] + med[i + 1]) / 2
        step = med[i] / ref
        drift = med[i + 1] / med[i - 1]
        void = abs(drift - 1) > abs(step - 1)
        lo, hi = min(ph[i]["ns"]) / ref, max(ph[i]["ns"]) / ref
        print("step %d: with a viewer / without = %.3f (windows %.3f-%.3f); references after / before = %.3f%s"
              % (i // 2 + 1, step, lo, hi, drift, "  VOID: the references differ by more" if void else ""))
        steps.append((step, void))
    kept = [r for r, void in steps if not void]
    if kept:
        print("steps not void: %d of %d, ratio median %.3f (range %.3f-%.3f)"
              % (len(kept), len(steps), statistics.median(kept), min(kept), max(kept)))
    else:
        print("every step void: the machine moved more than the viewer did")


if __name__ == "__main__":
    main()
