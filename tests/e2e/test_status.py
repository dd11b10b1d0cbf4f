"""What an operator looks at: /status, and the Grafana dashboard and alert rules in deploy/ over the
real binary's /metrics. Every series the dashboard or a rule names must be one the server serves,
so neither can drift from it; the rules pass promtool's check and its tests on recorded series;
and /metrics, all the page draws, names no player and no address."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
import harness  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RULES = os.path.join(ROOT, "deploy", "prometheus", "mazeserver.rules.yml")
RULE_TESTS = os.path.join(ROOT, "deploy", "prometheus", "mazeserver.rules.test.yml")
CONFIG = os.path.join(ROOT, "deploy", "prometheus", "prometheus.yml")
DASHBOARD = os.path.join(ROOT, "deploy", "grafana", "mazeserver.json")
# Series of our own and the process's; `up` and the like are Prometheus's.
OURS = re.compile(r"\b((?:mazeserver|process)_[a-z_]+)\b")


def get(path):
    with harness.socket.create_connection((harness.V4, harness.PORT), timeout=3) as s:
        s.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: x\r\n\r\n")
        data, _ = harness.recv_until_close(s)
    head, _, body = data.partition(b"\r\n\r\n")
    return head, body


def served(body):
    """The sample names a scrape can hold, from the families' TYPE lines."""
    names = set()
    for name, kind in re.findall(r"^# TYPE (\S+) (\S+)$", body, re.M):
        names |= {name + s for s in ("_bucket", "_sum", "_count")} if kind == "histogram" else {name}
    return names


def dashboard_exprs():
    with open(DASHBOARD) as f:
        dash = json.load(f)
    exprs = [t["expr"] for p in dash["panels"] for t in p["targets"]]
    exprs += [v["definition"] for v in dash["templating"]["list"] if "definition" in v]
    return exprs


def rule_exprs():
    # The expressions are the YAML's `expr:` values, one line or a block; promtool parses them
    # below, here only their names matter.
    with open(RULES) as f:
        text = f.read()
    return re.findall(r"^\s+expr: (?:\|\n((?:\s{10}.*\n)+)|(.*)\n)", text, re.M)


class Status(harness.ServerCase):
    def promtool(self, *args):
        promtool = shutil.which("promtool")
        self.assertIsNotNone(promtool, "promtool is missing: scripts/deps.sh --test installs it")
        run = subprocess.run([promtool, *args], capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        return run.stdout

    def test_the_status_page_is_served_and_metrics_name_no_player(self):
        pids = [self.join(n) for n in (1, 2, 3)]
        ws = self.upgrade(pids[0])
        ws.command(b"r")
        ws.next_roomdata()
        head, body = get(b"/status")
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"), head)
        with open(os.path.join(ROOT, "client", "status.html"), "rb") as f:
            self.assertEqual(body, f.read())
        _, metrics = get(b"/metrics")
        text = metrics.decode()
        numbers = set(re.findall(r"\d+", text))
        for pid in pids:
            self.assertNotIn(str(pid), numbers, "a player's id in /metrics")
        self.assertNotIn("127.0.0.1", text)
        got = harness.parse_metrics(text)
        for name in ("mazeserver_upgrades_total", "mazeserver_commands_total", "mazeserver_sessions"):
            self.assertEqual(got.get(name), 1, name)

    def test_dashboard_and_rules_name_only_served_series(self):
        _, body = get(b"/metrics")
        have = served(body.decode())
        used = {}
        for where, exprs in (("dashboard", dashboard_exprs()), ("rules", ["".join(e) for e in rule_exprs()])):
            self.assertTrue(exprs, "no expression found in the %s" % where)
            for e in exprs:
                for name in OURS.findall(e):
                    used.setdefault(name, set()).add(where)
        missing = {n: sorted(w) for n, w in used.items() if n not in have}
        self.assertEqual(missing, {}, "named but not served")
        for name in ("mazeserver_tick_lateness_seconds_bucket", "mazeserver_frames_held_total", "process_open_fds"):
            self.assertIn(name, used, "the names were not read from the files")

    def test_promtool_checks_and_tests_the_rules_and_the_dashboard_queries(self):
        self.promtool("check", "rules", RULES)
        self.promtool("check", "config", CONFIG)
        self.assertIn("SUCCESS", self.promtool("test", "rules", RULE_TESTS))
        # promtool parses PromQL only in rules: each dashboard query becomes a recording rule, with
        # Grafana's variables as a query would have them.
        subst = {"$__rate_interval": "1m", "$__interval": "15s", "$instance": ".*", "$job": "mazeserver"}
        lines = ["groups:", "  - name: dashboard", "    rules:"]
        for i, e in enumerate(dashboard_exprs()):
            for k, v in subst.items():
                e = e.replace(k, v)
            if e.startswith("label_values("):
                continue  # Grafana's own function, not PromQL
            lines += ["      - record: dashboard:q%d" % i, "        expr: %s" % json.dumps(e)]
        with tempfile.NamedTemporaryFile("w", suffix=".yml") as f:
            f.write("\n".join(lines) + "\n")
            f.flush()
            self.promtool("check", "rules", f.name)


if __name__ == "__main__":
    harness.main()
