"""The systemd unit (deploy/mazeserver@.service) with the real binary: whatever status an instance
ends with on its own, the unit brings it back."""

import errno
import os
import platform
import shutil
import socket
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
