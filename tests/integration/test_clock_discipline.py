#!/usr/bin/python3
"""Clock discipline end to end: qvsyncd on the simulated kernel clock (QUORVAN_CLOCK=sim:...),
checking against a chronyd on loopback every 5 seconds. It steps a large start-up error, then
slews (fast slew with training checks every 3 s, or the kernel PLL) and learns the oscillator
error as clockFrequencyNTP. The simulated clock reports its true offset once a second in its
status file, so the test measures the real error, not what the daemon believes.

The kernel PLL (time constant 2) needs about 100 checks at 5 s to pull in a 50 ppm error to
within 100 us, so each run goes on to 140 checks (about 12 minutes each); QV_LONG_TESTS=0
stops them after 20 checks for a quick run.
"""
import os
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

CHECK = r"Next timecheck due in"
LONG = os.environ.get("QV_LONG_TESTS", "1") == "1"


def read_status(path):
    values = {}
    try:
        with open(path) as f:
            for line in f:
                if "=" in line:
                    k, v = line.strip().split("=", 1)
                    values[k] = float(v)
    except (OSError, ValueError):
        return None
    return values if "offset" in values else None


class ClockDiscipline(harness.DaemonTestCase):
    def start(self, offset, freq, interval=5):
        ns = self.cleanup(harness.Netns())
        self.cleanup(harness.Chronyd(ns, bind="127.0.0.1"))
        folder = tempfile.mkdtemp(prefix="qvsimclock-")
        self.addCleanup(shutil.rmtree, folder, True)
        self.status = os.path.join(folder, "status")
        conf = ("ptp:enabled = false\nlog:logLevel = Debug\nloop:checkInterval = %d\n"
                "timesource = 127.0.0.1 proto ntp samples 4 delay 100\n" % interval)
        d = self.daemon(conf, netns=ns, clock="sim:offset=%+.3f,freq=%+g,status=%s" % (offset, freq, self.status))
        d.start()
        self.require_time_checks(d)
        return d

    def require_time_checks(self, d):
        d.wait_log(CHECK, timeout=40)
        if "Time checks are not available" in d.log():
            self.skipTest("qvsyncd runs no time checks in this build")

    def true_offset(self):
        st = harness.wait_for(lambda: read_status(self.status), 5, what="the simulated clock's status file")
        return st["offset"]

    def after_checks(self, d, n):
        """True offset (s) once n time checks have finished."""
        d.wait_log(CHECK, timeout=30 + 12 * n, count=n)
        return self.true_offset()

    def saved_frequencies(self, d):
        return [float(x) for x in re.findall(r"Saved NTP frequency is now ([+-][0-9.]+)", d.log())]

    def stopped_state_frequency(self, d):
        self.assertEqual(d.stop(), 0)
        return float(d.state()["clockFrequencyNTP"])

    def test_steps_at_startup_then_slews_and_learns_the_frequency(self):
        d = self.start(+2.0, +50)
        d.wait_log(r"Local clock stepped -[12]\.\d{9} seconds to match 127\.0\.0\.1, protocol NTP", timeout=30)
        self.assertLess(abs(self.after_checks(d, 1)), 0.001)
        off5 = self.after_checks(d, 5)
        self.assertLess(abs(off5), 0.001)
        off20 = self.after_checks(d, 20)
        self.assertLess(abs(off20), 0.001)
        sys.stderr.write("\n  +2 s/+50 ppm: true offset after 5 checks %+.1f us, after 20 %+.1f us; learnt %+.1f ppb\n"
                         % (off5 * 1e6, off20 * 1e6, self.saved_frequencies(d)[-1]))
        self.assertNotIn("partial correction", d.log())  # nothing left for fast slew after the step
        learned = self.saved_frequencies(d)
        self.assertGreaterEqual(len(learned), 10)
        # The oscillator runs 50 ppm fast: the learnt correction heads for -50000 ppb.
        self.assertLess(learned[-1], -5000)
        self.assertGreater(learned[-1], -55000)
        if LONG:
            off120 = self.after_checks(d, 120)
            self.assertLess(abs(off120), 0.0001)
            off140 = self.after_checks(d, 140)
            self.assertLess(abs(off140), 0.0001)
            self.assertAlmostEqual(self.saved_frequencies(d)[-1], -50000, delta=5000)
            sys.stderr.write("  after 120 checks %+.1f us, after 140 %+.1f us; learnt %+.1f ppb\n"
                             % (off120 * 1e6, off140 * 1e6, self.saved_frequencies(d)[-1]))
        saved = self.stopped_state_frequency(d)
        self.assertAlmostEqual(saved, self.saved_frequencies(d)[-1], delta=0.001)

    def test_fast_slew_trains_every_three_seconds(self):
        d = self.start(-0.3, +50)
        d.wait_log(r"Local clock partial correction of \+0\.[23]\d{8} seconds to match 127\.0\.0\.1", timeout=30)
        d.wait_log(r"Drift exceeds 1ms; engaging fast slew \(training\)", timeout=5)
        d.wait_log(r"Next timecheck due in 3 seconds", timeout=10)
        d.wait_log(r"Training timecheck", timeout=10)
        d.wait_log(r"Fast slew complete", timeout=90)
        self.assertNotIn("Local clock stepped", d.log())
        done = len(re.findall(CHECK, d.log()))
        self.assertLess(abs(self.true_offset()), 0.001)
        off20 = self.after_checks(d, 20)
        self.assertLess(abs(off20), 0.001)
        sys.stderr.write("\n  -0.3 s/+50 ppm: fast slew done after %d checks; true offset after 20 checks %+.1f us\n"
                         % (done, off20 * 1e6))
        self.assertLess(self.saved_frequencies(d)[-1], -5000)
        if LONG:
            self.assertLess(abs(self.after_checks(d, 140)), 0.0001)
            self.assertAlmostEqual(self.saved_frequencies(d)[-1], -50000, delta=5000)

    def test_test_mode_leaves_the_clock_alone(self):
        ns = self.cleanup(harness.Netns())
        self.cleanup(harness.Chronyd(ns, bind="127.0.0.1"))
        folder = tempfile.mkdtemp(prefix="qvsimclock-")
        self.addCleanup(shutil.rmtree, folder, True)
        self.status = os.path.join(folder, "status")
        conf = ("ptp:enabled = false\nloop:checkInterval = 5\nclock:testModeEnabled = true\n"
                "timesource = 127.0.0.1 proto ntp samples 4 delay 100\n")
        d = self.daemon(conf, netns=ns, clock="sim:offset=+0.400,freq=+0,status=%s" % self.status)
        d.start()
        self.require_time_checks(d)
        d.wait_log(r"Local clock unchanged; protocol NTP, delta -0\.4\d+: test mode enabled", timeout=30)
        self.assertAlmostEqual(self.after_checks(d, 3), 0.4, delta=1e-6)


if __name__ == "__main__":
    harness.main()
