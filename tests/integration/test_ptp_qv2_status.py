#!/usr/bin/python3
"""The PTP engine's status through QV2: our daemon on the simulated clock, slaved to a linuxptp
3.1.1 grandmaster over a bare veth pair, answers `qvprobe -ptpStats` and `-ptpMasters` with the
port state, its parent and the master's Announce data; `-resetStats` empties drift.qv and the
PTP counters; `-resetTimings` zeroes both saved frequencies in the state file."""
import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import ptp_peers  # noqa: E402
from test_qv2_probe import probe  # noqa: E402

CONF = "".join("%s = %s\n" % kv for kv in {
    "log:logLevel": "Trace", "ptp:enabled": "true", "ptp:profile": "E2E", "ptp:delayTransport": "Multicast",
    "ptp:dynamicDomain": "false", "ptp:domainNumber": "0", "loop:checkInterval": "60"}.items())
SLAVE = r"PTP is now a mcast slave of "


def ptp4l_identity(text):
    """ptp4l's "7ee865.fffe.873931" -> our "7ee865-fffe-873931"."""
    return text.replace(".", "-")


class PtpStatusOverQV2(harness.DaemonTestCase):
    def setUp(self):
        super().setUp()
        if not ptp_peers.have_linuxptp():
            self.skipTest("linuxptp is not installed")
        self.check_machine_clock_unchanged()

    def test_status_masters_and_resets(self):
        link = self.cleanup(ptp_peers.PtpLink())
        gm = self.cleanup(ptp_peers.Ptp4l(link.m, link.if_m, link.folder, ptp_peers.gm_config("E2E")))
        sim = tempfile.mkdtemp(prefix="qvsim-")
        self.addCleanup(harness.run, ["rm", "-rf", sim], check=False)
        d = self.daemon(CONF, netns=link.s, clock="sim:offset=+0.5,freq=+20,status=%s/status" % sim)
        # Saved frequencies and two drift records from an earlier run.
        with open(d.state_path, "w") as f:
            f.write("clockFrequencyPTP=25.5000\nclockFrequencyNTP=-12.2500\n")
        with open(d.path("var/log/quorvan/drift.qv"), "wb") as f:
            f.write(bytes(40))
        d.start()
        gm.wait_master(timeout=30)
        d.wait_log(SLAVE, timeout=30, whole=True)
        gm_id = ptp4l_identity(ptp_peers.pmc_field(gm.pmc("GET DEFAULT_DATA_SET"), "clockIdentity"))
        master = r"%s\.1 \(%s\)" % (re.escape(gm_id), re.escape(link.addr_m))

        def slave_stats():
            r = probe(d, "-ptpStats")
            return r if r.returncode == 0 and re.search(r"Sync\s+\d+\s+[1-9]", r.stdout) else None
        r = harness.wait_for(slave_stats, 15, interval=1, what="ptpStats with Sync traffic")
        out = r.stdout
        self.assertIn("Enabled:            Yes\nRunning:            Yes\n", out)
        self.assertRegex(out, r"Current State:      Slave (Syntonizing|Step Required|locked|Stable)\n")
        self.assertRegex(out, r"Port Identity:      [0-9a-f]{6}-[0-9a-f]{4}-[0-9a-f]{6}\.1\n")
        self.assertIn("Default Domain:     0\nDynamic Domain:     Disabled\nCurrent Domain:     0\n", out)
        self.assertRegex(out, r"Current Master:     %s\n" % master)
        self.assertIn("PTP Profile:        E2E\n", out)
        self.assertIn("Announce Timeout:   6s\n", out)
        # A path delay on a veth: normally tens of µs; a loaded machine stamps late, so below 1 ms.
        self.assertRegex(out, r"Current Delay:       0\.000\d{6} seconds")
        self.assertRegex(out, r"Announce\s+\d+\s+[1-9]\d*\s+\d+\s")
        self.assertRegex(out, r"DelayReq\s+\d+\s+\d+\s+(\d+|-)\s+[1-9]\d*\s+[1-9]")  # our requests

        r = probe(d, "-ptpMasters")
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout
        self.assertIn("Current State:      Slave", out)  # the status report comes first
        self.assertNotIn("BytesIn", out)                 # without the traffic table
        self.assertRegex(out, r"\nPTP Masters seen by localhost:\n1 of 1: %s\n  Master Status:    Current Master\n"
                         % master)
        for line in ("  PTP version:      2.0\n", "  Domain:           0\n",
                     "  Clock class:      0xf8 (Default)\n", "  Clock source:     0xa0 (Int oscillator)\n",
                     "  OfsScaledLogVar:  0xffff\n", "  Priority:         10/128\n", "  Steps removed:    0\n",
                     "  Announce freq:    2^1 (1 pkt/2 secs)\n",
                     "  Sync type:        Two-step\n", "  Sync frequency:   2^-2 (4 pkts/sec)\n",
                     "  GrandMaster:      %s (self)\n" % gm_id):
            self.assertIn(line, out)
        timescale = ptp_peers.pmc_field(gm.pmc("GET TIME_PROPERTIES_DATA_SET"), "ptpTimescale")
        self.assertIn("  Time scale:       %s\n" % ("PTP" if timescale == "1" else "ARBitrary"), out)
        self.assertRegex(out, r"  Sync packets:     [1-9]\d*\n  Sync follow-ups:  \d+ \(")
        self.assertRegex(out, r"  Sync timestamp:   \w{3} \w{3} \d+ \d{4} \d\d:\d\d:\d\d")
        self.assertRegex(out, r"  Total announces:  [1-9]")

        # ResetStats: drift.qv emptied, driftptp.qv restarted, the PTP counters cleared.
        ptp_history = d.path("var/log/quorvan/driftptp.qv")
        harness.wait_for(lambda: os.path.getsize(ptp_history) >= 200, 20, what="PTP drift records")
        before = os.path.getsize(ptp_history)
        r = probe(d, "-resetStats")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Stats reset on localhost\n", r.stdout)
        with open(d.path("var/log/quorvan/drift.qv"), "rb") as f:
            history = f.read()
        self.assertLessEqual(len(history), 20)  # a check may have written one record since
        self.assertFalse(history.startswith(bytes(20)))
        self.assertLess(os.path.getsize(ptp_history), before)
        out = probe(d, "-ptpStats").stdout
        m = re.search(r"Announce\s+\d+\s+(\d+)", out)
        self.assertIsNotNone(m, out)
        self.assertLess(int(m.group(1)), 3, out)  # at most what arrived since the reset
        self.assertIn("Current State:      Slave", out)  # the engine kept its master

        # ResetTimings: both saved frequencies zeroed and the state file saved.
        st = d.state()
        self.assertNotEqual((st.get("clockFrequencyPTP"), st.get("clockFrequencyNTP")), ("0.0000", "0.0000"))
        r = probe(d, "-resetTimings")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Clock timings reset on localhost\n", r.stdout)
        st = d.state()
        self.assertEqual((st.get("clockFrequencyPTP"), st.get("clockFrequencyNTP")), ("0.0000", "0.0000"))
        self.assertIn("Timings reset by 127.0.0.1", d.log())
        self.assertEqual(d.stop(), 0)


if __name__ == "__main__":
    harness.main()
