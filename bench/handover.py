#!/usr/bin/python3
"""A live handover under load, measured: mazeserver on CPU 0 (as `make bench` runs it) with
mazebot's players on CPU 1 steering at one command a second; after the ramp and a settle, a new
process takes over from the running one, and play goes on. Runs three times by default, a
reference without a handover before and after the one with it, so what the handover costs is
seen against what the machine does anyway.

Prints, for each run: the bots' largest gap between two frames (no tick missed: at most 300 ms),
sessions that ended (0), frames delivered and missing, commands missing, and for the handover:
the time from the new process's start to its first tick, how long the old process stood still,
what moved, and the RSS per player before and after. With --workers N the server is a crew of
N workers (all on CPU 0), and the handover is a reload: SIGHUP to its first process, which has
each worker taken over in turn; the figures are then the worst of the workers' (the most any one
stood still, the latest first tick) and the sessions moved in all. A measurement, not a test:
nothing is judged. Builds Release into build-release; needs root (it runs inside `unshare -n`).

usage: bench/handover.py [--players N] [--ramp PER_S] [--settle S] [--after S] [--io send|uring]
                         [--workers N] [--no-reference] [--json]
"""

import argparse
import json
import os
import re
import resource
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run import ROOT, rss_kib, say  # noqa: E402  the load bench's own helpers

BUILD = os.path.join(ROOT, "build-release")
# Another server binary to measure, e.g. a sanitized build's, to size the bounds for it too; the bots
# stay Release.
SERVER = os.environ.get("MAZESERVER_BENCH_SERVER") or os.path.join(BUILD, "mazeserver")


def server(args, logpath):
    with open(logpath, "wb") as log:
        return subprocess.Popen(["taskset", "-c", "0", SERVER, "--quiet-log"] + args,
                                stdout=log, stderr=subprocess.STDOUT)


