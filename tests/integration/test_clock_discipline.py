#!/usr/bin/python3
"""Clock discipline end to end: qvsyncd on the simulated kernel clock (QUORVAN_CLOCK=sim:...),
checking against a chronyd on loopback. The simulated clock reports its true offset and its
remaining frequency error once a second in its status file, so the tests measure the real
error, not what the daemon believes.

make test runs the short checks (about 4 minutes): with the configuration's defaults (checks
every 120 s, ptp:enabled on) a +2 s / +50 ppm clock is stepped, the next check learns the 50 ppm
from what built up in two minutes, and a reload keeps that frequency; fast slew trains every
3 s; test mode leaves the clock alone. QV_LONG_TESTS=1 (make bench) adds the long runs: the
review's four cases at the defaults for 10 minutes each (side by side) and two runs of 140
checks at 5 s.
"""
import os
import re
import shutil
import signal
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

CHECK = r"Next timecheck due in"
SAVED = r"Saved NTP frequency is now ([+-][0-9.]+)"
LONG = os.environ.get("QV_LONG_TESTS", "0") == "1"
TIMESOURCE = "timesource = 127.0.0.1 proto ntp samples 4 delay 100\n"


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
    return values if "offset" in values and "freq" in values else None


class ClockDiscipline(harness.DaemonTestCase):
    def start(self, offset, freq, settings=""):
        """A daemon on a simulated clock `offset` s off and `freq` ppm fast, with chronyd as its
        source; `settings` are the configuration lines beyond the defaults."""
        ns = self.cleanup(harness.Netns())
        self.cleanup(harness.Chronyd(ns, bind="127.0.0.1"))
        folder = tempfile.mkdtemp(prefix="qvsimclock-")
        self.addCleanup(shutil.rmtree, folder, True)
        status = os.path.join(folder, "status")
        conf = "log:logLevel = Debug\n" + settings + TIMESOURCE
        d = self.daemon(conf, netns=ns, clock="sim:offset=%+.3f,freq=%+g,status=%s" % (offset, freq, status))
        d.status_file = status
        self.status = status
        d.start()
        self.require_time_checks(d)
        return d

    def require_time_checks(self, d):
        d.wait_log(CHECK, timeout=40)
        if "Time checks are not available" in d.log():
            self.skipTest("qvsyncd runs no time checks in this build")

    def status_of(self, d):
        return harness.wait_for(lambda: read_status(d.status_file), 5, what="the simulated clock's status file")

    def fresh_status(self, d):
        """The status written after this call (it is rewritten once a second)."""
        first = os.stat(d.status_file).st_mtime_ns
        harness.wait_for(lambda: os.stat(d.status_file).st_mtime_ns != first, 5, what="a new status")
        return self.status_of(d)

    def true_offset(self):
        return harness.wait_for(lambda: read_status(self.status), 5, what="the status file")["offset"]

    def after_checks(self, d, n):
        """True offset (s) once n time checks have finished."""
        d.wait_log(CHECK, timeout=30 + 12 * n, count=n)
        return self.true_offset()

    def saved_frequencies(self, d):
        return [float(x) for x in re.findall(SAVED, d.log())]

    def stopped_state_frequency(self, d):
        self.assertEqual(d.stop(), 0)
        return float(d.state()["clockFrequencyNTP"])

    # --- make test -------------------------------------------------------------------------

    def test_defaults_learn_a_large_frequency_error_and_a_reload_keeps_it(self):
        began = time.monotonic()
        d = self.start(+2.0, +50)
        d.wait_log(r"Local clock stepped -[12]\.\d{9} seconds to match 127\.0\.0\.1, protocol NTP", timeout=30)
        d.wait_log(r"Next timecheck due in 2 minutes", timeout=30)
        # Two minutes at 50 ppm build about 6 ms: the next check learns the rate from that, where
        # fast slew and the one-shot offset used to put the old frequency back every time.
        d.wait_log(SAVED, timeout=150)
        learnt = self.saved_frequencies(d)[0]
        self.assertAlmostEqual(learnt, -50000, delta=2000)
        d.wait_log(r"Fast slew complete", timeout=60)
        d.wait_log(r"Next timecheck due in 2 minutes", timeout=10, count=2)
        time.sleep(15)  # the kernel PLL takes in what the fast slew left
        st = self.fresh_status(d)
        self.assertLess(abs(st["offset"]), 0.001)
        self.assertLess(abs(st["freq"]), 2.0)  # what is left of the oscillator's 50 ppm
        # A reload (ptp:enabled on, no PTP engine running) keeps the learnt frequency.
        d.mark()
        d.signal(signal.SIGHUP)
        d.wait_log(r"Reload parameters signal received", timeout=10)
        d.wait_log(r"Control Panel timecheck", timeout=10)
        d.wait_log(CHECK, timeout=20)
        after = self.fresh_status(d)
        # The check after the reload lets the kernel PLL move the frequency by a fraction of a
        # ppm; discarding the learnt frequency would move it by 50.
        self.assertAlmostEqual(after["freq"], st["freq"], delta=2.0)
        self.assertLess(abs(after["offset"]), 0.001)
        last = self.saved_frequencies(d)[-1]
        self.assertAlmostEqual(last, -50000, delta=2000)
        sys.stderr.write("\n  defaults, +2 s/+50 ppm: learnt %+.0f ppb at the first scheduled check; true offset"
                         " %+.1f us, frequency error %+.3f ppm; after SIGHUP %+.3f ppm (%.0f s)\n"
                         % (learnt, st["offset"] * 1e6, st["freq"], after["freq"], time.monotonic() - began))
        self.assertAlmostEqual(self.stopped_state_frequency(d), last, delta=0.001)

    def test_fast_slew_trains_every_three_seconds(self):
        d = self.start(-0.3, +50, "ptp:enabled = false\nloop:checkInterval = 5\n")
        d.wait_log(r"Local clock partial correction of \+0\.[23]\d{8} seconds to match 127\.0\.0\.1", timeout=30)
        d.wait_log(r"Drift exceeds 1ms; engaging fast slew \(training\)", timeout=5)
        d.wait_log(r"Next timecheck due in 3 seconds", timeout=10)
        d.wait_log(r"Training timecheck", timeout=10)
        d.wait_log(r"Fast slew complete", timeout=90)
        self.assertNotIn("Local clock stepped", d.log())
        done = len(re.findall(CHECK, d.log()))
        self.assertLess(abs(self.true_offset()), 0.001)
        off = self.after_checks(d, done + 5)
        self.assertLess(abs(off), 0.001)
        sys.stderr.write("\n  -0.3 s/+50 ppm: fast slew done after %d checks; true offset 5 checks later %+.1f us\n"
                         % (done, off * 1e6))
        if LONG:
            off20 = self.after_checks(d, 20)
            self.assertLess(abs(off20), 0.001)
            self.assertLess(self.saved_frequencies(d)[-1], -5000)
            self.assertLess(abs(self.after_checks(d, 140)), 0.0001)
            self.assertAlmostEqual(self.saved_frequencies(d)[-1], -50000, delta=5000)

    def test_test_mode_leaves_the_clock_alone(self):
        d = self.start(+0.4, 0, "ptp:enabled = false\nloop:checkInterval = 5\nclock:testModeEnabled = true\n")
        d.wait_log(r"Local clock unchanged; protocol NTP, delta -0\.4\d+: test mode enabled", timeout=30)
        self.assertAlmostEqual(self.after_checks(d, 3), 0.4, delta=1e-6)

    # --- make bench (QV_LONG_TESTS=1) ------------------------------------------------------

    @unittest.skipUnless(LONG, "long run (QV_LONG_TESTS=1, make bench)")
    def test_defaults_ten_minutes_for_the_review_cases(self):
        """Four daemons side by side, each in its own namespace with its own chronyd, at the
        defaults: under 1 ms within 10 minutes (and staying there) and the oscillator error
        learnt to within 2 ppm."""
        cases = [(+2.0, +50), (+0.05, +10), (-0.5, -30), (+0.01, +200)]
        daemons = [self.start(off, freq) for off, freq in cases]
        began = time.monotonic()
        traces = [[] for _ in cases]
        while time.monotonic() - began < 600:
            t = time.monotonic() - began
            for d, trace in zip(daemons, traces):
                st = read_status(d.status_file)
                if st:
                    trace.append((t, st["offset"], st["freq"]))
            time.sleep(1)
        sys.stderr.write("\n  defaults (120 s, ptp:enabled), 10 minutes on the simulated clock against chronyd:\n")
        for (off, freq), d, trace in zip(cases, daemons, traces):
            with self.subTest(offset=off, freq=freq):
                def settled(bound):
                    last_out = max((t for t, o, _ in trace if abs(o) >= bound), default=None)
                    return 0.0 if last_out is None else last_out
                t1ms, t100us = settled(0.001), settled(0.0001)
                tail = [abs(o) for t, o, _ in trace if t >= 300]
                learnt = self.saved_frequencies(d)[-1]
                sys.stderr.write("    %+.2f s/%+d ppm: under 1 ms from %4.0f s, under 100 us from %4.0f s,"
                                 " max after 5 min %6.1f us, learnt %+.3f ppm, left %+.3f ppm\n"
                                 % (off, freq, t1ms, t100us, max(tail) * 1e6, learnt / 1000, trace[-1][2]))
                self.assertLess(t1ms, 480)  # and from then on for at least one check interval
                self.assertAlmostEqual(learnt, -freq * 1000, delta=2000)
                self.assertLess(abs(trace[-1][2]), 2.0)

    @unittest.skipUnless(LONG, "long run (QV_LONG_TESTS=1, make bench)")
    def test_steps_at_startup_then_slews_and_learns_the_frequency(self):
        d = self.start(+2.0, +50, "ptp:enabled = false\nloop:checkInterval = 5\n")
        d.wait_log(r"Local clock stepped -[12]\.\d{9} seconds to match 127\.0\.0\.1, protocol NTP", timeout=30)
        self.assertLess(abs(self.after_checks(d, 1)), 0.001)
        off5 = self.after_checks(d, 5)
        self.assertLess(abs(off5), 0.001)
        off20 = self.after_checks(d, 20)
        self.assertLess(abs(off20), 0.001)
        self.assertNotIn("partial correction", d.log())  # nothing left for fast slew after the step
        learned = self.saved_frequencies(d)
        self.assertGreaterEqual(len(learned), 10)
        # The oscillator runs 50 ppm fast: the learnt correction heads for -50000 ppb.
        self.assertLess(learned[-1], -5000)
        self.assertGreater(learned[-1], -55000)
        off120 = self.after_checks(d, 120)
        self.assertLess(abs(off120), 0.0001)
        off140 = self.after_checks(d, 140)
        self.assertLess(abs(off140), 0.0001)
        self.assertAlmostEqual(self.saved_frequencies(d)[-1], -50000, delta=5000)
        sys.stderr.write("\n  +2 s/+50 ppm at 5 s: true offset after 5 checks %+.1f us, 20 %+.1f us, 120 %+.1f us,"
                         " 140 %+.1f us; learnt %+.1f ppb\n"
                         % (off5 * 1e6, off20 * 1e6, off120 * 1e6, off140 * 1e6, self.saved_frequencies(d)[-1]))
        saved = self.stopped_state_frequency(d)
        self.assertAlmostEqual(saved, self.saved_frequencies(d)[-1], delta=0.001)


if __name__ == "__main__":
    harness.main()
