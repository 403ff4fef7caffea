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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import qv2lib  # noqa: E402
from test_qv2_probe import probe, py_in_ns  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
LUA = os.path.join(HERE, "qv2_dissector.lua")


QV2_PORTS = "udp port 9909 or ip[6:2] & 0x1fff != 0"  # fragments of large replies as well


def Capture(ns, iface):
    return harness.Capture(ns, iface, QV2_PORTS, lua=LUA)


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
        rows = cap.fields("qv2", "frame.number", "qv2.kind", "qv2.packet", "udp.length", "qv2.size")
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
        bad = cap.fields("_ws.malformed || _ws.expert.severity == error", "udp.length")
        self.assertEqual(bad, [("521",)])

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
        fragments = cap.fields("ip.flags.mf == 1", "frame.number")
        self.assertGreaterEqual(len(fragments), 2)
        tables = cap.fields("qv2.kind == \"ptp-masters\"", "qv2.kind")
        self.assertEqual(len(tables), 1)
        bad = cap.fields("_ws.malformed || _ws.expert.severity == error", "frame.number")
        self.assertEqual(bad, [])


if __name__ == "__main__":
    harness.main()
