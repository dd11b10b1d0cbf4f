#!/usr/bin/env python3
"""Frames over an emulated link, measured: the server in a network namespace of its own, mazebots
in another, joined by build/linkem. Prints the gaps between a player's frames (p50, p99, max),
the share of the bots' reads that held two or more frames, what was delivered and what the link
did. A measurement, not a test: nothing is judged. Needs root; runs itself inside `unshare -n`.

  bench/links.py --delay 150 --jitter 50              # 150 +- 50 ms each way, no loss
  bench/links.py --delay 150 --jitter 50 --loss 5     # the same with 5 % loss each way
  bench/links.py --profile lossy --players 300        # linkem's profiles: wan, lossy, far, farlossy

usage: bench/links.py [--build DIR] [--players N] [--ramp PER_S] [--duration S] [--io send|uring] [--json]
                      [--profile NAME] [--delay MS] [--jitter MS] [--loss PCT] [--seed N]
"""

import argparse
import json
import os
import re
import socket
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402


def metrics():
    s = socket.create_connection((harness.V4, harness.PORT), timeout=5)
    s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
    data, _ = harness.recv_until_close(s, 5)
    s.close()
    body = data.partition(b"\r\n\r\n")[2].decode()
    return {k: float(v) for k, v in re.findall(r"^(mazeserver_\S+) (\S+)$", body, re.M)}


