#!/usr/bin/python3
"""The daemon's NTP client against chronyd: qvsyncd (simulated clock, offset 0) samples a
chronyd on the loopback of a private namespace with `samples 8`. The log must show every
sample, the Trace sample table and a summary whose aggregate delta is within 1 ms of zero
(both clocks are the machine's), and tshark must find nothing malformed in the requests.
"""
import os
import re
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

CONF = ("ptp:enabled = false\nlog:logLevel = Trace\nloop:checkInterval = 10\nloop:errorInterval = 15\n"
        "timesource = 127.0.0.1 proto ntp samples 8 delay 50\n")
SAMPLE = r"Time sample from 127\.0\.0\.1 \(127\.0\.0\.1\) using NTPv\d \(Auth N/A\); delta [+-]\d\.\d{9} seconds"
SUMMARY = r"(\d+) samples? \((\d+) of (\d+)\); delta ([+-]\d+\.\d+) seconds, latency (\d+\.\d+), protocol NTP"


class NtpClientAgainstChrony(harness.DaemonTestCase):
    def setUp(self):
        super().setUp()
        if not os.path.exists(os.path.join(harness.PEERS_ROOT, "usr/sbin/chronyd")):
            self.skipTest("chronyd is not unpacked under build/peers")
        if shutil.which("tshark") is None:
            self.skipTest("tshark is not installed")

    def test_samples_chronyd_and_summarises(self):
        ns = self.cleanup(harness.Netns())
        self.cleanup(harness.Chronyd(ns, bind="127.0.0.1"))
        capture = self.cleanup(harness.Capture(ns, "lo", "udp port 123"))
        d = self.daemon(CONF, netns=ns)
        d.start()
        d.wait_log(r"Next timecheck due in", timeout=60)
        if "Time checks are not available" in d.log():
            self.skipTest("qvsyncd runs no time checks in this build")

        # chronyd may answer its very first request with "clock not set" (stratum 0, INIT);
        # wait for a check in which all eight samples arrived.
        def full_check():
            for m in re.finditer(SUMMARY, d.log()):
                if int(m.group(1)) == 8:
                    return m
            return None

        m = harness.wait_for(full_check, 60, what="a check with eight samples")
        total, used = int(m.group(3)), int(m.group(2))
        self.assertEqual(total, 8)
        self.assertGreaterEqual(used, 1)
        self.assertLess(abs(float(m.group(4))), 0.001, m.group(0))
        log = d.log()

        samples = re.findall(SAMPLE, log)
        self.assertGreaterEqual(len(samples), 8)
        self.assertRegex(log, r"stratum 8, ref \S+")

        # The sample table at Trace: statistics line, header and one row per sample.
        self.assertRegex(log, r"8 samples: time stddev=\d+\.\d\d, stderr=\d+\.\d\d, bounds=\+-\d+\.\d\d; "
                              r"mean=[+-]\d\.\d{7}; latency stddev=\d+\.\d\d, mean=\d+\.\d\d")
        self.assertIn("|    Server name or IP address     |  Server's Time Offset    |", log)
        rows = re.findall(r"\| [* ] 127\.0\.0\.1 +\|[ -]+\d+\.\d\d +[+-]\d\.\d{9} \|", log)
        self.assertGreaterEqual(len(rows), 8)
        used_rows = re.findall(r"\| \* 127\.0\.0\.1 ", log)
        self.assertGreaterEqual(len(used_rows), used)

        self.assertEqual(d.stop(), 0)
        capture.stop()
        requests = capture.fields("ntp.flags.mode == 3", "ntp.flags.vn", "frame.len")
        self.assertGreaterEqual(len(requests), 8, requests)
        self.assertEqual({vn for vn, _ in requests}, {"3"})
        replies = capture.fields("ntp.flags.mode == 4", "ntp.stratum")
        self.assertGreaterEqual(len(replies), 8)
        bad = capture.problems()
        self.assertEqual(bad, "", bad)


if __name__ == "__main__":
    unittest.main()
