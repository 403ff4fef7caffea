#!/usr/bin/python3
"""qvprobe -csv and -txt, real binaries: the drift.qv the daemon writes (simulated clock,
sampling a chronyd in a private namespace) converts record for record, found by its bare name
in log:driftPath; hand-built files give the refusals and statuses: 0 and 30 bytes (2), a bad
record in the middle (9, records before it kept), drift.qvex refused as a record file (22),
-noheaders.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from test_drift_stats import CONF, decode  # noqa: E402

HEADER = "DateTime,TimeSource,SourceStratum,CheckReason,Delta"


def probe(root, cwd, *args):
    """qvprobe under the given root (output captured, so not a terminal); no network used."""
    env = dict(os.environ, QUORVAN_ROOT=root, TZ="UTC")
    return subprocess.run([os.path.join(harness.BUILD_DIR, "qvprobe")] + list(args), env=env, cwd=cwd,
                          capture_output=True, text=True, timeout=60)


def record(t, delta_ns, typ=52, reason=1, source=b"\x0a\x00\x00\x01"):
    return struct.pack("<BBBBBBBBIi", typ, 0x88, 0, 0, 0, 8, 0xC0, reason, t, delta_ns) + source


class BuiltFiles(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qvroot-")
        self.addCleanup(shutil.rmtree, self.root)
        self.cwd = os.path.join(self.root, "cwd")
        self.drift = os.path.join(self.root, "var/log/quorvan")
        os.makedirs(self.cwd)
        os.makedirs(self.drift)
        os.makedirs(os.path.join(self.root, "etc/opt/quorvan"))

    def put(self, name, data):
        with open(os.path.join(self.drift, name), "wb") as f:
            f.write(data)

    def test_statuses(self):
        t = 1700000000
        self.put("drift.qv", record(t, -1500, reason=255) + record(t + 64, 2500))
        self.put("empty.qv", b"")
        self.put("torn.qv", b"\x34" * 30)
        self.put("bad.qv", record(t, 10) + b"\x32" + record(t + 1, 20)[1:] + record(t + 2, 30))
        self.put("drift.qvex", b"\x20\x01\x0d\xb8" + b"\x00" * 11 + b"\x01")
        cases = [
            (["-csv", "drift.qv"], 0,
             HEADER + "\n\"2023-11-14 22:13:20\",\"10.0.0.1\",2,Startup,-0.000001500\n"
             "\"2023-11-14 22:14:24\",\"10.0.0.1\",2,Scheduled,0.000002500\n", ""),
            (["-csv", "drift.qv", "-noheaders"], 0,
             "\"2023-11-14 22:13:20\",\"10.0.0.1\",2,Startup,-0.000001500\n"
             "\"2023-11-14 22:14:24\",\"10.0.0.1\",2,Scheduled,0.000002500\n", ""),
            (["-csv", "empty.qv"], 2, "",
             "File \"%s/empty.qv\" is zero length. Nothing to convert.\n" % self.drift),
            (["-txt", "torn.qv"], 2, "",
             "File \"%s/torn.qv\" size is inconsistent with a drift file.\n" % self.drift),
            (["-csv", "bad.qv", "-noheaders"], 9,
             "\"2023-11-14 22:13:20\",\"10.0.0.1\",2,Scheduled,0.000000010\n",
             "The file \"%s/bad.qv\" is corrupted or an unknown version.\n" % self.drift),
            (["-csv", "./drift.qv"], 2, "", "Could not find \"./drift.qv\"\n"),
            (["-csv", "drift.qvex"], 22, "", "must end with \".qv\""),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                r = probe(self.root, self.cwd, *args)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual(r.stdout, out)
                self.assertIn(err, r.stderr)

    def test_configured_drift_folder(self):
        folder = os.path.join(self.root, "srv/history")
        os.makedirs(folder)
        with open(os.path.join(self.root, "etc/opt/quorvan/qvsyncd.conf"), "w") as f:
            f.write("log:driftPath = /srv/history/\n")
        with open(os.path.join(folder, "driftptp.qv"), "wb") as f:
            f.write(record(1700000000, 7, reason=18))
        self.put("driftptp.qv", record(1700000000, 9))  # the default folder is not used
        r = probe(self.root, self.cwd, "-csv", "driftptp.qv", "-noheaders")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "\"2023-11-14 22:13:20\",\"10.0.0.1\",2,PTP,0.000000007\n")
        r = probe(self.root, self.cwd, "-txt", "missing.qv")
        self.assertEqual(r.returncode, 2)
        self.assertIn("Could not find \"%s/missing.qv\"\n" % folder, r.stderr)

    def test_report_of_startup_records_only(self):
        self.put("drift.qv", record(1700000000, 5, reason=255))
        r = probe(self.root, self.cwd, "-txt", "drift.qv")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("   Unable to display: all recorded deltas were marked as startup/resumes\n", r.stdout)
        self.assertIn("        Data points: 1\n", r.stdout)
        self.assertTrue(r.stdout.endswith("\n--End of Report--"))


class DaemonFile(harness.DaemonTestCase):
    def setUp(self):
        super().setUp()
        if not os.path.exists(os.path.join(harness.PEERS_ROOT, "usr/sbin/chronyd")):
            self.skipTest("chronyd is not unpacked under build/peers")
        self.ns = self.cleanup(harness.Netns())
        self.cleanup(harness.Chronyd(self.ns, bind="127.0.0.1"))

    def test_daemon_records_convert(self):
        d = self.daemon(CONF, netns=self.ns, clock="sim:offset=0.2,freq=0")
        d.start()
        path = d.path("var/log/quorvan/drift.qv")
        harness.wait_for(lambda: os.path.exists(path) and os.path.getsize(path) >= 60, 60,
                         what="three drift records")
        d.stop()
        with open(path, "rb") as f:
            recs = decode(f.read())
        cwd = tempfile.mkdtemp(prefix="qvcwd-")
        self.addCleanup(shutil.rmtree, cwd)

        r = probe(d.root, cwd, "-csv", "drift.qv")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], HEADER)
        self.assertEqual(len(lines), len(recs) + 1)
        for rec, line in zip(recs, lines[1:]):
            stamp = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(rec["time"]))
            fields = line.split(",")
            self.assertEqual(fields[0], '"%s"' % stamp)
            self.assertEqual(fields[1], '"127.0.0.1"')
            self.assertEqual(int(fields[2]), rec["stratum"])
            self.assertEqual(fields[3] == "Startup", rec["reason"] == 255)
            self.assertAlmostEqual(float(fields[4]), rec["delta"], delta=1e-9)
        self.assertEqual(lines[1].split(",")[3], "Startup")
        self.assertAlmostEqual(abs(float(lines[1].split(",")[4])), 0.2, delta=0.01)

        r = probe(d.root, cwd, "-txt", "drift.qv")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("        Data points: %d\n" % len(recs), r.stdout)
        self.assertIn("      Checks: %d\n" % (len(recs) - 1), r.stdout)
        self.assertIn("      Report Source: %s\n" % path, r.stdout)
        self.assertEqual(r.stdout.count("  127.0.0.1  "), len(recs))
        self.assertTrue(r.stdout.endswith("\n--End of Report--"))


if __name__ == "__main__":
    harness.main()
