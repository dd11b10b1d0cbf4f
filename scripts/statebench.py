#!/usr/bin/env python3
"""Measures what the state file costs at a given number of players: the time and size of one
write, what fork() costs the loop, what encoding in the loop would cost, and the tick's lateness
while writes run, next to the same run without a state file.

    unshare -n sh -c 'ip link set lo up && exec python3 scripts/statebench.py build/mazeserver build/mazebot'

Options: --players N (default 1,000,000), --bots N (default 2,000), --seconds S (default 20),
--dir DIR (default: a new temporary directory). The players come from a generated state file, so
a million of them load in seconds instead of a million joins; the bots play meanwhile, so the tick
has sessions to serve. Prints one line per figure.
"""

import argparse
import json
import os
import random
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request
import zlib

PORT = 50200


def waitport(proc, seconds=120):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if proc.poll() is not None:
            sys.exit("server exited with %d" % proc.returncode)
        try:
            socket.create_connection(("127.0.0.1", PORT), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.1)
    sys.exit("server did not accept within %d s" % seconds)


def histograms():
    """The tick's lateness and duration histograms, cumulative counts by bucket bound."""
    text = urllib.request.urlopen("http://127.0.0.1:%d/metrics" % PORT, timeout=10).read().decode()
    return [{
        m.group(1): int(m.group(2))
        for m in re.finditer(r'mazeserver_tick_%s_seconds_bucket\{le="([^"]+)"\} (\d+)' % name, text)
    } for name in ("lateness", "duration")]


def p99(before, after):
    """The bound of the bucket holding the 99th percentile of the ticks between two scrapes."""
    bounds = list(after)
    counts = [after[b] - before.get(b, 0) for b in bounds]
    total = counts[-1]
    for b, c in zip(bounds, counts):
        if c >= 0.99 * total:
            return "<= %s s (%d ticks)" % (b, total)
    return "? (%d ticks)" % total


def statefile(server, path, players):
    """A real server's maze, with `players` generated players in it."""
    proc = subprocess.Popen([server, "--state-file", path, "--state-fresh", "--port", str(PORT)],
                            stdout=subprocess.DEVNULL)
    waitport(proc)
    proc.send_signal(signal.SIGTERM)
    proc.wait(10)
    for f in os.listdir(os.path.dirname(path)):
        if f.endswith(".aside"):
            os.remove(os.path.join(os.path.dirname(path), f))
    with open(path, "rb") as f:
        small = f.read()
    (length,) = struct.unpack_from("<Q", small, 12)
    payload = small[20:20 + length]
    head = payload[:-8]  # the rooms and the campaign, without the player count
    rnd = random.Random(7)
    pids = set()
    while len(pids) < players:
        pids.add(rnd.randrange(1, 2**32))
    body = bytearray(head)
    body += struct.pack("<Q", players)
    (rid,) = struct.unpack_from("<I", payload, 4)
    rec = struct.Struct("<IIiiiiB")
    for pid in pids:
        body += rec.pack(pid, rid, rnd.randrange(1, 10000), rnd.randrange(1, 10000), 0, 0, 0)
    whole = b"MAZESTAT" + struct.pack("<IQ", 1, len(body)) + body
    with open(path, "wb") as f:
        f.write(whole + struct.pack("<I", zlib.crc32(whole)))
    os.chmod(path, 0o600)


def run(server, bot, args, statepath, interval):
    log = os.path.join(args.dir, "server-%s.log" % ("none" if statepath is None else interval))
    cmd = [server, "--quiet-log", "--port", str(PORT)]
    if statepath:
        cmd += ["--state-file", statepath, "--state-interval", str(interval)]
    out = open(log, "wb")
    t = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT)
    waitport(proc)
    started = time.monotonic() - t
    bots = subprocess.Popen([bot, "-n", str(args.bots), "--ramp", "2000", "--duration", str(args.seconds + 4),
                             "--src-ips", "8", "--json"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    time.sleep(args.bots / 2000 + 2)
    before = histograms()
    time.sleep(args.seconds)
    after = histograms()
    report = bots.communicate()[0].decode()
    proc.send_signal(signal.SIGTERM)
    proc.wait(120)
    out.close()
    with open(log, "rb") as f:
        text = f.read().decode(errors="replace")
    ticks = "lateness p99 %s, duration p99 %s" % (p99(before[0], after[0]), p99(before[1], after[1]))
    return started, ticks, text, report


def gaps(report):
    try:
        r = json.loads(report)
        return "p50 %.1f / p99 %.1f / max %.1f ms, %s" % (r["gap_p50_ms"], r["gap_p99_ms"], r["gap_max_ms"],
                                                        "ok" if r["ok"] else "errors %r" % r["errors"])
    except (ValueError, KeyError):
        return report[-300:]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("server")
    ap.add_argument("bot")
    ap.add_argument("--players", type=int, default=1000000)
    ap.add_argument("--bots", type=int, default=2000)
    ap.add_argument("--seconds", type=int, default=20)
    ap.add_argument("--dir")
    args = ap.parse_args()
    args.dir = args.dir or tempfile.mkdtemp(prefix="statebench-")
    os.makedirs(args.dir, exist_ok=True)
    path = os.path.join(args.dir, "maze.state")
    statefile(args.server, path, args.players)
    print("state file: %d players, %d bytes" % (args.players, os.path.getsize(path)))

    _, late, _, report = run(args.server, args.bot, args, None, 0)
    print("no state file: tick %s; bots' frame gaps %s" % (late, gaps(report)))

    started, late, log, report = run(args.server, args.bot, args, path, 1)
    loaded = re.search(r"Loaded the state file [^\n]*", log)
    print("start: %.1f s to accept; %s" % (started, loaded.group(0) if loaded else "?"))
    writes = re.findall(r"Wrote the state file \S+: (\d+) players, (\d+) bytes; fork ([\d.]+) ms, encoding "
                        r"([\d.]+) ms, writing ([\d.]+) ms, ([\d.]+) ms in all", log)
    skipped = log.count("Skipping a state write")
    for name, k in (("fork", 2), ("child encoding", 3), ("child writing", 4), ("whole write", 5)):
        v = sorted(float(w[k]) for w in writes)
        if v:
            print("%s: median %.1f ms, max %.1f ms over %d writes" % (name, v[len(v) // 2], v[-1], len(v)))
    if writes:
        print("one write: %s bytes; %d skipped while the previous still ran" % (writes[-1][1], skipped))
    stop = re.search(r"Wrote the state file \S+ at the stop: [^\n]*", log)
    print("in the loop, at the stop: %s" % (stop.group(0) if stop else "?"))
    print("writing every second: tick %s; bots' frame gaps %s" % (late, gaps(report)))


if __name__ == "__main__":
    main()
