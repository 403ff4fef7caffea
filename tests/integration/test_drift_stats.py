#!/usr/bin/python3
"""Drift history and statistics files of the real daemon (simulated clock) sampling a chronyd
in a private namespace: one drift.qv record per check with its set flag, reason and source;
loop and peer statistics lines of today's Modified Julian Day; a deleted drift.qv comes back
with its content on SIGUSR2; a new log:driftPath moves the three files on SIGHUP; a kill -9
inside the trim leaves a whole, ordered history, and a torn append is cut back at the next
start.
"""
import datetime
import os
import re
import signal
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

CONF = ("ptp:enabled = false\nlog:logLevel = Trace\nloop:checkInterval = 5\nloop:errorInterval = 5\n"
        "loop:loopStatsEnabled = true\nloop:peerStatsEnabled = true\n"
        "timesource = 127.0.0.1 proto ntp samples 4 delay 50\n")
# One line per correction (each writes one drift record).
CORRECTION = r"\d+ samples? \(\d+ of \d+\); delta ([+-]\d+\.\d+) seconds, latency"
LOCALHOST = 0x7F000001
REASON_STARTUP = 255


def decode(data):
    """Records of a drift file as dicts (the reading rules of the format)."""
    assert len(data) % 20 == 0, len(data)
    out = []
    for off in range(0, len(data), 20):
        b = data[off:off + 20]
        typ, f1 = b[0] & 0x7F, b[1]
        word4, = struct.unpack_from("<I", b, 4)
        t, delta = struct.unpack_from("<Ii", b, 8)
        source, = struct.unpack_from(">I", b, 16)
        if typ not in (51, 52, 53) or t == 0:
            raise AssertionError("record %d: type %d time %d" % (off // 20, typ, t))
        if b[6] & 0x40 and typ > 51:
            seconds = delta * 1e-9
        elif b[5] & 0x02:
            seconds = delta * 1e-7
        else:
            seconds = delta * 1e-3
        out.append({"type": typ, "set": f1 & 1, "fixed": f1 & 0x88, "reason": b[7], "time": t,
                    "delta": seconds, "source": source, "stratum": (word4 >> 10) & 0xFF})
    return out


def record(t, delta_ns=1000):
    """A type-52 record as the daemon writes it (averaged source, reason Scheduled)."""
    return struct.pack("<BBBBBBBBIiI", 52, 0x88, 0, 0, 0, 0, 0xC0, 1, t, delta_ns, 0)


def mjd_today():
    return (datetime.datetime.now(datetime.timezone.utc).date() - datetime.date(1858, 11, 17)).days


class DriftAndStatistics(harness.DaemonTestCase):
    def setUp(self):
        super().setUp()
        if not os.path.exists(os.path.join(harness.PEERS_ROOT, "usr/sbin/chronyd")):
            self.skipTest("chronyd is not unpacked under build/peers")
        self.ns = self.cleanup(harness.Netns())
        self.cleanup(harness.Chronyd(self.ns, bind="127.0.0.1"))

    def read_bytes(self, d, rel):
        try:
            with open(d.path(rel), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def test_records_statistics_delete_and_move(self):
        d = self.daemon(CONF, netns=self.ns, clock="sim:offset=0.2,freq=0")
        d.start()
        corrections = d.wait_log(CORRECTION, timeout=60, whole=True, count=2)
        # Both statistics and the record are written after the correction line: wait for them.
        harness.wait_for(lambda: len(self.read_bytes(d, "var/log/quorvan/drift.qv") or b"") >= 40, 20,
                         what="two drift records")
        d.wait_log(r"Next timecheck due in", timeout=20, whole=True, count=2)

        recs = decode(self.read_bytes(d, "var/log/quorvan/drift.qv"))
        logged = re.findall(CORRECTION, d.log())
        self.assertIn(len(recs), (len(logged), len(logged) - 1))  # the newest may be on its way
        first = recs[0]
        self.assertEqual(first["reason"], REASON_STARTUP)
        self.assertEqual(first["source"], LOCALHOST)
        self.assertEqual(first["fixed"], 0x88)
        self.assertEqual(first["type"], 52)
        # The first check sees the 0.2 s offset and corrects it: the set flag.
        self.assertAlmostEqual(abs(first["delta"]), 0.2, delta=0.01)
        self.assertAlmostEqual(first["delta"], float(corrections[0]), delta=1e-6)
        self.assertEqual(first["set"], 1)
        for r in recs:
            self.assertEqual(r["source"], LOCALHOST)
            self.assertGreaterEqual(r["stratum"], 1)
            self.assertLessEqual(abs(r["time"] - time.time()), 120)
        self.assertNotEqual(recs[1]["reason"], REASON_STARTUP)

        loop = d.read("var/log/quorvan/qvsyncd-loopstats").splitlines()
        peer = d.read("var/log/quorvan/qvsyncd-peerstats").splitlines()
        self.assertGreaterEqual(len(loop), 1)
        today = mjd_today()
        for line in loop:
            self.assertRegex(line, r"^\d+ \d+\.\d{3} -?\d+\.\d{9} -?\d+\.\d{4} 0\.0 0\.0 \d+$")
            self.assertIn(int(line.split()[0]), (today, today - 1))
            # log2 of the next interval rounded up: 5 s, or 3 s while fast slew trains.
            self.assertIn(line.split()[-1], ("2", "3"))
        self.assertAlmostEqual(abs(float(loop[0].split()[2])), 0.2, delta=0.01)
        self.assertGreaterEqual(len(peer), 4)
        for line in peer:
            self.assertRegex(line, r"^\d+ \d+\.\d{3} 127\.0\.0\.1 [0-9A-F]{4} -?\d+\.\d{9} \d+\.\d{9} 0\.0 0\.0$")
            self.assertIn(int(line.split()[0]), (today, today - 1))

        # Deleted while running: SIGUSR2 brings it back with its content.
        content = self.read_bytes(d, "var/log/quorvan/drift.qv")
        os.unlink(d.path("var/log/quorvan/drift.qv"))
        d.mark()
        d.signal(signal.SIGUSR2)
        d.wait_log(r"Flush signal received", timeout=10)
        harness.wait_for(lambda: self.read_bytes(d, "var/log/quorvan/drift.qv") is not None, 10,
                         what="drift.qv recreated")
        now = self.read_bytes(d, "var/log/quorvan/drift.qv")
        self.assertEqual(now[:len(content)], content)

        # A new drift folder: the three files move on SIGHUP and records continue there.
        before = self.read_bytes(d, "var/log/quorvan/drift.qv")
        d.write_conf(CONF + "log:driftPath = /var/log/quorvan/history/\n")
        d.mark()
        d.signal(signal.SIGHUP)
        d.wait_log(r"Reload parameters signal received", timeout=10)
        harness.wait_for(lambda: self.read_bytes(d, "var/log/quorvan/history/drift.qv") is not None, 10,
                         what="drift.qv in the new folder")
        for name in ("drift.qv", "drift.qvex", "driftptp.qv"):
            self.assertIsNotNone(self.read_bytes(d, "var/log/quorvan/history/" + name), name)
            self.assertIsNone(self.read_bytes(d, "var/log/quorvan/" + name), name)
        moved = self.read_bytes(d, "var/log/quorvan/history/drift.qv")
        self.assertEqual(moved[:len(before)], before)
        n = len(moved)
        harness.wait_for(lambda: len(self.read_bytes(d, "var/log/quorvan/history/drift.qv")) > n, 30,
                         what="a record appended in the new folder")
        mode = os.stat(d.path("var/log/quorvan/history/drift.qv")).st_mode & 0o777
        self.assertEqual(mode, 0o664)
        self.assertEqual(d.stop(), 0)

    def test_kill_inside_trim_and_torn_append(self):
        start = int(time.time()) - 200000
        full = b"".join(record(start + i) for i in range(65535))
        d = self.daemon(CONF, netns=self.ns, env={"QUORVAN_CRASH_POINT": "drift-trim"})
        with open(d.path("var/log/quorvan/drift.qv"), "wb") as f:
            f.write(full)
        d.start(wait_started=False)
        d.proc.wait(timeout=60)
        self.assertEqual(d.proc.returncode, -signal.SIGKILL)

        # The kill came after the kept tail was written beside the file and before the rename.
        data = self.read_bytes(d, "var/log/quorvan/drift.qv")
        self.assertEqual(data, full)
        self.assertIsNotNone(self.read_bytes(d, "var/log/quorvan/drift.qv.tmp"))

        # A torn append on top: the next start cuts it back, trims and appends.
        with open(d.path("var/log/quorvan/drift.qv"), "ab") as f:
            f.write(record(start + 70000)[:7])
        d.extra_env = {}
        d.start()
        d.wait_log(CORRECTION, timeout=60, whole=True)
        harness.wait_for(lambda: len(self.read_bytes(d, "var/log/quorvan/drift.qv")) == 983060, 20,
                         what="the trimmed file with one new record")
        self.assertIsNone(self.read_bytes(d, "var/log/quorvan/drift.qv.tmp"))
        recs = decode(self.read_bytes(d, "var/log/quorvan/drift.qv"))
        times = [r["time"] for r in recs]
        self.assertEqual(times[:-1], list(range(start + 65535 - 49152, start + 65535)))
        self.assertGreater(times[-1], times[-2])
        self.assertEqual(recs[-1]["reason"], REASON_STARTUP)
        self.assertEqual(d.stop(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
