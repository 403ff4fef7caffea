#!/usr/bin/python3
"""Thread placement on this 2-processor machine: Main, Signal Thread, RTAlerts and the QV2,
TCP and NTP handlers on CPU 0, the PTP Handler on CPU 1; with misc:SetAffinity turned off by
a reload every thread may run on 0-1. The kernel's view (/proc/<pid>/task/*/status) is
compared with the log. The banner's system information comes from below the daemon's root."""
import glob
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

GENERAL = ("Main", "Signal Thread", "RTAlerts")
IO = ("QV2 Handler", "TCP Handler", "NTP Handler")


def placement(pid):
    """Thread name -> Cpus_allowed_list."""
    out = {}
    for status in glob.glob("/proc/%d/task/*/status" % pid):
        try:
            with open(status) as f:
                fields = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
        except OSError:
            continue
        out[fields.get("Name", "")] = fields.get("Cpus_allowed_list", "")
    return out


class Affinity(harness.DaemonTestCase):
    def test_threads_pinned_and_released_by_a_reload(self):
        with open("/proc/self/status") as f:
            allowed = re.search(r"Cpus_allowed_list:\s*(\S+)", f.read()).group(1)
        if os.cpu_count() != 2 or allowed != "0-1":
            self.skipTest("written for a machine with CPUs 0-1")
        d = self.daemon("log:logLevel = Trace\nloop:checkInterval = 600\n")
        d.start()
        d.wait_log(r"CPU 1 dedicated to PTP processing", timeout=10, whole=True)
        log = d.log()
        self.assertRegex(log, r"Trace:   CPU 0 dedicated to general tasks\n[^\n]*Trace:   CPU 1 dedicated to PTP processing\n")
        self.assertNotIn("IO processing", log)
        threads = placement(d.pid)
        expected = dict([(n, "0") for n in GENERAL + IO] + [("PTP Handler", "1")])
        self.assertEqual({n: threads.get(n) for n in expected}, expected, threads)

        d.mark()
        with open(d.path("etc/opt/quorvan/qvsyncd.conf"), "a") as f:
            f.write("misc:SetAffinity = false\n")
        d.signal(harness.signal.SIGHUP)
        d.wait_log(r"CPU 0-1 dedicated to all tasks", timeout=10)
        threads = placement(d.pid)
        self.assertEqual({n: threads.get(n) for n in expected}, {n: "0-1" for n in expected}, threads)


class SystemInformation(harness.DaemonTestCase):
    def test_banner_from_the_root_and_a_detect_virt_stand_in(self):
        d = self.daemon("loop:checkInterval = 600\n")
        standin = d.path("usr/bin/systemd-detect-virt")
        with open(standin, "w") as f:
            f.write("#!/bin/sh\necho vmware\n")
        os.chmod(standin, 0o755)
        d.start()
        log = d.log()
        # No os-release below the root: the kernel's name and release.
        self.assertIn("Operating System:   Linux %s\n" % os.uname().release, log)
        self.assertRegex(log, r"Processor Info:     [^\n]* VMware\n")
        self.assertNotIn("Docker", log)
        self.assertFalse(os.path.exists(d.path("tmp/quorvan/virt.tmp")))


if __name__ == "__main__":
    harness.main()