def wait_log(path, pattern, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        with open(path, "rb") as f:
            m = re.search(pattern, f.read())
        if m:
            return m
        time.sleep(0.05)
    raise RuntimeError("%s: no %r within %d s" % (os.path.basename(path), pattern, seconds))


def playing_bots(n, ramp, play):
    """mazebot with n players on CPU 1, steering at one command a second for `play` seconds, once
    every one of them plays."""
    bot = subprocess.Popen(["taskset", "-c", "1", os.path.join(BUILD, "mazebot"), "-n", str(n), "--ramp",
                            str(ramp), "--duration", str(play), "--src-ips", "254", "--cmd-rate", "1",
                            "--json"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    playing = threading.Event()

    def progress():
        for line in bot.stderr:
            if line.startswith("playing"):
                playing.set()

    threading.Thread(target=progress, daemon=True).start()
    if not playing.wait(n / ramp + 60):
        raise RuntimeError("the bots never began to play")
    return bot


MOVED = (rb"Handed over to process \d+: (\d+) connections \((\d+) sessions\), (\d+) players, "
         rb"(\d+) bytes in ([\d.]+) ms \(tick finished in ([\d.]+) ms, reads stopped in ([\d.]+) ms, sent in ([\d.]+) ms\)")


def reload_crew(oldlog, first, workers):
    """SIGHUP to a crew's first process, until every worker has handed over: the worst of theirs."""
    with open(oldlog, "rb") as f:
        mark = len(f.read())
    os.kill(first.pid, signal.SIGHUP)
    wait_log(oldlog, rb"Reload: %d of %d workers handed over" % (workers, workers), 60)
    with open(oldlog, "rb") as f:
        since = f.read()[mark:]
    moved = re.findall(MOVED, since)
    firsts = [int(x) for x in re.findall(rb"First tick after the takeover, (\d+) ms after it began", since)]
    took = [float(x) for x in re.findall(rb"Took over: \d+ connections \(\d+ sessions\), \d+ players, \d+ bytes in ([\d.]+) ms", since)]
    col = lambda k, f=float: [f(m[k]) for m in moved]
    return {
        "workers_handed_over": len(moved),
        "connections_moved": sum(col(0, int)),
        "sessions_moved": sum(col(1, int)),
        "players_moved": sum(col(2, int)),
        "handoff_bytes": sum(col(3, int)),
        "old_stood_still_ms": max(col(4)),
        "old_tick_ms": max(col(5)),
        "old_reads_ms": max(col(6)),
        "old_sending_ms": max(col(7)),
        "new_ready_ms": max(took),
        "first_tick_ms": max(firsts),
    }


def run(cfg, handover):
    """One run in this namespace: the bots' report, and the handover's figures if there was one."""
    tmp = tempfile.mkdtemp(prefix="mazehandover-bench-")
    sock = os.path.join(tmp, "handover.sock")
    oldlog, newlog = os.path.join(tmp, "old.log"), os.path.join(tmp, "new.log")
    crew = ["--workers", str(cfg["workers"])] if cfg.get("workers") else []
    old = server(["--io", cfg["io"], "--handover-socket", sock] + crew, oldlog)
    wait_log(oldlog, rb"Listening for a handover", 10)
    n = cfg["players"]
    play = cfg["settle"] + cfg["after"]
    bot = playing_bots(n, cfg["ramp"], play)
    time.sleep(cfg["settle"])
    out = {}
    live = old
    if handover and crew:
        out.update(reload_crew(oldlog, old, cfg["workers"]))
        time.sleep(cfg["after"] / 2)
    elif handover:
        players = n
        out["rss_kib_per_player_before"] = round(rss_kib(old.pid) / players, 3)
        new = server(["--io", cfg["io"], "--take-over", sock, "--handover-socket", sock], newlog)
        old.wait(30)
        live = new
        moved = wait_log(oldlog, MOVED, 5)
        took = wait_log(newlog, rb"Took over: \d+ connections \(\d+ sessions\), \d+ players, \d+ bytes in ([\d.]+) ms", 5)
        first = wait_log(newlog, rb"First tick after the takeover, (\d+) ms after it began", 5)
        out.update({
            "old_exit": old.returncode,
            "connections_moved": int(moved.group(1)),
            "sessions_moved": int(moved.group(2)),
            "players_moved": int(moved.group(3)),
            "handoff_bytes": int(moved.group(4)),
            "old_stood_still_ms": float(moved.group(5)),
            "old_tick_ms": float(moved.group(6)),
            "old_reads_ms": float(moved.group(7)),
            "old_sending_ms": float(moved.group(8)),
            "new_ready_ms": float(took.group(1)),
            "first_tick_ms": int(first.group(1)),
        })
        time.sleep(cfg["after"] / 2)
        out["rss_kib_per_player_after"] = round(rss_kib(new.pid) / players, 3)
    report, _ = bot.communicate(timeout=play + 120)
    r = json.loads(report.strip().splitlines()[-1])
    live.terminate()
    live.wait(15)
    out.update({k: r.get(k) for k in ("players", "up", "connected", "errors", "gap_max_ms", "gap_p99_ms",
                                      "frames_expected", "frames_paid", "delivered_pct", "frames_out_of_order",
                                      "commands_sent", "commands_missing", "effect_p99_ms")})
    out["sessions_ended"] = r["up"] - r["connected"]
    out["frames_missing"] = max(0, r["frames_expected"] - r["frames_paid"])
    return out


def build_release():
    say("building Release into build-release")
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "-j2", "--target", "mazeserver", "mazebot"], check=True,
                   stdout=subprocess.DEVNULL)


def in_namespace(script, cfg, mounts=False):
    """Runs `script --inside cfg` in a private network namespace (`mounts`: and mount namespace,
    for a sysfs of that network namespace's own): the one result it prints."""
    p = subprocess.run(["unshare", "-n"] + ["-m"] * mounts + [sys.executable, os.path.abspath(script), "--inside",
                                                             json.dumps(cfg)], stdout=subprocess.PIPE, text=True)
    try:
        return json.loads(p.stdout.strip().splitlines()[-1])
    except (IndexError, ValueError):
        return {"error": "the run printed no result (status %d)" % p.returncode}


def outside(script):
    """What each namespaced bench does before its runs: refuse to go on without root, then build."""
    if os.geteuid() != 0:
        sys.exit("bench/%s: needs root, for the private network namespace (unshare -n)" % os.path.basename(script))
    build_release()


def inside(run, cfg):
    """One run in the namespace, with lo up, every descriptor the limit allows and this process on
    CPU 1: prints its result, or what went wrong, as one JSON line."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    os.sched_setaffinity(0, {1})
    try:
        res = run(cfg)
    except Exception as e:
        res = {"error": "%s: %s" % (type(e).__name__, e)}
    print(json.dumps(res))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--players", type=int, default=19000)
    ap.add_argument("--ramp", type=int, default=1000)
    ap.add_argument("--settle", type=float, default=10, help="seconds of play before the handover")
    ap.add_argument("--after", type=float, default=12, help="seconds of play after it")
    ap.add_argument("--io", default="uring", choices=["send", "uring"])
    ap.add_argument("--workers", type=int, default=0, help="a crew of this many workers, reloaded by SIGHUP")
    ap.add_argument("--no-reference", action="store_true", help="only the run with the handover")
    ap.add_argument("--json", action="store_true")
    ap.add_argument("--inside", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.inside:
        cfg = json.loads(a.inside)
        return inside(lambda c: run(c, c["handover"]), cfg)
    outside(__file__)
    cfg = {"players": a.players, "ramp": a.ramp, "settle": a.settle, "after": a.after, "io": a.io,
           "workers": a.workers}
    plan = [True] if a.no_reference else [False, True, False]
    results = []
    for handover in plan:
        say("run: %d players, %s" % (a.players, "with a handover" if handover else "reference, no handover"))
        res = in_namespace(__file__, dict(cfg, handover=handover))
        res["handover"] = handover
        results.append(res)
        say("  " + json.dumps(res))
    if a.json:
        print(json.dumps(results))
        return
    keys = ["gap_max_ms", "gap_p99_ms", "sessions_ended", "frames_missing", "delivered_pct", "frames_out_of_order",
            "commands_missing", "effect_p99_ms", "first_tick_ms", "old_stood_still_ms", "old_tick_ms", "old_reads_ms",
            "old_sending_ms", "new_ready_ms", "workers_handed_over",
            "sessions_moved", "handoff_bytes", "rss_kib_per_player_before", "rss_kib_per_player_after", "error"]
    print("%-28s" % "" + "".join("%-16s" % ("handover" if r["handover"] else "reference") for r in results))
    for k in keys:
        if any(k in r for r in results):
            print("%-28s" % k + "".join("%-16s" % (r.get(k, "-"),) for r in results))


if __name__ == "__main__":
    main()
