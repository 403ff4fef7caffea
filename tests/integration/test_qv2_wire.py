#!/usr/bin/python3
"""QV2 on the wire, decoded by the tests' own Lua dissector in tshark: qvprobe <-> daemon on
loopback (lengths that match, echoed packet numbers, nothing malformed) and a 3088-byte
foreign-master reply from a scripted responder across a veth pair, which arrives in IP
fragments and must reassemble."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import qv2lib  # noqa: E402
from test_qv2_probe import probe, py_in_ns  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
LUA = os.path.join(HERE, "qv2_dissector.lua")


class Capture:
    def __init__(self, ns, iface):
        self.dir = tempfile.mkdtemp(prefix="qvcap-")
        self.pcap = os.path.join(self.dir, "qv2.pcap")
        self.proc = subprocess.Popen(ns.exec_prefix() + ["tshark", "-i", iface, "-f", "udp port 9909 or ip[6:2] & 0x1fff != 0",
                                                         "-w", self.pcap], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        harness.wait_for(lambda: os.path.exists(self.pcap), 15, what="tshark to start")
        time.sleep(1)

    def stop(self):
        time.sleep(0.5)
        self.proc.terminate()
        self.proc.wait(timeout=10)

    def fields(self, *fields, filt="qv2"):
        args = ["tshark", "-r", self.pcap, "-X", "lua_script:" + LUA, "-Y", filt, "-T", "fields", "-E", "separator=|"]
        for f in fields:
            args += ["-e", f]
        return [line.split("|") for line in harness.run(args, check=False).stdout.splitlines() if line]

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class Wire(harness.DaemonTestCase):
    def setUp(self):
        super().setUp()
        if shutil.which("tshark") is None:
            self.skipTest("tshark is not installed")

    def test_loopback_exchange_decodes_cleanly(self):
        d = self.daemon("ptp:enabled = false\nloop:checkInterval = 600\n")
        d.start()
        cap = self.cleanup(Capture(d.netns, "lo"))
        for cmd in ("-noop", "-version", "-stats", "-resetStats", "-auditData", "-sync"):
            self.assertEqual(probe(d, cmd).returncode, 0, cmd)
        serial = int(d.state()["serialNumber"].replace("-", ""), 16)
        req = qv2lib.reload_request(0xABCD0123, -1, serial)
        py_in_ns(d.netns, "import qv2lib\nc = qv2lib.Client()\nc.request(0, raw=bytes.fromhex(%r))" % req.hex())
        # A control: one oversized request, which the dissector must flag (and the daemon ignore).
        py_in_ns(d.netns, "import qv2lib\nc = qv2lib.Client(timeout=0.3)\nc.request(0, bytes(505))")
        cap.stop()
        rows = cap.fields("frame.number", "qv2.kind", "qv2.packet", "udp.length", "qv2.size")
        kinds = [r[1] for r in rows]
        for k in ("request", "short", "version", "status", "audit", "reload-reply"):
            self.assertIn(k, kinds)
        # The status replies carry their own length in the size field.
        for r in rows:
            if r[1] == "status":
                self.assertEqual(int(r[4]), int(r[3]) - 8)
        # The reload reply echoes the request's packet number.
        packets = [r[2] for r in rows if r[1] in ("request", "reload-reply") and r[2].lower().endswith("abcd0123")]
        self.assertEqual(len(packets), 2, rows)
        bad = cap.fields("udp.length", filt="_ws.malformed || _ws.expert.severity == error")
        self.assertEqual(bad, [["521"]])

    def test_foreign_master_table_reassembles_across_veth(self):
        pair = self.cleanup(harness.VethPair())
        tmp = tempfile.mkdtemp(prefix="qvresp-")
        self.addCleanup(shutil.rmtree, tmp, True)
        ready = os.path.join(tmp, "ready")
        p = subprocess.Popen(pair.b.exec_prefix() + [sys.executable, os.path.join(HERE, "qv2_responder.py"), "ptp", ready,
                                                     pair.addr_b])
        self.addCleanup(lambda: (p.kill(), p.wait()))
        harness.wait_for(lambda: os.path.exists(ready), 10, what="responder")
        cap = self.cleanup(Capture(pair.a, pair.if_a))
        r = probe(pair.a, "-ptpMasters", pair.addr_b, root=tmp)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("PTP Masters seen by %s:" % pair.addr_b, r.stdout)
        cap.stop()
        fragments = cap.fields("frame.number", filt="ip.flags.mf == 1")
        self.assertGreaterEqual(len(fragments), 2)
        tables = cap.fields("qv2.kind", filt="qv2.kind == \"ptp-masters\"")
        self.assertEqual(len(tables), 1)
        bad = cap.fields("frame.number", filt="_ws.malformed || _ws.expert.severity == error")
        self.assertEqual(bad, [])


if __name__ == "__main__":
    harness.main()
