#!/usr/bin/python3
"""Mean path delay and raw offset against ptp4l on one bare veth pair.

ptp4l 3.1.1 is the grandmaster (software stamps, two-step, Sync and Delay_Req 4/s). A ptp4l
slave (`-s`, free running) on the same link measures the reference path delay; then qvsyncd
in test mode on the simulated clock at offset 0 measures the same link. Both clocks are the
machine's, so every raw offset qvsyncd logs is measurement error, and its path delay must match
the reference: a transmit stamp that does not belong to the moment the Delay_Req went out
(another send's, or one taken long before the request reached the peer) shows up here as a
path delay several microseconds too long and an offset of minus half of the excess.
Neither peer may touch the machine's clock: its adjtimex state is the same after every test.
"""
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import ptp_peers  # noqa: E402

REF = re.compile(r"master offset\s+(-?\d+) s\d freq\s+[+-]?\d+ path delay\s+(-?\d+)")
RUN_SECONDS = 25
SETTLE_SAMPLES = 12  # the first samples carry the start-up path delay seed


class Ptp4lRun:
    """One ptp4l process in a namespace, with its own config and UDS in a private folder."""

    def __init__(self, netns, folder, name, text, args):
        self.cfg = os.path.join(folder, name + ".cfg")
        self.log = os.path.join(folder, name + ".log")
        with open(self.cfg, "w") as f:
            f.write(text)
        with open(self.log, "w") as out:
            self.proc = subprocess.Popen(netns.exec_prefix() + harness.NOCLK + ["ptp4l", "-f", self.cfg] + args +
                                         ["-m"], stdout=out, stderr=subprocess.STDOUT)

    def text(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class PtpPathDelayTest(harness.DaemonTestCase):
    def setUp(self):
        super().setUp()
        if not shutil.which("ptp4l"):
            self.skipTest("ptp4l not installed")
        self.check_machine_clock_unchanged()
        self.dir = tempfile.mkdtemp(prefix="qvptpd-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.link = self.cleanup(harness.VethPair())

    def common(self, mech):
        return ("network_transport UDPv4\ndelay_mechanism %s\ntime_stamping software\nfree_running 1\n"
                "kernel_leap 0\n%s\n" % (mech, "logMinPdelayReqInterval -2" if mech == "P2P"
                                          else "logMinDelayReqInterval -2"))

    def reference(self, mech):
        """ptp4l -s on the slave side: median offset and path delay (ns) after it settled."""
        sock = os.path.join(self.dir, "slave.sock")
        slave = Ptp4lRun(self.link.b, self.dir, "slave",
                         "[global]\nslaveOnly 1\nsummary_interval -10\nfreq_est_interval 0\nuds_address %s\n"
                         % sock + self.common(mech), ["-i", self.link.if_b, "-s"])
        self.addCleanup(slave.close)
        end = time.time() + RUN_SECONDS
        while time.time() < end:
            # With free_running the port stays UNCALIBRATED until told otherwise.
            subprocess.run(["pmc", "-u", "-b", "0", "-s", sock, "SET SYNCHRONIZATION_UNCERTAIN_NP 0"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)
            time.sleep(2)
        slave.close()
        pairs = [(int(m.group(1)), int(m.group(2))) for m in REF.finditer(slave.text())][3:]
        self.assertGreaterEqual(len(pairs), 5, slave.text()[-2000:])
        return statistics.median(p[0] for p in pairs), statistics.median(p[1] for p in pairs)

    def ours(self, mech):
        d = self.daemon("log:logLevel = Spew\nclock:testModeEnabled = true\nptp:profile = %s\n" % mech,
                        netns=self.link.b, clock="sim:offset=0,freq=0")
        d.start()
        time.sleep(RUN_SECONDS)
        text = d.log()
        d.stop()
        pairs = [(int(m.group(1)), int(m.group(2))) for m in ptp_peers.RAW.finditer(text)][SETTLE_SAMPLES:]
        self.assertGreaterEqual(len(pairs), 20, text[-3000:])
        return statistics.median(p[0] for p in pairs), statistics.median(p[1] for p in pairs)

    def check(self, mech):
        gm = Ptp4lRun(self.link.a, self.dir, "gm", "[global]\npriority1 10\ndomainNumber 0\nlogSyncInterval -2\n"
                      "uds_address %s\n" % os.path.join(self.dir, "gm.sock") + self.common(mech),
                      ["-i", self.link.if_a])
        self.addCleanup(gm.close)
        time.sleep(3)
        ref_offset, ref_delay = self.reference(mech)
        offset, delay = self.ours(mech)
        with open("/proc/loadavg") as f:
            load = f.read().split()[0]
        print("\n%s: reference offset %+.0f ns, path delay %.0f ns; ours %+.0f ns, %.0f ns (load %s)" % (
            mech, ref_offset, ref_delay, offset, delay, load))
        # Software stamps on a veth: both sides see a path of a microsecond or two. The margin
        # takes the noise of a loaded two-core machine; the fault measured 3-10 us too long.
        self.assertLess(delay, ref_delay + 2000, "mean path delay against the reference")
        # Both slaves are on the master's clock; what asymmetry the kernel's stamps have shows
        # in the reference's offset as well (about +1 us with P2P here).
        self.assertLess(abs(offset), 2000 + abs(ref_offset), "raw offset of a slave on the master's clock")

    def test_e2e_matches_reference(self):
        self.check("E2E")

    def test_p2p_matches_reference(self):
        self.check("P2P")


if __name__ == "__main__":
    harness.main()
