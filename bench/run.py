#!/usr/bin/python3
"""The load bench: what the server costs per player and per join, next to what the kernel alone costs.

`make bench` runs this with no arguments. It installs gnuplot when missing, builds Release into
build-release, then runs every measurement in a fresh private network namespace of its own (the port
is fixed, and a fresh namespace starts with no sockets left over from the step before):

  players  mazeserver on CPU 0 with its log going to a file, mazebot on CPU 1 steering at one
           command a second per bot; after the ramp and a short settle, a steady window in which
           delivery, gaps, handshakes, commands (sent, missing, command-to-effect latency) and RSS
           are read, and the server's CPU time and frame and tick counters. One more such step
           runs 5,000 players at 10 commands a second each.
  pairs    the server with its bots and both floors, all set up at once in one namespace, and run
           one at a time (the others stopped with SIGSTOP) in short windows, by turns: floors,
           server, floors, server, ... floors. Each server window is set against the mean of each
           floor's windows just before and after it; a round whose floor moved more than 15 %
           between the two is void, and the ratio printed is the median of the rest, with the range
           of all. The floors:
             send   sendfloor: the same number of loopback connections, one bare 71-byte send()
                    each per 200 ms tick, and one recv() per readable socket for the commands
                    its connections send at the bots' rate;
             uring  sendfloor --uring: the same sends batched through io_uring, 256 to a kernel
                    entry, as the server's tick sends them, and the commands read through
                    io_uring as the server reads them.
  joins    64 concurrent joiners (joinload) for a fixed time against joinfloor, a bare
           accept-read-reply-close loop, and against the server, by turns (loop, server, loop, ...
           loop): CPU time per join of each.
  workers  bench/workers.py: --workers N against one process at the same load, by turns: CPU per
           player-tick, commands, and what a join handed to another worker costs.

On a virtual machine the cost of a system call drifts by tens of per cent over minutes. Windows a
few seconds apart share most of that drift, so the alternation cancels it far better than runs a
minute apart would, and the void rounds show when it did not.

Prints a table, writes the figures to bench/results/latest.json and a plot to
bench/results/latest.png; the server logs and the plot's data stay in build-release/bench-runs/.
Root is needed for the namespaces and apt-get.
"""

import argparse
import json
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PORT = 50200
TICK_S = 0.2
TARGETS = {
    "players": 19000,
    "delivered_pct": 99.9,
    "gap_p99_ms": 250.0,
    "send_ratio": 0.8,
    "uring_ratio": 1.25,
    "rss_kib_per_player": 2.0,
    # What the bench read before the tick's sends were batched: joins must stay as cheap.
    "join_ratio": 1.41,
    # Every command a player sends shows in a frame, at most a tick and 100 ms after it was sent.
    "cmd_missing": 0,
    "cmd_p99_ms": 300.0,
}
# Commands per player per second: what a person steering presses, and a busy stretch of it.
CMD_RATE = 1
BUSY_CMD_RATE = 10
BUSY_PLAYERS = 5000
# The least a paired window holds, in player-ticks (sends, for a floor).
PAIR_PLAYER_TICKS = 100_000
# A round whose floor moved more than this between its two windows is void.
DRIFT_PCT = 15
TOOLS = ["mazeserver", "mazebot", "sendfloor", "joinfloor", "joinload"]


