#!/usr/bin/python3
"""Workers against one process, at the same load, side by side in one run.

Players: mazebot's players (on CPU 1, steering at one command a second) against one worker and
against N workers, every process of the server on CPU 0 (`--spread`: the workers on every CPU), by
turns: one, N, one, N, ... one, a fresh server and fresh bots each time. Each run reads, in a steady
window after the ramp, the CPU time of every process of the server (the first process and its
workers) and CPU 0's busy time, each per player-tick (the frames the workers made, from
/metrics), and the bots' command bookkeeping. Each N-worker run is set against the mean of the one-process runs just before and
after it; a step is void when those two references differ by more than 15 %. The loopback's
receive work is done on the CPU of each packet's reader (`--steer`: see steer_receive).

Joins: joinload from one source address, so that the kernel hands every connection to the same
worker, asking for a number that worker owns, then one another worker owns: joins handed over
against joins that were not, CPU time of the whole server per join, by turns. Then from many
addresses, for the share handed over (about (N-1)/N).

Proxy: what deploy/cluster costs instead, for a projection to bigger machines: one instance
behind HAProxy (both on CPU 0), the bots through HAProxy in plain TCP and then in TLS; CPU time
of HAProxy and of the instance per frame each, in the same window.

A measurement, not a test: nothing is judged. Builds Release into build-release; needs root (it
runs inside `unshare -n`).

usage: bench/workers.py [--players N] [--workers N] [--rounds K] [--window S] [--steer flow|bots|none] [--json]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run import cpu_ns_s, metrics, say, stop, wait_port  # noqa: E402  the load bench's own helpers
from handover import BUILD, ROOT, SERVER, in_namespace, inside, outside, playing_bots  # noqa: E402

DRIFT_PCT = 15


FLOW_ENTRIES = 65536  # flows the kernel remembers the reading CPU of: above any run's connections
SOCK_FLOWS = "/proc/sys/net/core/rps_sock_flow_entries"


def steer_receive(how):
    """Where the loopback does its receive work. A packet sent over loopback is received on the
    sending CPU, so the bots' half of every frame (their TCP receive, their wake-up) is done on
    the server's CPU and charged to whichever server process is running there: a cost of the
    bench, not of the server, and one that grows with the processes sharing that CPU (each
    one's sends wake bots the others would have woken in one batch), where real players do it on
    their own machines. "flow": each packet is received on the CPU its socket's reader last ran
    on (receive flow steering), so each side pays for its own receiving, as on two machines;
    "bots": all of it on the bots' CPU 1; "none": left with the sender. Runs in the bench's own
    mount namespace, where a sysfs mounted afresh shows this network namespace."""
    if how == "none":
        return
    subprocess.run(["mount", "-t", "sysfs", "sysfs", "/sys"], check=True)
    queue = "/sys/class/net/lo/queues/rx-0/"
    with open(queue + "rps_cpus", "w") as f:
        f.write("3" if how == "flow" else "2")
    if how == "flow":
        with open(queue + "rps_flow_cnt", "w") as f:
            f.write(str(FLOW_ENTRIES))


def cpu_busy(cpu):
    """Seconds `cpu` spent on anything but idling (and its hypervisor's steal): with the server
    alone on CPU 0, its whole cost there, the receive work steered to it included, which the
    scheduler charges to whatever it interrupts or to no process at all."""
    with open("/proc/stat") as f:
        for line in f:
            if line.startswith("cpu%d " % cpu):
                user, nice, system, _idle, _iowait, irq, softirq = (int(x) for x in line.split()[1:8])
                return (user + nice + system + irq + softirq) / os.sysconf("SC_CLK_TCK")
    raise RuntimeError("no cpu%d in /proc/stat" % cpu)


def family(pid):
    """The server's processes: the first one and its children."""
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [pid] + [int(c) for c in f.read().split()]
    except OSError:
        return [pid]


def cpu(pids):
    return sum(cpu_ns_s(p) for p in pids)


def total(m, name):
    """A series summed over the workers' labels."""
    return sum(v for k, v in m.items() if k == name or k.startswith(name + "{"))


def start(workers, logpath, spread=False):
    args = [SERVER, "--quiet-log"] + (["--workers", str(workers)] if workers else [])
    # On a machine of two CPUs the bots need one of them: a worker there would measure their
    # contention, not the workers' cost. The same CPU for all shows what splitting costs.
    pin = ["taskset", "-c", "0"] if not (workers and spread) else []
    with open(logpath, "wb") as log:
        srv = subprocess.Popen(pin + args, stdout=log, stderr=subprocess.STDOUT)
    wait_port(srv)
    time.sleep(0.3)
    return srv


def players(cfg, workers):
    logpath = os.path.join(tempfile.mkdtemp(prefix="mazeworkers-bench-"), "server.log")
    srv = start(workers, logpath, cfg["spread"])
    try:
        bot = playing_bots(cfg["players"], cfg["ramp"], cfg["settle"] + cfg["window"] + 10)
        time.sleep(cfg["settle"])
        pids = family(srv.pid)
        m0, c0, b0, t0 = metrics(), cpu(pids), cpu_busy(0), time.monotonic()
        time.sleep(cfg["window"])
        m1, c1, b1, t1 = metrics(), cpu(pids), cpu_busy(0), time.monotonic()
        out, _ = bot.communicate(timeout=cfg["settle"] + cfg["window"] + 120)
        rep = json.loads([ln for ln in out.splitlines() if ln.startswith("{")][-1])
        if srv.poll() is not None:
            raise RuntimeError("the server exited with status %d" % srv.returncode)
    finally:
        stop(srv)
    frames = total(m1, "mazeserver_frames_sent_total") - total(m0, "mazeserver_frames_sent_total")
    return {"workers": workers or 1, "processes": len(pids), "window_s": round(t1 - t0, 2),
            "sessions": int(total(m0, "mazeserver_sessions")), "player_ticks": int(frames),
            "ns_per_player_tick": round((c1 - c0) * 1e9 / max(frames, 1), 1),
            "cpu0_ns_per_player_tick": round((b1 - b0) * 1e9 / max(frames, 1), 1),
            "cpu_pct": round(100 * (c1 - c0) / (t1 - t0), 1),
            "commands_sent": rep.get("commands_sent"), "commands_missing": rep.get("commands_missing"),
            "effect_p99_ms": rep.get("effect_p99_ms"), "gap_p99_ms": rep.get("gap_p99_ms")}


def joins(cfg, workers, number, srcips):
    """CPU microseconds of the whole server per join, and the share of joins handed over."""
    logpath = os.path.join(tempfile.mkdtemp(prefix="mazeworkers-bench-"), "server.log")
    srv = start(workers, logpath)
    try:
        pids = family(srv.pid)
        m0, c0, b0 = metrics(), cpu(pids), cpu_busy(0)
        cmd = ["taskset", "-c", "1", os.path.join(BUILD, "joinload"), "-c", "64", "--seconds",
               str(cfg["join_seconds"]), "--src-ips", str(srcips)]
        if number is not None:
            cmd += ["--number", str(number), "--stride", str(workers)]
        rep = json.loads(subprocess.run(cmd, stdout=subprocess.PIPE, text=True, check=True,
                                        timeout=cfg["join_seconds"] + 30).stdout)
        c1, b1, m1 = cpu(pids), cpu_busy(0), metrics()
    finally:
        stop(srv)
    n = total(m1, "mazeserver_joins_total") - total(m0, "mazeserver_joins_total")
    passed = total(m1, "mazeserver_passed_total") - total(m0, "mazeserver_passed_total")
    return {"number": number, "src_ips": srcips, "joins": int(n), "errors": rep.get("errors"),
            "us_per_join": round((c1 - c0) * 1e6 / max(n, 1), 2),
            "cpu0_us_per_join": round((b1 - b0) * 1e6 / max(n, 1), 2),
            "passed_share": round(passed / max(n, 1), 3)}


def proxied(cfg, tls):
    """HAProxy's and one instance's CPU nanoseconds per frame, the bots through HAProxy."""
    d = tempfile.mkdtemp(prefix="mazeworkers-proxy-")
    # The instance as one process, as deploy/cluster would run one per core instead of workers.
    cluster = subprocess.Popen(["taskset", "-c", "0", os.path.join(ROOT, "deploy", "cluster"), "1", "--dir", d,
                                "--bin", SERVER, "--workers", "0"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(200):
            if os.path.exists(os.path.join(d, "haproxy.pid")) and os.path.exists(os.path.join(d, "instance1.pid")):
                break
            time.sleep(0.05)
        wait_port(cluster)
        time.sleep(0.5)
        with open(os.path.join(d, "haproxy.pid")) as f:
            hap = int(f.read())
        with open(os.path.join(d, "instance1.pid")) as f:
            inst = int(f.read())
        n = cfg["proxy_players"]
        cmd = ["taskset", "-c", "1", os.path.join(BUILD, "mazebot"), "-n", str(n), "--ramp", str(cfg["ramp"]),
               "--duration", str(cfg["settle"] + cfg["window"] + 10), "--src-ips", "254", "--cmd-rate", "1", "--json"]
        if tls:
            cmd += ["--tls", "--insecure", "--port", "50443"]
        bot = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(n / cfg["ramp"] + cfg["settle"] + 2)
        m0, h0, i0, t0 = metrics(), cpu_ns_s(hap), cpu(family(inst)), time.monotonic()
        time.sleep(cfg["window"])
        m1, h1, i1, t1 = metrics(), cpu_ns_s(hap), cpu(family(inst)), time.monotonic()
        bot.kill()
        bot.wait()
    finally:
        cluster.terminate()
        cluster.wait(30)
        shutil.rmtree(d, ignore_errors=True)
    frames = total(m1, "mazeserver_frames_sent_total") - total(m0, "mazeserver_frames_sent_total")
    return {"tls": tls, "players": n, "sessions": int(total(m1, "mazeserver_sessions")), "frames": int(frames),
            "haproxy_ns_per_frame": round((h1 - h0) * 1e9 / max(frames, 1), 1),
            "instance_ns_per_frame": round((i1 - i0) * 1e9 / max(frames, 1), 1),
            "haproxy_cpu_pct": round(100 * (h1 - h0) / (t1 - t0), 1)}


def run(cfg):
    n = cfg["workers"]
    out = {"players": [], "joins": []}
    for i in range(2 * cfg["rounds"] + 1):
        out["players"].append(players(cfg, 0 if i % 2 == 0 else n))
        say("  players, %s: %r" % ("one process" if i % 2 == 0 else "%d workers" % n, out["players"][-1]))
    # One source address: every connection lands at one worker; number 0 and number 1 are owned
    # by different workers, so one of the two runs hands every join over and the other none.
    for _ in range(cfg["join_rounds"]):
        for number in range(n):
            out["joins"].append(joins(cfg, n, number, 1))
            say("  joins: %r" % out["joins"][-1])
    out["mixed"] = joins(cfg, n, None, 254)
    out["one"] = joins(cfg, 0, None, 254)
    out["proxy"] = []
    if cfg["proxy_players"]:
        for tls in (False, True):
            out["proxy"].append(proxied(cfg, tls))
            say("  behind HAProxy: %r" % out["proxy"][-1])
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--players", type=int, default=12000, help="players in every run, whatever serves them")
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--ramp", type=int, default=1000)
    ap.add_argument("--settle", type=float, default=5, help="seconds of play before the window")
    ap.add_argument("--window", type=float, default=15, help="seconds measured in each players run")
    ap.add_argument("--rounds", type=int, default=2, help="runs with workers, each between two without")
    ap.add_argument("--join-rounds", type=int, default=2, help="pairs of join runs, handed over and not")
    ap.add_argument("--join-seconds", type=float, default=5)
    ap.add_argument("--spread", action="store_true", help="workers on every CPU, the bots' too")
    ap.add_argument("--proxy-players", type=int, default=4000,
                    help="players through HAProxy in front of one instance, plain then TLS (0: skip it)")
    ap.add_argument("--json", action="store_true")
    ap.add_argument("--inside", help=argparse.SUPPRESS)
    ap.add_argument("--steer", choices=("flow", "bots", "none"), default="flow",
                    help="where the loopback's receive work is done (see steer_receive)")
    a = ap.parse_args()
    if a.inside:
        cfg = json.loads(a.inside)
        steer_receive(cfg["steer"])
        return inside(run, cfg)
    outside(__file__)
    subprocess.run(["cmake", "--build", BUILD, "-j2", "--target", "joinload"], check=True, stdout=subprocess.DEVNULL)
    cfg = {k: getattr(a, k) for k in ("players", "workers", "ramp", "settle", "window", "rounds", "join_rounds",
                                      "join_seconds", "spread", "proxy_players", "steer")}
    say("run: %d players, one process against %d workers, %d steps" % (a.players, a.workers, a.rounds))
    # The table of flows' reading CPUs is the whole machine's; no device outside this bench's
    # namespace is told to use it, and it is put back as it was.
    with open(SOCK_FLOWS) as f:
        flows = f.read().strip()
    try:
        if a.steer == "flow":
            with open(SOCK_FLOWS, "w") as f:
                f.write(str(FLOW_ENTRIES))
        res = in_namespace(__file__, cfg, mounts=a.steer != "none")
    finally:
        with open(SOCK_FLOWS, "w") as f:
            f.write(flows)
    if a.json or "error" in res:
        print(json.dumps(res))
        if "error" in res:
            sys.exit(1)
        return
    report(res)


def report(res):
    ph = res["players"]
    print("%-12s %9s %14s %14s %8s %10s %9s %12s" % ("served by", "sessions", "ns/player-tick", "CPU 0 ns/p-t",
                                                     "CPU %", "commands", "missing", "effect p99"))
    for p in ph:
        print("%-12s %9d %14.1f %14.1f %8.1f %10s %9s %12s"
              % ("%d worker%s" % (p["workers"], "s" * (p["workers"] > 1)), p["sessions"], p["ns_per_player_tick"],
                 p["cpu0_ns_per_player_tick"], p["cpu_pct"], p["commands_sent"], p["commands_missing"],
                 p["effect_p99_ms"]))
    for key, what in (("ns_per_player_tick", "CPU of the server's processes"),
                      ("cpu0_ns_per_player_tick", "CPU 0's busy time")):
        steps = []
        for i in range(1, len(ph) - 1, 2):
            before, after = ph[i - 1][key], ph[i + 1][key]
            ratio = ph[i][key] / ((before + after) / 2)
            void = abs(after / before - 1) * 100 > DRIFT_PCT
            steps.append((ratio, void))
            print("%s, step %d: workers / one process = %.3f; references after / before = %.3f%s"
                  % (what, len(steps), ratio, after / before, "  VOID" if void else ""))
        kept = [r for r, v in steps if not v]
        if kept:
            print("%s per player-tick, workers / one process: median %.3f (range %.3f-%.3f, %d of %d steps)"
                  % (what, statistics.median(kept), min(kept), max(kept), len(kept), len(steps)))
    js = res["joins"]
    for j in js:
        print("joins from one address, number %d: %d joins, %.2f us each (CPU 0: %.2f us), %.0f %% handed over"
              % (j["number"], j["joins"], j["us_per_join"], j["cpu0_us_per_join"], 100 * j["passed_share"]))
    for key, what in (("us_per_join", "the server's processes"), ("cpu0_us_per_join", "CPU 0")):
        handed = [j[key] for j in js if j["passed_share"] > 0.9]
        local = [j[key] for j in js if j["passed_share"] < 0.1]
        if handed and local:
            print("a join handed over / one that was not, %s: %.3f (handed %s us, not %s us)"
                  % (what, statistics.median(handed) / statistics.median(local), handed, local))
    mx, one = res["mixed"], res["one"]
    print("joins from 254 addresses: %.2f us each with workers, %.0f %% handed over; one process %.2f us"
          % (mx["us_per_join"], 100 * mx["passed_share"], one["us_per_join"]))
    for p in res.get("proxy", []):
        print("behind HAProxy (%s), %d sessions: HAProxy %.1f ns a frame, the instance %.1f ns: %.2f times"
              % ("TLS" if p["tls"] else "plain", p["sessions"], p["haproxy_ns_per_frame"], p["instance_ns_per_frame"],
                 p["haproxy_ns_per_frame"] / max(p["instance_ns_per_frame"], 1)))


if __name__ == "__main__":
    main()
