#!/usr/bin/python3
"""The daemon's life cycle, run for real: command line, pid-file lock, signals, state file."""
import os
import random
import signal
import time

import harness

VERSION = "5.2.b.20260302"
STATE_KEYS = ["clockIdentity", "clockFrequencyPTP", "clockFrequencyNTP", "meanPathDelay", "lastLeapSecond",
              "installDate", "serialNumber", "utcOffset", "currentRevision"]
# No time sources and PTP off: the daemon idles between its checks.
QUIET_CONF = "ptp:enabled = false\nlog:logLevel = Trace\n"


class CommandLine(harness.DaemonTestCase):
    def test_options(self):
        d = self.daemon()
        cases = [  # (argument, exit status, text on stdout, text on stderr)
            ("-version", 0, VERSION + "\n", ""),
            ("--version", 0, VERSION + "\n", ""),
            ("-VERSION", 0, VERSION + "\n", ""),
            ("-verbose", 0, VERSION + "\n", ""),
            ("-revision", 0, "5220260302\n", ""),
            ("version", 22, "", "Unknown command-line argument(s). Use -help to see options.\n"),
            ("hello", 22, "", "Unknown command-line argument(s). Use -help to see options.\n"),
            ("-bogus", 22, "", "Unknown command-line argument(s): '-bogus'\nUse qvsyncd -help to see options\n"),
        ]
        for arg, status, out, err in cases:
            with self.subTest(arg=arg):
                r = d.run_option(arg)
                self.assertEqual(r.returncode, status)
                self.assertEqual(r.stdout, out)
                self.assertEqual(r.stderr, err)
        for arg in ("-hello", "help", "-h", "--HELP"):
            with self.subTest(arg=arg):
                r = d.run_option(arg)
                self.assertEqual(r.returncode, 0)
                self.assertTrue(r.stdout.startswith("Veltrane qvsyncd " + VERSION), r.stdout[:80])
                self.assertIn("Command Line options:", r.stdout)
                self.assertIn("/etc/opt/quorvan/qvsyncd.keys", r.stdout)
        r = d.run_option("a", "b")
        self.assertEqual(r.returncode, 22)

    def test_not_root_exits_1(self):
        d = self.daemon()
        os.chmod(d.root, 0o755)
        r = d.run_option(user=65534)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "Sorry, you must be root or use sudo to run this program.\n")


class LifeCycle(harness.DaemonTestCase):
    def test_second_instance_exits_13_and_leaves_pid_file(self):
        d = self.daemon(QUIET_CONF).start()
        before = d.read(d.pid_path)
        self.assertEqual(before, "%d\n" % d.pid)
        r = d.run_option()
        self.assertEqual(r.returncode, 13)
        self.assertIn("Another instance of qvsyncd is already running.", r.stderr)
        self.assertEqual(d.read(d.pid_path), before)
        self.assertTrue(d.alive())

    def test_signals(self):
        d = self.daemon(QUIET_CONF).start()
        d.wait_log("Next timecheck due in", timeout=10)
        # Reload while idle.
        d.mark()
        d.signal(signal.SIGHUP)
        d.wait_log("Reload parameters signal received")
        d.wait_log("Control Panel timecheck", timeout=5)
        # Flush rewrites the state file.
        d.wait_log("Next timecheck due in", timeout=10)
        os.utime(d.state_path, (0, 0))
        d.mark()
        d.signal(signal.SIGUSR2)
        d.wait_log("Flush signal received")
        harness.wait_for(lambda: os.stat(d.state_path).st_mtime > 0, 5, what="state file rewrite")
        # Shutdown.
        d.mark()
        d.signal(signal.SIGTERM)
        self.assertEqual(d.proc.wait(timeout=20), 0)
        log = d.log()
        self.assertIn("Service shutting down", log)
        self.assertIn("Service stopped", log)
        self.assertFalse(os.path.exists(d.pid_path))

    def test_startup_log_and_banner(self):
        d = self.daemon(QUIET_CONF).start()
        d.wait_log("Next timecheck due in", timeout=10)
        startup = d.read(d.startup_log_path)
        for line in ("Veltrane qvsyncd " + VERSION + " starting on", "Operating System:", "Processor Count:",
                     "Serial Number:", "PTP PortIdentity:", "Listening on:       All Adapters", "Last reboot:"):
            self.assertIn(line, startup)
        self.assertRegex(startup, r"Info:    Running on the simulated clock")
        # Log line format: "Mon Dec 07 2026 04:02:23 Info:   message".
        self.assertRegex(d.log(), r"(?m)^(Sun|Mon|Tue|Wed|Thu|Fri|Sat) \w{3} \d{2} \d{4} \d{2}:\d{2}:\d{2} Info:    ")

    def test_state_survives_restart(self):
        d = self.daemon(QUIET_CONF).start()
        d.stop()
        first = d.state()
        for key in STATE_KEYS:
            self.assertIn(key, first)
        self.assertNotEqual(int(first["serialNumber"], 16), 0)
        self.assertEqual(first["currentRevision"], "5220260302")
        d.start()
        d.stop()
        second = d.state()
        self.assertEqual(first["serialNumber"], second["serialNumber"])
        self.assertEqual(first["clockIdentity"], second["clockIdentity"])
        self.assertEqual(first["installDate"], second["installDate"])

    def test_kill_during_state_save_leaves_complete_file(self):
        d = self.daemon(QUIET_CONF)
        rnd = random.Random(7)
        for round_ in range(8):
            d.start()
            d.wait_log("Next timecheck due in", timeout=10)
            deadline = time.monotonic() + rnd.uniform(0.05, 0.4)
            while time.monotonic() < deadline:
                d.signal(signal.SIGUSR2)
                time.sleep(0.001)
            d.proc.kill()
            d.proc.wait()
            text = d.read(d.state_path)
            with self.subTest(round=round_):
                self.assertTrue(text.endswith("\n\n"), repr(text[-40:]))
                names = [line.split("=")[0] for line in text.splitlines() if "=" in line]
                self.assertEqual(names, STATE_KEYS + (["lastLogRollDate"] if "lastLogRollDate" in names else []))


class BadFiles(harness.DaemonTestCase):
    def test_malformed_configuration_and_state(self):
        garbage = bytes(random.Random(1).getrandbits(8) for _ in range(5000))
        conf = (b"loop:checkInterval = 99999999999999999999\n" + garbage + b"\n" + b"x" * 10000 + b"\n"
                b"no equals sign here\nnetwork:multicastTTL = 0\nptp:enabled = false\n=\n")
        d = self.daemon()
        with open(d.path("etc/opt/quorvan/qvsyncd.conf"), "wb") as f:
            f.write(conf)
        with open(d.state_path, "wb") as f:
            f.write(garbage + b"\nserialNumber=0x12345678\nutcOffset=500\n" + b"y" * 10000)
        d.start()
        d.wait_log("Next timecheck due in", timeout=10)
        self.assertTrue(d.alive())
        d.stop()
        st = d.state()
        self.assertEqual(st["serialNumber"], "0x12345678")
        self.assertEqual(st["utcOffset"], "300")


if __name__ == "__main__":
    harness.main()