def say(*parts):
    print(*parts, file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------------
# Reading a process from /proc


def cpu_s(pid):
    """utime + stime of one process, in seconds; its children are not in it."""
    with open("/proc/%d/stat" % pid) as f:
        stat = f.read()
    fields = stat[stat.rindex(")") + 2 :].split()  # the command name may hold spaces
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_ns_s(pid):
    """Time on CPU of every thread of one process, from the scheduler's nanosecond counters, in
    seconds: the windows of the paired runs are a few seconds long, too short for the 10 ms clock
    ticks of /proc/PID/stat at a thousand players."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError):
            pass  # a thread that ended meanwhile
    return total / 1e9


def cpu0_busy_s():
    """Time CPU 0 spent on anything but idling, stolen time included, in seconds."""
    with open("/proc/stat") as f:
        for line in f:
            if line.startswith("cpu0 "):
                v = [int(x) for x in line.split()[1:]]
                return (sum(v[:8]) - v[3] - v[4]) / os.sysconf("SC_CLK_TCK")  # less idle and iowait
    return 0.0


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


# ---------------------------------------------------------------------------------------------
# Inside a namespace: one step each


def wait_port(proc, seconds=10):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise RuntimeError("exited with status %d before listening" % proc.returncode)
        try:
            socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listening on port %d after %d s" % (PORT, seconds))


def metrics():
    """The server's counters, as name -> value (labelled series keep their labels in the name)."""
    # A server busy past its tick answers late, not never.
    s = socket.create_connection(("127.0.0.1", PORT), timeout=30)
    s.sendall(b"GET /metrics HTTP/1.1\r\nHost: bench\r\n\r\n")
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    out = {}
    for line in data.split(b"\r\n\r\n", 1)[-1].decode().splitlines():
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            out[name] = float(value)
    return out


def tcp_trouble():
    """This namespace's kernel counters of refused or dropped connections, those that are not zero."""
    wanted = {"ListenOverflows", "ListenDrops", "TCPReqQFullDrop", "TCPReqQFullDoCookies", "SyncookiesSent",
              "TCPTimeWaitOverflow", "TCPAbortOnTimeout", "TCPAbortOnMemory", "TCPBacklogDrop"}
    out = {}
    with open("/proc/net/netstat") as f:
        lines = f.read().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        for k, v in zip(names.split()[1:], values.split()[1:]):
            if k in wanted and int(v):
                out[k] = int(v)
    return out


def server_proc(args, logpath):
    log = open(logpath, "wb")
    proc = subprocess.Popen(["taskset", "-c", "0"] + args, stdout=log, stderr=subprocess.STDOUT)
    log.close()
    return proc


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Bot:
    """mazebot on CPU 1; notices from its progress lines when the ramp is over."""

    def __init__(self, cfg, n, duration=None):
        # Play outlasts the window, so the bots are all still there when it closes.
        duration = duration or cfg["settle"] + cfg["window"] + 8
        cmd = ["taskset", "-c", "1", os.path.join(cfg["build"], "mazebot"), "-n", str(n)]
        cmd += ["--ramp", str(cfg["ramp"]), "--duration", str(duration), "--src-ips", str(cfg["src_ips"])]
        cmd += ["--cmd-rate", str(cfg.get("cmd_rate", CMD_RATE)), "--json"]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.tplay = None
        self.played = threading.Event()
        self.lines = []
        self.shown = 0
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for line in self.proc.stderr:
            line = line.rstrip("\n")
            self.lines.append(line)
            m = re.match(r"playing ([\d.]+)/", line)
            if m and self.tplay is None:
                # The line comes up to a second after play began; it says how long ago that was.
                self.tplay = time.monotonic() - float(m.group(1))
                self.played.set()
            # Its progress, one line in five; its closing table stays in the result.
            if line and not line.startswith(("mazebot against", "  ")):
                self.shown += 1
                if self.shown % 5 == 1 or not line.startswith(("joining", "playing")):
                    say("    mazebot: " + line)
        self.played.set()

    def report(self, timeout):
        out, _ = self.proc.communicate(timeout=timeout)
        self.reader.join(5)
        for line in reversed(out.splitlines()):
            if line.startswith("{"):
                return json.loads(line)
        raise RuntimeError("mazebot printed no report; its last words: %s" % " | ".join(self.lines[-5:]))


def step_players(cfg):
    n = cfg["players"]
    logpath = os.path.join(cfg["out"], "server-%d.log" % n)
    srv = server_proc([os.path.join(cfg["build"], "mazeserver")], logpath)
    bot = None
    res = {"players": n, "cmd_rate": cfg.get("cmd_rate", CMD_RATE)}
    try:
        wait_port(srv)
        time.sleep(0.5)
        res["idle_rss_kib"] = rss_kib(srv.pid)
        bot = Bot(cfg, n)
        if not bot.played.wait(n / cfg["ramp"] * 3 + 60) or bot.tplay is None:
            raise RuntimeError("mazebot never reached play; its last words: %s" % " | ".join(bot.lines[-5:]))
        time.sleep(max(0.0, bot.tplay + cfg["settle"] - time.monotonic()))

        m0 = metrics()
        c0, b0, t0 = cpu_s(srv.pid), cpu0_busy_s(), time.monotonic()
        log0 = os.path.getsize(logpath)
        perf = None
        if cfg.get("profile"):
            perf = subprocess.Popen(
                ["perf", "record", "-q", "-e", "cpu-clock", "-F", "1000", "-g", "-p", str(srv.pid)]
                + ["-o", cfg["profile"], "--", "sleep", str(cfg["window"])],
                stdout=subprocess.DEVNULL,
            )
        rss_peak = 0
        while time.monotonic() < t0 + cfg["window"]:
            rss_peak = max(rss_peak, rss_kib(srv.pid))
            time.sleep(min(1.0, max(0.0, t0 + cfg["window"] - time.monotonic())))
        # Before the last request: a server that answers it late may meanwhile see the bots close.
        rss_end = rss_kib(srv.pid)
        tasked = time.monotonic()
        m1 = metrics()
        c1, b1, t1 = cpu_s(srv.pid), cpu0_busy_s(), time.monotonic()
        log1 = os.path.getsize(logpath)
        if perf:
            perf.wait()

        rep = bot.report(cfg["settle"] + cfg["window"] + 60)
        res["tcp_trouble"] = tcp_trouble()
        if srv.poll() is not None:
            raise RuntimeError("the server exited with status %d during the run" % srv.returncode)
        # Player-ticks are the frames the server actually produced in the window: players bound
        # times ticks run, without assuming either stayed at its nominal value.
        frames = m1["mazeserver_frames_sent_total"] - m0["mazeserver_frames_sent_total"]
        ticks = m1["mazeserver_tick_duration_seconds_count"] - m0["mazeserver_tick_duration_seconds_count"]
        tick_s = m1["mazeserver_tick_duration_seconds_sum"] - m0["mazeserver_tick_duration_seconds_sum"]
        sessions = int(m0["mazeserver_sessions"])  # the players bound when the window opened
        res.update(
            {
                "window_s": round(t1 - t0, 3),
                "cpu_s": round(c1 - c0, 3),
                "cpu_pct": round(100 * (c1 - c0) / (t1 - t0), 1),
                "cpu0_others_pct": round(100 * (b1 - b0 - (c1 - c0)) / (t1 - t0), 1),
                "ticks": int(ticks),
                "player_ticks": int(frames),
                "sessions": sessions,
                "metrics_wait_s": round(t1 - tasked, 3),
                "cpu_us_per_player_tick": round((c1 - c0) * 1e6 / frames, 3) if frames else None,
                "tick_ms_mean": round(tick_s * 1e3 / ticks, 2) if ticks else None,
                "rss_kib": rss_end,
                "rss_peak_kib": rss_peak,
                "rss_kib_per_player": round((rss_end - res["idle_rss_kib"]) / max(1, sessions), 3),
                "log_bytes_per_s": int((log1 - log0) / (t1 - t0)),
                "slow_readers_dropped": int(m1["mazeserver_slow_readers_dropped_total"]),
                "mazebot": rep,
            }
        )
    finally:
        if bot:
            stop(bot.proc)
        stop(srv)
        if os.path.exists(logpath):
            res["log_alerts"] = alerts(logpath)
            if not cfg["keep_logs"]:
                os.unlink(logpath)  # about a megabyte a second per thousand players
    return res


def alerts(logpath):
    """The log's lines about trouble (the rest is per-frame chatter), counted, and the first few kept."""
    pattern = r"error|Error|pausing|Dropping|Could not|Couldn't|Suddenly"
    count = subprocess.run(["grep", "-acE", pattern, logpath], capture_output=True, text=True).stdout.strip()
    first = subprocess.run(["grep", "-aE", "-m", "5", pattern, logpath], capture_output=True, text=True,
                           errors="replace").stdout.splitlines()
    return {"count": int(count or 0), "first": first}


class Floor:
    """A sendfloor: N loopback connections of its own, and a sender that is kept stopped
    (SIGSTOP) except in its own windows, so it costs nothing while the server is measured."""

    def __init__(self, cfg, n, uring):
        cmd = [os.path.join(cfg["build"], "sendfloor"), str(n), "--send-cpu", "0", "--sink-cpu", "1"]
        # Its sink sends commands as the bots do, and it reads them as the server does.
        cmd += ["--cmd-rate", str(cfg.get("cmd_rate", 1))]
        self.proc = subprocess.Popen(cmd + (["--uring"] if uring else []), stdout=subprocess.PIPE, text=True)
        self.pids = [self.proc.pid]
        if not self.proc.stdout.readline().startswith("ready"):
            raise RuntimeError("sendfloor did not come up (status %s)" % self.proc.poll())

    def sample(self):
        # The count comes back between two ticks, so the CPU time read right after it matches it.
        self.proc.send_signal(signal.SIGUSR1)
        m = re.match(r"sends (\d+) failed (\d+)", self.proc.stdout.readline())
        return int(m.group(1)), int(m.group(2)), cpu_ns_s(self.proc.pid), cpu0_busy_s(), time.monotonic()


class Served:
    """The server with its bots, measured the same way; stopped, both stay still."""

    def __init__(self, srv, bot):
        self.srv = srv
        self.pids = [bot.proc.pid, srv.pid]  # the bots go on first, so no frame waits for them

    def sample(self):
        m = metrics()
        return int(m["mazeserver_frames_sent_total"]), 0, cpu_ns_s(self.srv.pid), cpu0_busy_s(), time.monotonic()


def pause(who):
    for pid in reversed(who.pids):
        os.kill(pid, signal.SIGSTOP)


def resume(who):
    for pid in who.pids:
        os.kill(pid, signal.SIGCONT)


def measure(cfg, who, n):
    """One window of one party, the others stopped: CPU microseconds per frame it sent."""
    resume(who)
    try:
        time.sleep(cfg["pair_settle"])
        s0, f0, c0, b0, t0 = who.sample()
        time.sleep(cfg["pair_window"])
        s1, f1, c1, b1, t1 = who.sample()
    finally:
        pause(who)
    return {
        "window_s": round(t1 - t0, 3),
        "units": s1 - s0,
        "failed": f1 - f0,
        "cpu_us": round((c1 - c0) * 1e6 / (s1 - s0), 3) if s1 > s0 else None,
        "cpu0_others_pct": round(100 * (b1 - b0 - (c1 - c0)) / (t1 - t0), 1),
        "ticks_missed": max(0, round(n * (t1 - t0) / TICK_S - (s1 - s0) - (f1 - f0)) // n),
    }


def paired(windows, before, after, key="cpu_us"):
    """Each server window over the mean of the floor windows just before and after it."""
    out = []
    for s, a, b in zip(windows, before, after):
        va, vb, vs = a.get(key), b.get(key), s.get(key)
        if va and vb and vs:
            out.append({"ratio": round(vs / ((va + vb) / 2), 3), "drift_pct": round(100 * abs(va - vb) / min(va, vb), 1)})
    return out


def median(v):
    v = sorted(v)
    return None if not v else (v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2)


def summary(rounds):
    """Median ratio over the rounds whose two floors agree; the range over all of them."""
    kept = [r["ratio"] for r in rounds if r["drift_pct"] <= DRIFT_PCT]
    every = [r["ratio"] for r in rounds]
    return {
        "ratio": round(median(kept), 3) if kept else None,
        "min": min(every) if every else None,
        "max": max(every) if every else None,
        "rounds": len(every),
        "void": len(every) - len(kept),
    }


def step_pairs(cfg):
    """The server and both floors at N, set up side by side and run one at a time in short
    alternating windows (floors, server, floors, server, ... floors), each server window compared
    with the floors measured seconds before and after it. A virtual machine's drift over minutes
    then falls mostly between rounds, not inside one."""
    n, rounds = cfg["players"], cfg["pair_rounds"]
    floors, srv, bot, logpath = {}, None, None, None
    try:
        # The log goes to a file, as in the server's own step: its writes are part of the cost.
        logpath = os.path.join(cfg["out"], "server-pairs-%d.log" % n)
        srv = server_proc([os.path.join(cfg["build"], "mazeserver")], logpath)
        # Listening before the floors connect: their sinks' local ports come from a range that
        # holds the game port, and one of them could take it.
        wait_port(srv)
        for kind in ("uring", "send"):
            floors[kind] = Floor(cfg, n, kind == "uring")
            pause(floors[kind])
        windows = (3 * rounds + 2) * (cfg["pair_settle"] + cfg["pair_window"] + 1)
        bot = Bot(cfg, n, duration=cfg["settle"] + windows + 10)
        if not bot.played.wait(n / cfg["ramp"] * 3 + 60) or bot.tplay is None:
            raise RuntimeError("mazebot never reached play; its last words: %s" % " | ".join(bot.lines[-5:]))
        time.sleep(max(0.0, bot.tplay + cfg["settle"] - time.monotonic()))
        served = Served(srv, bot)
        pause(served)
        got = {"uring": [], "send": [], "server": []}
        for r in range(rounds + 1):
            for kind in ("uring", "send"):
                got[kind].append(measure(cfg, floors[kind], n))
            if r < rounds:
                got["server"].append(measure(cfg, served, n))
        if srv.poll() is not None:
            raise RuntimeError("the server exited with status %d during the run" % srv.returncode)
        res = {"players": n, "windows": got, "tcp_trouble": tcp_trouble()}
        for kind in ("uring", "send"):
            res[kind] = summary(paired(got["server"], got[kind][:-1], got[kind][1:]))
            res[kind]["floor_us"] = median([w["cpu_us"] for w in got[kind] if w["cpu_us"]])
        res["server_us"] = median([w["cpu_us"] for w in got["server"] if w["cpu_us"]])
        return res
    finally:
        for who in list(floors.values()) + ([srv] if srv else []) + ([bot.proc] if bot else []):
            proc = getattr(who, "proc", who)
            if proc.poll() is None:
                proc.send_signal(signal.SIGCONT)  # a stopped process would not act on SIGTERM
            stop(proc)
        if logpath and not cfg["keep_logs"] and os.path.exists(logpath):
            os.unlink(logpath)


def step_joins(cfg):
    who = cfg["target"]
    binary = "mazeserver" if who == "server" else "joinfloor"
    logpath = os.path.join(cfg["out"], binary + "-joins.log")
    srv = server_proc([os.path.join(cfg["build"], binary)], logpath)
    try:
        wait_port(srv)
        time.sleep(0.5)
        c0, b0, t0 = cpu_s(srv.pid), cpu0_busy_s(), time.monotonic()
        cmd = ["taskset", "-c", "1", os.path.join(cfg["build"], "joinload"), "-c", str(cfg["joiners"])]
        cmd += ["--seconds", str(cfg["join_seconds"]), "--src-ips", str(cfg["src_ips"])]
        run = subprocess.run(cmd, stdout=subprocess.PIPE, text=True, timeout=cfg["join_seconds"] + 30)
        c1, b1, t1 = cpu_s(srv.pid), cpu0_busy_s(), time.monotonic()
        rep = json.loads(run.stdout)
        if srv.poll() is not None:
            raise RuntimeError("%s exited with status %d during the run" % (who, srv.returncode))
    finally:
        stop(srv)
        if not cfg["keep_logs"] and os.path.exists(logpath):
            os.unlink(logpath)
    return {
        "target": who,
        "joiners": rep["joiners"],
        "window_s": round(t1 - t0, 3),
        "joins": rep["joins"],
        "joins_per_s": rep["joins_per_s"],
        "errors": rep["errors"],
        "cpu_s": round(c1 - c0, 3),
        "cpu0_others_pct": round(100 * (b1 - b0 - (c1 - c0)) / (t1 - t0), 1),
        "cpu_us_per_join": round((c1 - c0) * 1e6 / rep["joins"], 3) if rep["joins"] else None,
    }


def inside(cfg):
    """One step, run as `unshare -n run.py --inside CFG`; prints its result as JSON on stdout."""
    if os.readlink("/proc/self/ns/net") == cfg.get("parent_netns", os.readlink("/proc/self/ns/net")):
        sys.exit("bench: --inside runs only in a private network namespace (the port is fixed)")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    # Server, bot and floors inherit it; the ports and sockets of 15,000 players need it.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    os.sched_setaffinity(0, {1})  # this driver mostly sleeps, but never on the server's CPU
    steps = {"players": step_players, "pairs": step_pairs, "joins": step_joins}
    try:
        res = steps[cfg["step"]](cfg)
    except Exception as e:  # one failed step is reported in its row; the others still run
        res = {"error": "%s: %s" % (type(e).__name__, e)}
    print(json.dumps(res))


def in_namespace(cfg):
    cfg = dict(cfg, parent_netns=os.readlink("/proc/self/ns/net"))
    cmd = ["unshare", "-n", sys.executable, os.path.abspath(__file__), "--inside", json.dumps(cfg)]
    run = subprocess.run(cmd, stdout=subprocess.PIPE, text=True)
    try:
        return json.loads(run.stdout.strip().splitlines()[-1])
    except (IndexError, ValueError):
        return {"error": "the step printed no result (status %d)" % run.returncode}


# ---------------------------------------------------------------------------------------------
# Outside: install, build, run the steps, report


def ensure_gnuplot():
    st = subprocess.run(["dpkg-query", "-W", "-f=${Status}", "gnuplot-nox"], capture_output=True, text=True)
    if "install ok installed" in st.stdout or shutil.which("gnuplot"):
        return
    say("installing: gnuplot-nox")
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(sudo + ["apt-get", "update", "-qq"], check=True)
    install = ["apt-get", "install", "-y", "-qq", "--no-install-recommends", "gnuplot-nox"]
    subprocess.run(sudo + install, check=True, env=env)


def build(builddir, jobs):
    say("building Release into %s" % os.path.relpath(builddir, ROOT))
    quiet = {"check": True, "stdout": subprocess.DEVNULL}
    subprocess.run(["cmake", "-S", ROOT, "-B", builddir, "-DCMAKE_BUILD_TYPE=Release"], **quiet)
    subprocess.run(["cmake", "--build", builddir, "-j%d" % jobs, "--target"] + TOOLS, **quiet)


def fmt(v, form):
    return "-" if v is None else format(v, form)


def spread(sm):
    """A ratio's median with its range over the rounds, e.g. 1.08 (1.01-1.19)."""
    if not sm or sm.get("min") is None:
        return "-"
    return "%s (%.2f-%.2f)" % (fmt(sm["ratio"], ".2f"), sm["min"], sm["max"])


def cmds(bot):
    """What the bots asked for and what became of it: sent, missing, command-to-effect p99 in ms."""
    return bot.get("commands_sent"), bot.get("commands_missing"), bot.get("effect_p99_ms")


def table(rows, joins, busy=None):
    lines = []
    head = "%8s %7s %10s %9s %9s %8s %9s %13s %10s %17s %11s %17s %9s %10s"
    lines.append(head % ("players", "up", "delivered", "gap p99", "commands", "missing", "cmd p99", "server CPU",
                         "send floor", "ratio", "uring floor", "ratio", "RSS", "handshake"))
    lines.append(head % ("", "", "%", "ms", "sent", "", "ms", "us/plyr-tick", "us/send", "median (range)",
                         "us/send", "median (range)", "KiB/plyr", "p99 ms"))
    for r in rows:
        s, p = r["server"], r["pairs"]
        if "error" in s:
            lines.append("%8d  server step failed: %s" % (r["players"], s["error"]))
            continue
        bot = s["mazebot"]
        sent, missing, p99 = cmds(bot)
        lines.append(
            head
            % (
                r["players"],
                bot["up"],
                fmt(bot["delivered_pct"], ".3f"),
                fmt(bot["gap_p99_ms"], ".1f"),
                fmt(sent, "d"),
                fmt(missing, "d"),
                fmt(p99, ".1f"),
                fmt(p.get("server_us"), ".2f"),
                fmt(p.get("send", {}).get("floor_us"), ".2f"),
                spread(p.get("send")),
                fmt(p.get("uring", {}).get("floor_us"), ".2f"),
                spread(p.get("uring")),
                fmt(s["rss_kib_per_player"], ".2f"),
                fmt(bot["handshake_p99_ms"], ".1f"),
            )
        )
        if "error" in p:
            lines.append("%8s  paired step failed: %s" % ("", p["error"]))
    if busy:
        if "error" in busy:
            lines.append("busy input step failed: %s" % busy["error"])
        else:
            bot = busy["mazebot"]
            sent, missing, p99 = cmds(bot)
            lines.append("%d players at %g commands/s each: delivered %s %%, gap p99 %s ms, commands sent %s, "
                         "missing %s, command-to-effect p99 %s ms"
                         % (busy["players"], busy["cmd_rate"], fmt(bot["delivered_pct"], ".3f"),
                            fmt(bot["gap_p99_ms"], ".1f"), fmt(sent, "d"), fmt(missing, "d"), fmt(p99, ".1f")))
    lines.append("")
    for j in joins["runs"]:
        if "error" in j:
            lines.append("joins (%s): failed: %s" % (j.get("target"), j["error"]))
    rates = {t: median([j["joins_per_s"] for j in joins["runs"] if j.get("target") == t and j.get("joins_per_s")])
             for t in ("server", "floor")}
    per = {t: median([j["cpu_us_per_join"] for j in joins["runs"] if j.get("target") == t and j.get("cpu_us_per_join")])
           for t in ("server", "floor")}
    errors = sum(sum((j.get("errors") or {}).values()) for j in joins["runs"])
    lines.append("joins, %s joiners: server %s us CPU/join (%s joins/s), bare loop %s (%s joins/s), "
                 "ratio %s, errors %d"
                 % (joins["joiners"], fmt(per["server"], ".2f"), fmt(rates["server"], ".0f"),
                    fmt(per["floor"], ".2f"), fmt(rates["floor"], ".0f"), spread(joins["ratio"]), errors))
    notes = []
    for r in rows:
        s, p = r["server"], r["pairs"]
        n = r["players"]
        if s.get("cpu0_others_pct", 0) > 5:
            notes.append("%d server: other processes took %.0f %% of CPU 0 in the window" % (n, s["cpu0_others_pct"]))
        if "ticks" in s and s["ticks"] < s["window_s"] / TICK_S - 1.5:
            notes.append("%d server: %d ticks ran in a window of %d" % (n, s["ticks"], round(s["window_s"] / TICK_S)))
        if s.get("metrics_wait_s", 0) > 1:
            notes.append("%d server: /metrics took %.1f s to answer at the window's end" % (n, s["metrics_wait_s"]))
        for kind, step in (("server", s), ("paired", p)):
            if step.get("tcp_trouble"):
                notes.append("%d %s: kernel counters %s" % (n, kind, ", ".join(
                    "%s %d" % kv for kv in sorted(step["tcp_trouble"].items()))))
        for kind in ("send", "uring"):
            sm = p.get(kind, {})
            if sm.get("void"):
                notes.append("%d %s floor: %d of %d rounds void (the floor moved more than %d %% across the "
                             "server's window)" % (n, kind, sm["void"], sm["rounds"], DRIFT_PCT))
        for kind, ws in p.get("windows", {}).items():
            busy = max([w["cpu0_others_pct"] for w in ws] or [0])
            if busy > 5:
                notes.append("%d %s windows: other processes took up to %.0f %% of CPU 0" % (n, kind, busy))
            behind = max([w["ticks_missed"] for w in ws] or [0])
            if kind != "server" and behind > 1:
                notes.append("%d %s floor: its sender fell %d ticks behind in a window" % (n, kind, behind))
    if joins["ratio"].get("void"):
        notes.append("joins: %d of %d rounds void" % (joins["ratio"]["void"], joins["ratio"]["rounds"]))
    if notes:
        lines.append("")
        lines += ["disturbed: " + n for n in notes]
    return "\n".join(lines)


def judge(sm, want):
    """One step against a ratio target: by its median when it has rounds to judge by; else, when all
    its rounds, void or not, lie on one side of the target, by that side; else None."""
    if sm.get("ratio") is not None:
        return sm["ratio"] <= want
    if sm.get("min") is not None and sm["min"] > want:
        return False
    if sm.get("max") is not None and sm["max"] <= want:
        return True
    return None


def verdicts(rows, joins, busy=None):
    """Each target against what this run measured."""
    out = []

    def check(what, ok, measured):
        # ok is None when nothing measured misses but some step had no round to judge by.
        out.append({"target": what, "met": ok if ok is None else bool(ok), "measured": measured})

    n = TARGETS["players"]
    top = next((r for r in rows if r["players"] == n and "error" not in r["server"]), None)
    if top:
        bot = top["server"]["mazebot"]
        want = TARGETS["delivered_pct"]
        check("%d players, delivered >= %.1f %%" % (n, want), bot["delivered_pct"] >= want,
              "%.3f %%" % bot["delivered_pct"])
        want = TARGETS["gap_p99_ms"]
        check("%d players, gap p99 <= %.0f ms" % (n, want), bot["gap_p99_ms"] <= want,
              "%.1f ms" % bot["gap_p99_ms"])
    for kind, name in (("send", "bare send floor"), ("uring", "batched floor")):
        want = TARGETS[kind + "_ratio"]
        steps = [(r["players"], r["pairs"].get(kind) or {}) for r in rows]
        if steps:
            judged = [judge(sm, want) for _, sm in steps]
            ok = False if False in judged else (None if None in judged else True)
            check("CPU per player-tick <= %.2f x the %s at every step (median of its rounds)" % (want, name), ok,
                  ", ".join("%d: %s" % (n, "void %s" % spread(sm)[2:] if sm.get("ratio") is None
                                        else fmt(sm["ratio"], ".2f")) for n, sm in steps))
    # Input: at every step, and in the busy step, nothing the players said lost, and all of it on time.
    heard = [("%d" % r["players"], r["server"]) for r in rows]
    if busy:
        heard.append(("%d at %g/s" % (busy.get("players", BUSY_PLAYERS), busy.get("cmd_rate", BUSY_CMD_RATE)), busy))
    if heard:
        figs = [(name, cmds(step["mazebot"]) if "mazebot" in step else (None, None, None)) for name, step in heard]
        ok = all(m is not None and p is not None and m <= TARGETS["cmd_missing"] and p <= TARGETS["cmd_p99_ms"]
                 for _, (_, m, p) in figs)
        check("commands missing = %d and command-to-effect p99 <= %.0f ms at every step (%d/s) and at %d "
              "players at %d/s" % (TARGETS["cmd_missing"], TARGETS["cmd_p99_ms"], CMD_RATE, BUSY_PLAYERS, BUSY_CMD_RATE),
              ok, ", ".join("%s: %s missing, p99 %s ms" % (name, fmt(m, "d"), fmt(p, ".1f")) for name, (_, m, p) in figs))
    rss = [r["server"]["rss_kib_per_player"] for r in rows if "error" not in r["server"]]
    if rss:
        want = TARGETS["rss_kib_per_player"]
        check("RSS <= %.1f KiB per player at every step" % want, max(rss) <= want, "worst %.2f KiB" % max(rss))
    r, want = joins["ratio"].get("ratio"), TARGETS["join_ratio"]
    check("CPU per join <= %.2f x bare loop (the ratio before the tick's sends were batched)" % want,
          r is not None and r <= want, "%s x" % fmt(r, ".2f"))
    return out


def plot(rows, outdir, png):
    if not shutil.which("gnuplot"):
        say("no gnuplot: skipping the plot")
        return
    data = os.path.join(outdir, "plot.dat")
    with open(data, "w") as f:
        f.write("# players server_us_per_player_tick floor_us_per_send rss_kib_per_player uring_floor_us_per_send\n")
        for r in rows:
            s, p = r["server"], r["pairs"]
            if "error" in s or "error" in p:
                continue
            f.write("%d %s %s %s %s\n" % (r["players"], p.get("server_us") or "NaN",
                                           p["send"].get("floor_us") or "NaN", s["rss_kib_per_player"],
                                           p["uring"].get("floor_us") or "NaN"))
    terms = subprocess.run(["gnuplot", "-e", "set terminal"], capture_output=True, text=True)
    cairo = "pngcairo" in terms.stdout + terms.stderr
    term = "pngcairo size 900,560 font ',10'" if cairo else "png size 900,560"
    script = """
set terminal %s
set output '%s'
set title 'mazeserver on one core: cost per player against players'
set xlabel 'players'
set ylabel 'CPU µs per player-tick'
set y2label 'RSS KiB per player'
set ytics nomirror
set y2tics
set xrange [0:*]
set yrange [0:*]
# Headroom above both curves' tops for the key.
set offsets 0, graph 0.04, graph 0.35, 0
stats '%s' using 4 nooutput
set y2range [0:STATS_max * 1.5]
set key inside top center vertical box opaque
set grid
plot '%s' using 1:2 with linespoints lw 2 pt 7 title 'server CPU per player-tick', \\
     '' using 1:3 with linespoints lw 2 pt 5 title 'floor: one bare send() per player-tick', \\
     '' using 1:5 with linespoints lw 2 pt 13 title 'floor: the same sends batched through io_uring' noenhanced, \\
     '' using 1:4 axes x1y2 with linespoints lw 2 pt 9 dt 2 title 'server RSS per player (right axis)'
""" % (term, png.replace("'", ""), data.replace("'", ""), data.replace("'", ""))
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    # 19,000 leaves the bench's own connections room under a descriptor limit of 20,000 a process.
    ap.add_argument("--players", default="1000,5000,10000,15000,19000", help="comma-separated player counts")
    ap.add_argument("--window", type=float, default=20, help="steady-state seconds measured per step")
    ap.add_argument("--settle", type=float, default=3, help="seconds after the ramp before the window")
    ap.add_argument("--ramp", type=int, default=1000, help="mazebot joins per second")
    # The server lets 64 connections a source address wait for their first request; a ramp of
    # thousands a second spread over mazebot's most addresses stays far below that.
    ap.add_argument("--src-ips", type=int, default=254, help="loopback source addresses for the clients")
    ap.add_argument("--rounds", type=int, default=4, help="server windows in each step's paired run")
    ap.add_argument("--pair-window", type=float, default=4, help="seconds measured in each paired window, at least (longer at few players)")
    ap.add_argument("--busy-rate", type=float, default=BUSY_CMD_RATE,
                    help="commands per player per second in the extra step at %d players (0: skip it)" % BUSY_PLAYERS)
    ap.add_argument("--join-rounds", type=int, default=3, help="server join runs, each between two bare ones")
    ap.add_argument("--joiners", type=int, default=64, help="concurrent joiners in the join-rate runs")
    ap.add_argument("--join-seconds", type=float, default=10, help="length of each join-rate run")
    ap.add_argument("--workers", type=int, default=2,
                    help="the workers step: this many workers against one process at the same load (0: skip it)")
    ap.add_argument("--build", default=os.path.join(ROOT, "build-release"), help="Release build folder")
    ap.add_argument("--no-build", action="store_true", help="use the build folder as it is")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--results", default=os.path.join(ROOT, "bench", "results"),
                    help="folder for latest.json and latest.png")
    ap.add_argument("--keep-logs", action="store_true", help="keep the server logs in BUILD/bench-runs")
    ap.add_argument("--profile", metavar="N", type=int,
                    help="instead of the bench: perf-record the server over one window at N players "
                    "(whole call chains need a build with -fno-omit-frame-pointer, given by --build)")
    ap.add_argument("--inside", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.inside:
        return inside(json.loads(a.inside))

    if os.geteuid() != 0:
        sys.exit("bench: needs root, for the private network namespaces (unshare -n)")
    build_dir = os.path.abspath(a.build)
    ensure_gnuplot()
    if not a.no_build:
        build(build_dir, a.jobs)
    for t in TOOLS:
        if not os.access(os.path.join(build_dir, t), os.X_OK):
            sys.exit("bench: %s is missing from %s" % (t, build_dir))
    out = os.path.join(build_dir, "bench-runs")  # beside, not in, the bench tools' own build folder
    os.makedirs(out, exist_ok=True)
    base = {"build": build_dir, "out": out, "window": a.window, "settle": a.settle, "ramp": a.ramp,
            "src_ips": a.src_ips, "keep_logs": a.keep_logs, "joiners": a.joiners,
            "join_seconds": a.join_seconds, "pair_rounds": a.rounds, "pair_window": a.pair_window,
            "pair_settle": 1.0}

    if a.profile:
        data = os.path.join(out, "perf-%d.data" % a.profile)
        say("profiling the server at %d players over %g s into %s"
            % (a.profile, a.window, os.path.relpath(data, ROOT)))
        res = in_namespace(dict(base, step="players", players=a.profile, profile=data))
        print(json.dumps(res, indent=1))
        subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children", "--sort", "dso,symbol",
                        "--percent-limit", "0.7", "-g", "none"])
        return

    started = time.monotonic()
    rows = []
    for n in [int(x) for x in a.players.split(",")]:
        say("%d players: server (ramp %d/s, settle %g s, window %g s)" % (n, a.ramp, a.settle, a.window))
        srv = in_namespace(dict(base, step="players", players=n))
        # A window holds at least PAIR_PLAYER_TICKS: at a thousand players a few seconds are a few
        # dozen milliseconds of CPU, and the machine's own noise would be most of the figure.
        window = max(a.pair_window, PAIR_PLAYER_TICKS * TICK_S / n)
        say("%d players: server and both floors, %d rounds of %g s windows" % (n, a.rounds, window))
        pairs = in_namespace(dict(base, step="pairs", players=n, pair_window=window))
        rows.append({"players": n, "server": srv, "pairs": pairs})
    busy = None
    if a.busy_rate > 0:
        say("%d players at %g commands/s: server" % (BUSY_PLAYERS, a.busy_rate))
        busy = in_namespace(dict(base, step="players", players=BUSY_PLAYERS, cmd_rate=a.busy_rate))
    # Joins: the bare loop and the server by turns, each server run against the loop's on both sides.
    runs = []
    for r in range(a.join_rounds * 2 + 1):
        target = "server" if r % 2 else "floor"
        say("join rate: %s, %d joiners for %g s" % (target, a.joiners, a.join_seconds))
        runs.append(dict(in_namespace(dict(base, step="joins", target=target)), target=target))
    ratio = summary(paired(runs[1::2], runs[0:-1:2], runs[2::2], "cpu_us_per_join"))
    joins = {"joiners": a.joiners, "runs": runs, "ratio": ratio}

    workers = None
    if a.workers > 1:
        say("workers: %d against one process (bench/workers.py)" % a.workers)
        run = subprocess.run([sys.executable, os.path.join(ROOT, "bench", "workers.py"), "--workers", str(a.workers),
                              "--json"], stdout=subprocess.PIPE, text=True)
        workers = json.loads(run.stdout.strip().splitlines()[-1]) if run.stdout.strip() else {"error": "no result"}

    text = table(rows, joins, busy)
    checks = verdicts(rows, joins, busy)
    print("\n" + text + "\n")
    if workers and "error" not in workers:
        sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
        from workers import report  # noqa: E402  the step's own table
        report(workers)
        print()
    for c in checks:
        print("%-4s %s: %s" % ({True: "met", False: "MISS", None: "void"}[c["met"]], c["target"], c["measured"]))
    os.makedirs(a.results, exist_ok=True)
    result = {
        "when": time.strftime("%Y-%m-%dT%H:%M:%S%z"),
        "machine": {"cpus": os.cpu_count(), "kernel": os.uname().release},
        "settings": {k: base[k] for k in ("window", "settle", "ramp", "src_ips", "joiners", "join_seconds",
                                          "pair_rounds", "pair_window", "pair_settle")},
        "steps": rows,
        "busy": busy,
        "joins": joins,
        "workers": workers,
        "targets": checks,
        "table": text,
        "took_s": round(time.monotonic() - started),
    }
    jpath, png = os.path.join(a.results, "latest.json"), os.path.join(a.results, "latest.png")
    with open(jpath, "w") as f:
        json.dump(result, f, indent=1)
        f.write("\n")
    plot(rows, out, png)
    print("\nresults: %s, plot: %s (took %d s)"
          % (os.path.relpath(jpath, ROOT), os.path.relpath(png, ROOT), result["took_s"]))


if __name__ == "__main__":
    main()
