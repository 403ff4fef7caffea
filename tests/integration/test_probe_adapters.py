#!/usr/bin/python3
"""qvprobe -adapters in a namespace with `lo` and one end of a veth pair (compared with what
ethtool -T and ip report there), the PHC listing below the root, the root check, and
-clockMonitor for 3 s as an unprivileged user (it only reads the kernel clock).
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

NOBODY = ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", "--bounding-set", "-sys_time",
          "--inh-caps", "-sys_time", "--"]
# ethtool -T capability words and the names qvprobe prints for them.
ETHTOOL_NAMES = {
    "hardware-transmit": "SOF_TIMESTAMPING_TX_HARDWARE",
    "software-transmit": "SOF_TIMESTAMPING_TX_SOFTWARE",
    "hardware-receive": "SOF_TIMESTAMPING_RX_HARDWARE",
    "software-receive": "SOF_TIMESTAMPING_RX_SOFTWARE",
    "software-system-clock": "SOF_TIMESTAMPING_SOFTWARE",
    "hardware-legacy-clock": "SOF_TIMESTAMPING_SYS_HARDWARE",
    "hardware-raw-clock": "SOF_TIMESTAMPING_RAW_HARDWARE",
}


class ProbeAdapters(unittest.TestCase):
    def setUp(self):
        harness.require_root(self)
        self.probe = os.path.join(harness.BUILD_DIR, "qvprobe")
        if not os.path.exists(self.probe):
            self.fail("qvprobe not built in %s" % harness.BUILD_DIR)
        self.root = tempfile.mkdtemp(prefix="qvroot-")
        self.addCleanup(shutil.rmtree, self.root, True)
        os.makedirs(os.path.join(self.root, "etc/opt/quorvan"))
        self.pair = harness.VethPair()
        self.addCleanup(self.pair.close)
        self.ns, self.ifname = self.pair.b, self.pair.if_b

    def probe_run(self, args, user=harness.NOCLK):
        env = dict(os.environ, QUORVAN_ROOT=self.root)
        return subprocess.run(self.ns.exec_prefix() + user + [self.probe] + args, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=30)

    def block(self, out, name):
        m = re.search(r"\n%s\n((?:    .*\n|               .*\n)+)" % re.escape(name), out)
        self.assertIsNotNone(m, "no block for %s in:\n%s" % (name, out))
        return m.group(1)

    def test_adapters_lo_and_veth(self):
        # The clock monitor runs beside this test: 3 s, then Ctrl+C.
        env = dict(os.environ, QUORVAN_ROOT=self.root)
        started = time.monotonic()
        monitor = subprocess.Popen(self.ns.exec_prefix() + NOBODY + [self.probe, "-clockMonitor"], env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            r = self.probe_run(["-adapters"])
            self.assertEqual(r.returncode, 0, r.stderr)
            out = r.stdout
            self.assertTrue(out.startswith("Network Adapters on "), out)
            self.assertIn("No readable PHCs discovered.\n\n", out)
            names = re.findall(r"\n\n(\S+)\n    Interface:", out)
            self.assertEqual(names, sorted(["lo", self.ifname], key=str.lower))

            lo = self.block(out, "lo")
            self.assertIn("    Interface: 1\n    Mac:       00:00:00:00:00:00\n", lo)
            self.assertIn("    IPv4:      127.0.0.1\n", lo)
            self.assertIn("    Loopback:  Yes\n", lo)

            veth = self.block(out, self.ifname)
            link = self.ns.run(["ip", "-o", "link", "show", self.ifname]).stdout
            index = int(link.split(":", 1)[0])
            mac = re.search(r"link/ether ([0-9a-f:]{17})", link).group(1)
            self.assertIn("    Interface: %d\n    Mac:       %s\n" % (index, mac), veth)
            self.assertIn("    IPv4:      %s\n" % self.pair.addr_b, veth)
            self.assertIn("    Loopback:  No\n    Multicast: Yes\n    Admin Up:  Yes\n    Running:   Yes\n", veth)
            flags = int(re.search(r"    Flags:     0x([0-9a-f]{8})\n", veth).group(1), 16)
            self.assertEqual(flags & 0x9, 0x1)  # IFF_UP, not IFF_LOOPBACK

            # Timestamping lines as ethtool sees the same interface.
            ethtool = self.ns.run(["ethtool", "-T", self.ifname]).stdout
            caps = ethtool.split("Capabilities:", 1)[1].split("PTP Hardware Clock:", 1)[0]
            words = [line.split()[0] for line in caps.splitlines() if line.strip()]
            want = [ETHTOOL_NAMES[w] for w in ETHTOOL_NAMES if w in words]
            self.assertTrue(want, ethtool)
            phc = re.search(r"PTP Hardware Clock:\s*(\S+)", ethtool).group(1)
            self.assertIn("    EthTool:   PHC %d, rx_filters 0, so_timestamping " % (-1 if phc == "none" else int(phc)),
                          veth)
            got = re.findall(r"^               (\S+)$", veth, re.M)
            self.assertEqual(sorted(got), sorted(want))
            self.assertIn("SOF_TIMESTAMPING_RX_SOFTWARE", got)

            # A clock name under the root appears in the listing.
            os.makedirs(os.path.join(self.root, "sys/class/ptp/ptp0"))
            with open(os.path.join(self.root, "sys/class/ptp/ptp0/clock_name"), "w") as f:
                f.write("qvtest clock\n")
            r = self.probe_run(["-adapters"])
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("\nPHC 1: %s/sys/class/ptp/ptp0/clock_name: qvtest clock\n" % self.root, r.stdout)

            r = self.probe_run(["-adapters"], user=NOBODY)
            self.assertEqual(r.returncode, 13)
            self.assertIn("This test requires root or sudo\n", r.stderr)
            self.assertNotIn("Network Adapters", r.stdout)
        finally:
            time.sleep(max(0.0, started + 3.0 - time.monotonic()))
            monitor.send_signal(signal.SIGINT)
            out, err = monitor.communicate(timeout=10)
        self.assertEqual(monitor.returncode, -signal.SIGINT, err)
        self.assertTrue(out.startswith("Clock Monitor on "), out)
        self.assertRegex(out, r"  Running at:                   \d+ HZ\n")
        self.assertIn("      tx.modes:                 0x00000000\n", out)
        self.assertEqual(len(re.findall(r"^      tx\.\w+: +\S+$", out, re.M)), 16, out)
        self.assertIn("Press Ctrl+C to stop display and close the program.\n", out)
        lines = re.findall(r"^  Current clock frequency: .*$", out, re.M)
        self.assertEqual(len(lines), 1, out)
        self.assertRegex(lines[0], r"^  Current clock frequency:  +[+-]\d+\.\d\d, status \w+$")


if __name__ == "__main__":
    harness.main()