def cpu_s(pid):
    """User and system time of a process so far, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measure(a, linkargs):
    srv = harness.Server(os.path.join(a.build, "mazeserver"), args=["--quiet-log"] + (["--io", a.io] if a.io else []),
                         io_from_env=False)
    far = harness.Netns()
    link = None
    try:
        srv.start()
        srv.wait_ready()
        link = harness.Linkem(os.path.join(a.build, "linkem"), far, linkargs)
        bot = [os.path.join(a.build, "mazebot"), "-n", str(a.players), "--ramp", str(a.ramp), "--host",
               harness.LINK_A, "--duration", str(a.duration), "--json"]
        t0 = time.monotonic()
        proc = subprocess.run(far.cmd(bot), stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=a.duration + 300)
        took = time.monotonic() - t0
        if not proc.stdout.strip():
            raise SystemExit("mazebot reported nothing:\n" + proc.stderr.decode("utf-8", "replace")[-3000:])
        r = json.loads(proc.stdout)
        m = metrics()
        m["linkem_cpu_pct"] = 100 * cpu_s(link.proc.pid) / took
        st = link.stop()
        return r, m, st
    finally:
        if link is not None and link.final is None:
            link.stop()
        srv.stop()
        srv.remove()
        far.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--players", type=int, default=1000)
    # Every bot comes from the one address of its namespace (mazebot's --src-ips binds 127.0.0.x,
    # which no link carries), and the server lets one address keep 64 connections waiting for
    # their first request. Over a lossy link a lost request waits for its retransmission, 1 to 3 s
    # on a new connection: at mazebot's 1,000 joins a second (2,000 connections) and 5 % loss,
    # about 150 wait at once and the server turns the rest away. A tenth of that rate stays clear.
    ap.add_argument("--ramp", type=float, default=100, help="joins a second (default 100)")
    ap.add_argument("--duration", type=float, default=30)
    ap.add_argument("--io", choices=["send", "uring"])
    ap.add_argument("--profile")
    ap.add_argument("--delay")
    ap.add_argument("--jitter")
    ap.add_argument("--loss")
    ap.add_argument("--seed")
    ap.add_argument("--json", action="store_true", help="print the figures as one JSON object")
    a = ap.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("links: needs root, for the network namespaces and the TUN devices")
    if os.environ.get("MAZE_NETNS") != "1":  # run again inside a namespace of our own
        os.environ["MAZE_NETNS"] = "1"
        cmd = "ip link set lo up && ulimit -n 20000 && exec %s %s" % (
            sys.executable, " ".join(map(repr, [os.path.abspath(sys.argv[0])] + sys.argv[1:])))
        raise SystemExit(subprocess.call(["unshare", "-n", "sh", "-c", cmd]))
    linkargs = []
    for opt in ("profile", "delay", "jitter", "loss", "seed"):
        if getattr(a, opt) is not None:
            linkargs += ["--" + opt, getattr(a, opt)]

    r, m, st = measure(a, linkargs)
    reads = r["kernel_stamped_reads"] + r["clock_stamped_reads"]
    out = {
        "link": " ".join(linkargs) or "no delay, no loss",
        "players": r["players"], "up": r["up"], "connected": r["connected"], "errors": r["errors"],
        "frames_expected": r["frames_expected"], "frames_paid": r["frames_paid"],
        "delivered_pct": r["delivered_pct"],
        "gap_p50_ms": r["gap_p50_ms"], "gap_p99_ms": r["gap_p99_ms"], "gap_max_ms": r["gap_max_ms"],
        "batched_reads": r["batched_reads"], "reads": reads,
        "batched_pct": 100.0 * r["batched_reads"] / reads if reads else 0.0,
        "slow_readers_dropped": m.get("mazeserver_slow_readers_dropped_total", 0),
        # All bots share one address, so the server's per-address bounds can turn some away.
        "refused": {re.sub(r'.*reason="(\w+)".*', r"\1", k): v for k, v in m.items()
                    if k.startswith("mazeserver_refused_total") and v},
        "link_stats": st, "linkem_cpu_pct": m["linkem_cpu_pct"], "mazebot": r,
    }
    for k in sorted(r):  # whatever mazebot reports of read-time gaps and its commands
        if k.startswith("read_gap_") or k.startswith("commands_") or "out_of_order" in k:
            out[k] = r[k]
    if a.json:
        print(json.dumps(out))
        return
    print("link: %s (each way unless two values); %d players joining at %g/s, %.0f s of play"
          % (out["link"], a.players, a.ramp, a.duration))
    print("  players   up %d   connected at end %d   errors %s" % (r["up"], r["connected"], r["errors"] or "none"))
    if out["refused"]:
        print("  refused   by the server: %s" % out["refused"])
    print("  frames    expected %d   paid %d (%.3f %%)   slow readers dropped %d"
          % (r["frames_expected"], r["frames_paid"], r["delivered_pct"], out["slow_readers_dropped"]))
    print("  gap       p50 %.1f ms   p99 %.1f ms   max %.1f ms"
          % (r["gap_p50_ms"], r["gap_p99_ms"], r["gap_max_ms"]))
    if "read_gap_p99_ms" in r:
        print("  read gap  p50 %.1f ms   p99 %.1f ms   max %.1f ms"
              % (r["read_gap_p50_ms"], r["read_gap_p99_ms"], r["read_gap_max_ms"]))
    print("  reads     %d held two or more frames, of %d (%.2f %%)" % (r["batched_reads"], reads, out["batched_pct"]))
    extra = {k: v for k, v in out.items() if k.startswith("commands_") or "out_of_order" in k}
    if extra:
        print("  commands  " + "   ".join("%s %s" % (k, v) for k, v in extra.items()))
    for d, name in (("ab", "server to bots"), ("ba", "bots to server")):
        s = st[d]
        print("  link      %s: %d packets, %d lost (%.2f %%), %d dropped otherwise"
              % (name, s["in"], s["lost"], 100.0 * s["lost"] / max(1, s["in"]), s["queue"] + s["cut"] + s["over"] + s["werr"]))
    # Packets the emulator wrote late were held up by the machine, not by the link asked for.
    late = st["ab"]["late"] + st["ba"]["late"]
    print("  linkem    %.1f %% of one core; %d packets written over 1 ms late (%.2f %%), the worst %.1f ms late"
          % (out["linkem_cpu_pct"], late, 100.0 * late / max(1, st["ab"]["out"] + st["ba"]["out"]),
             max(st["ab"]["late_max_ms"], st["ba"]["late_max_ms"])))


if __name__ == "__main__":
    main()
