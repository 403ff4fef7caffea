"""The one-argument jobs of qvsyncd with the real programs: -resetSerial and the reload it asks
for, stale pid files that must not lead to a signal, the help page, and the problem report
(members, line ends, byte-identical drift history, no leftovers whatever zip does)."""
import fcntl
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import zipfile

import harness


def stand_in(d, name, body):
    path = d.path("usr/bin/" + name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, 0o755)
    return path


class Maintenance(harness.DaemonTestCase):
    def run_in(self, d, args, cwd=None, timeout=60):
        return subprocess.run(d.command(args), env=d.env(), cwd=cwd, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=timeout)

    def tmp_entries(self, d):
        p = d.path("tmp/quorvan")
        return sorted(os.listdir(p)) if os.path.isdir(p) else []

    def test_help_page_states_the_facts(self):
        d = self.daemon()
        pages = [d.run_option(a).stdout for a in ("help", "-help", "-h")]
        self.assertEqual(pages[0], pages[1])
        self.assertEqual(pages[0], pages[2])
        page = pages[0]
        self.assertTrue(page.startswith("Veltrane qvsyncd 5.2.b.20260302\n"), page[:80])
        self.assertIn("Command Line options:", page)
        for option in ("help, -help or -h", "-prepClone", "-resetSerial", "-resetClockId", "-resetTimings",
                       "-problemReport", "-version", "-revision", "--add-missing", "--strip-comments",
                       "--restore-comments"):
            self.assertRegex(page, r"\n  %s\n      \S.*\n      \S" % re.escape(option), option)
        for fact in ("ClientSettings.zip", "major.minor.b.yyyymmdd", "5220201231", "ptp:portNumber",
                     "built-in key", "/etc/opt/quorvan/qvsyncd.conf", "/etc/opt/quorvan/qvsyncd.keys",
                     "systemctl reload qvsyncd.service"):
            self.assertIn(fact, page)

    def test_reset_serial_reloads_the_daemon(self):
        d = self.daemon()
        d.start()
        old = "%08X" % int(d.state()["serialNumber"], 0)
        old = old[:4] + "-" + old[4:]
        for round_ in range(1, 4):
            r = d.run_option("-resetSerial")
            self.assertEqual(r.returncode, 0, r.stderr)
            m = re.fullmatch(r"Serial number changed successfully\.\n  Old: (\S+)\n  New: (\S+)\n", r.stdout)
            self.assertIsNotNone(m, r.stdout)
            self.assertEqual(m.group(1), old)
            self.assertNotIn(m.group(2), (old, "0000-0000"))
            self.assertEqual("%08X" % int(d.state()["serialNumber"], 0), m.group(2).replace("-", ""))
            d.wait_log(r"Reload parameters signal received", count=round_)
            old = m.group(2)
        # The daemon took the new serial on its reload.
        self.assertTrue(d.alive())

    def test_reset_timings_zeroes_the_learnt_frequencies(self):
        d = self.daemon()
        d.start()
        self.assertEqual(d.stop(), 0)
        text = d.read(d.state_path)
        text = re.sub(r"(?m)^clockFrequencyPTP=.*$", "clockFrequencyPTP=12.5000", text)
        text = re.sub(r"(?m)^clockFrequencyNTP=.*$", "clockFrequencyNTP=-31.2500", text)
        with open(d.state_path, "w") as f:
            f.write(text)
        self.assertEqual((d.state()["clockFrequencyPTP"], d.state()["clockFrequencyNTP"]), ("12.5000", "-31.2500"))
        identity = d.state()["clockIdentity"]
        r = d.run_option("-resetTimings")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "Timings reset\n", ""))
        st = d.state()
        self.assertEqual((float(st["clockFrequencyPTP"]), float(st["clockFrequencyNTP"])), (0.0, 0.0))
        # Nothing else in the file is lost.
        self.assertEqual(st["clockIdentity"], identity)
        # The option is matched by its prefix, in any case.
        with open(d.state_path, "w") as f:
            f.write(text)
        r = d.run_option("-RESETT")
        self.assertEqual((r.returncode, r.stdout), (0, "Timings reset\n"))
        self.assertEqual(float(d.state()["clockFrequencyNTP"]), 0.0)

    def test_stale_pid_files_signal_nobody(self):
        d = self.daemon()
        with open(d.state_path, "w") as f:
            f.write("serialNumber=0x12345678\n")
        systemctl_log = d.path("systemctl.calls")
        stand_in(d, "systemctl", 'echo "$@" >>%s' % systemctl_log)
        bystander = subprocess.Popen(["sleep", "60"])
        self.addCleanup(bystander.wait)
        self.addCleanup(bystander.kill)
        dead = subprocess.Popen(["true"])
        dead.wait()
        os.makedirs(os.path.dirname(d.pid_path), exist_ok=True)
        cases = [("dead pid", str(dead.pid), False), ("pid 1", "1", False),
                 ("unlocked file", str(bystander.pid), False),
                 ("locked, naming another live process", str(bystander.pid), True)]
        for name, text, lock in cases:
            with open(d.pid_path, "w") as f:
                f.write(text + "\n")
                f.flush()
                if lock:
                    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                r = d.run_option("-resetSerial")
            self.assertEqual(r.returncode, 0, (name, r.stderr))
            self.assertIn("Serial number changed successfully.", r.stdout, name)
            self.assertIsNone(bystander.poll(), name)
            self.assertFalse(os.path.exists(systemctl_log), name)

    def check_report(self, d, path, with_masters):
        with zipfile.ZipFile(path) as z:
            names = set(z.namelist())
            expected = {"!info.txt", "qvsyncd.conf", "qvsyncd.keys", "qvsyncd.dat", "qvsyncd.log",
                        "drift.qv"}
            self.assertTrue(expected <= names, names)
            self.assertEqual("ptpmasters.txt" in names, with_masters, names)
            for n in names - {"drift.qv", "drift.qvex", "driftptp.qv"}:
                data = z.read(n)
                self.assertTrue(data.endswith(b"\r\n"), n)
                self.assertEqual(data.count(b"\n"), data.count(b"\r\n"), n)
            info = z.read("!info.txt").decode(errors="replace")
            self.assertTrue(info.startswith("Flavor:         Veltrane\r\nVersion:        5.2.b.20260302\r\n"), info[:200])
            self.assertIn("CPU count:      %d\r\n" % os.cpu_count(), info)
            self.assertIn("Stats on localhost", info)  # qvprobe -stats went in
            with open(d.path("var/log/quorvan/drift.qv"), "rb") as f:
                self.assertEqual(z.read("drift.qv"), f.read())
            return z.read("qvsyncd.keys")

    def test_problem_report_with_a_running_daemon(self):
        d = self.daemon("loop:checkInterval = 600\n")
        with open(d.path("etc/opt/quorvan/qvsyncd.keys"), "w") as f:
            f.write("7 SHA1 0123456789abcdef0123456789abcdef01234567 # test key\n")
        d.start()
        # Drift history as some earlier checks left it, every byte value present.
        with open(d.path("var/log/quorvan/drift.qv"), "wb") as f:
            f.write(bytes(range(256)) * 4 + b"\n\r\n")
        before = self.tmp_entries(d)
        masters = subprocess.run(d.netns.exec_prefix() + [d.path("opt/quorvan/bin/qvprobe"), "-ptpMasters"],
                                 env=d.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        out = tempfile.mkdtemp(prefix="qvreport-")
        self.addCleanup(shutil.rmtree, out, True)
        with open(os.path.join(out, "ClientSettings.zip"), "wb") as f:
            f.write(b"an old report that must not survive")
        d.mark()
        r = self.run_in(d, ["-problemReport"], cwd=out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "Please email ClientSettings.zip to your Veltrane support contact\n\n")
        d.wait_log(r"Flush signal received")
        listing = harness.run(["unzip", "-l", os.path.join(out, "ClientSettings.zip")]).stdout
        self.assertIn("!info.txt", listing)
        keys = self.check_report(d, os.path.join(out, "ClientSettings.zip"), masters.returncode == 0)
        self.assertIn(b"SHA1", keys)
        self.assertEqual(os.stat(os.path.join(out, "ClientSettings.zip")).st_mode & 0o077, 0)
        self.assertEqual(sorted(os.listdir(out)), ["ClientSettings.zip"])
        self.assertEqual(self.tmp_entries(d), before)

    def test_problem_report_when_zip_fails(self):
        d = self.daemon()
        # qvprobe's place taken by a script: its -ptpMasters answer decides ptpmasters.txt.
        probe = d.path("opt/quorvan/bin/qvprobe")
        with open(probe, "w") as f:
            f.write('#!/bin/sh\ncase "$1" in\n -stats) echo "Stats on localhost";;\n'
                    ' -ptpMasters) echo "Master a"; echo "Master b"; exit $(cat %s);;\nesac\n'
                    % d.path("masters.rc"))
        os.chmod(probe, 0o755)
        with open(d.path("masters.rc"), "w") as f:
            f.write("0\n")
        out = tempfile.mkdtemp(prefix="qvreport-")
        self.addCleanup(shutil.rmtree, out, True)
        before = self.tmp_entries(d)
        for body, code in (("exit 12", 12), ("kill -9 $$", 2)):
            stand_in(d, "zip", body)
            r = self.run_in(d, ["-problemReport"], cwd=out)
            self.assertEqual(r.returncode, code, r.stderr)
            self.assertTrue(r.stderr.startswith("Could not zip configuration settings. Error %d; " % code), r.stderr)
            self.assertEqual(os.listdir(out), [])
            self.assertEqual(self.tmp_entries(d), before)
        # The stand-in gone, the real zip builds the report.
        os.unlink(d.path("usr/bin/zip"))
        report = os.path.join(out, "ClientSettings.zip")
        for rc, listed in (("0", True), ("1", False)):
            with open(d.path("masters.rc"), "w") as f:
                f.write(rc + "\n")
            r = self.run_in(d, ["-problemReport"], cwd=out)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(os.listdir(out), ["ClientSettings.zip"])
            with zipfile.ZipFile(report) as z:
                self.assertEqual("ptpmasters.txt" in z.namelist(), listed, z.namelist())
                if listed:
                    self.assertEqual(z.read("ptpmasters.txt"), b"Master a\r\nMaster b\r\n")
                self.assertNotIn("qvsyncd.keys", z.namelist())  # no keys file in this root
            self.assertEqual(self.tmp_entries(d), before)


if __name__ == "__main__":
    harness.main()
