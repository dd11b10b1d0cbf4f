"""The systemd unit (deploy/mazeserver@.service) with the real binary: whatever status an instance
ends with on its own, the unit brings it back; its reload hands every worker to a new process
while the main process stays, as the notify protocol has it."""

import errno
import os
import platform
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
import harness  # noqa: E402

UNIT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "deploy", "mazeserver@.service")


def service(path):
    """The unit's [Service] settings: each key's values, in order."""
    settings, section = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                section = line
            elif section == "[Service]" and "=" in line and not line.startswith("#"):
                key, value = line.split("=", 1)
                settings.setdefault(key.strip(), []).append(value.strip())
    return settings


def statuses(settings, key):
    return {int(word) for value in settings.get(key, []) for word in value.split() if word.isdigit()}


def restarted(settings, status):
    """Whether systemd restarts a service whose process ended on its own with `status`, as
    systemd.service(5) has it (a stop that systemd was asked for is never restarted)."""
    if status in statuses(settings, "RestartPreventExitStatus"):
        return False
    if status in statuses(settings, "RestartForceExitStatus"):
        return True
    restart = settings.get("Restart", ["no"])[-1]
    clean = status == 0 or status in statuses(settings, "SuccessExitStatus")
    return restart == "always" or (restart == "on-success" and clean) or (restart == "on-failure" and not clean)


class Unit(harness.ServerCase):
    autostart = False

    def test_an_instance_whose_listener_fails_for_good_is_restarted(self):
        if platform.machine() != "x86_64":
            self.skipTest("the seccomp filter here knows x86-64's call numbers only")
        # accept() and accept4() fail with EPERM, as a firewall's refusal makes them: nothing the
        # server can wait out, so it ends, on purpose with status 0.
        srv = self.launch(ready=False, preexec=lambda: harness.refuse_calls([43, 288], errno.EPERM))
        end = harness.deadline(5)
        while srv.alive() and harness.left(end) > 0:
            try:
                socket.create_connection((harness.V4, harness.PORT), timeout=0.5).close()
            except OSError:
                time.sleep(0.02)
        status = srv.wait_exit(5)
        srv.wait_log("Got an error 1 (Operation not permitted) on the listener. Shutting down.\n")
        self.assertTrue(restarted(service(UNIT), status), "the unit leaves an instance that ended with %d down" % status)

    def test_the_units_reload_hands_every_session_over_as_the_notify_protocol_has_it(self):
        # What systemd would do with the unit's own lines: make the runtime directory, start
        # ExecStart with NOTIFY_SOCKET, wait for READY=1, run ExecReload with $MAINPID.
        settings = service(UNIT)
        self.assertEqual((settings["Type"], settings["NotifyAccess"]), (["notify"], ["all"]))
        harness.subreaper()
        d = tempfile.mkdtemp(prefix="mazeunit-")
        self.addCleanup(shutil.rmtree, d, True)
        port = str(harness.PORT)
        runtime = os.path.join(d, settings["RuntimeDirectory"][-1].replace("%i", port))
        os.mkdir(runtime, int(settings["RuntimeDirectoryMode"][-1], 8))
        start = settings["ExecStart"][-1].replace("%i", port).replace("%t", d).split()
        self.assertEqual(start[0], "/usr/local/bin/mazeserver")
        notify = harness.Notify(os.path.join(d, "notify"))
        self.addCleanup(notify.close)
        os.environ["NOTIFY_SOCKET"] = notify.name
        self.addCleanup(os.environ.pop, "NOTIFY_SOCKET")
        srv = self.srv = self.launch(args=start[1:])
        self.assertEqual(notify.next(), b"READY=1")
        sock = srv.wait_log(re.compile(rb"Listening for a handover on (\S+)")).group(1).decode()
        self.assertEqual(os.path.dirname(sock), runtime)
        self.assertEqual(stat.S_IMODE(os.stat(sock).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(runtime).st_mode), 0o700)
        # From an address that is not the proxy's, so no PROXY header is asked for.
        ws = self.upgrade(self.join(3, src="127.0.0.2"), sock=self.connect(src="127.0.0.2"))

        reload = settings["ExecReload"][-1].replace("$MAINPID", str(srv.proc.pid)).split()
        mark = srv.mark()
        subprocess.run(reload, check=True, timeout=10)
        if "--workers" not in start:
            new = int(re.fullmatch(rb"MAINPID=(\d+)\nREADY=1", notify.next()).group(1))
            self.assertEqual(srv.wait_exit(), 0)
            self.srv = None
            self.addCleanup(harness.gone, new)
            self.addCleanup(os.kill, new, signal.SIGTERM)
            srv.wait_log(b"Handed over to process %d" % new)
        else:
            # Every worker replaced, and the main process the one systemd knows: it names no other.
            done = srv.wait_log(re.compile(rb"Reload: (\d+) of (\d+) workers handed over\n"), mark, timeout=15)
            self.assertEqual(done.group(1), done.group(2))
            self.assertTrue(srv.alive())
            with self.assertRaises(socket.timeout):
                notify.next(timeout=0.5)
        ws.command("r")
        ws.wait_roomdata(lambda rd: rd.vx == 300)

    def test_the_unit_is_one_systemd_reads_whole(self):
        if not shutil.which("systemd-analyze"):
            self.skipTest("no systemd-analyze here")
        # A setting systemd cannot parse is ignored with a warning, and the unit runs without it.
        with tempfile.TemporaryDirectory() as d:
            with open(UNIT) as f:
                text = f.read().replace("/usr/local/bin/mazeserver", harness.BINARY)
            with open(os.path.join(d, "mazeserver@.service"), "w") as f:
                f.write(text)
            r = subprocess.run(["systemd-analyze", "verify", "--man=no", "mazeserver@50201.service"], cwd=d,
                               capture_output=True, timeout=60)
        self.assertEqual((r.returncode, r.stderr.decode()), (0, ""))


if __name__ == "__main__":
    harness.main()
