#!/usr/bin/python3
"""Real-time alerts of the real daemon (simulated clock) checking a chronyd, delivered to a
stand-in audit server in a second namespace across a veth pair: one 64-byte report per check
carrying the check's correction; a target answering status 2 gets one attempt only; a silent
target at shutdown leaves "Flush queue left ..." in the log; TCP delivery; and target
management (command 219) from the audit server's side: add, query, set, drop and refusals.
"""
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
BASE = ("ptp:enabled = false\nlog:logLevel = Debug\nloop:checkInterval = 5\nloop:errorInterval = 5\n"
        "timesource = 127.0.0.1 proto ntp samples 4 delay 50\nqv2Security:allow = 10.231.0.0/16\n")
CORRECTION = r"\d+ samples? \(\d+ of \d+\); delta ([+-]\d+\.\d+) seconds, latency"


def parse_report(hexline):
    kind, h = hexline.split()
    b = bytes.fromhex(h)
    packet, command, group, length, version, sub, count, flags, status, serial, value = struct.unpack_from(
        "<IBBHBBBBIIq", b, 0)
    return {"kind": kind, "size": len(b), "packet": packet, "command": command, "group": group,
            "length": length, "version": version, "count": count, "flags": flags, "status": status,
            "serial": serial, "value": value, "tail": b[28:]}


class Listener:
    """audit_listener.py in a namespace; set(status) scripts its next answers."""

    def __init__(self, ns, addr, tcp=False):
        self.dir = tempfile.mkdtemp(prefix="qvaudit-")
        self.status_file = os.path.join(self.dir, "status")
        self.log = os.path.join(self.dir, "log")
        ready = os.path.join(self.dir, "ready")
        self.set("0")
        self.proc = subprocess.Popen(ns.exec_prefix() + [sys.executable, os.path.join(HERE, "audit_listener.py"), addr,
                                                         self.status_file, self.log, ready] + (["--tcp"] if tcp else []))
        harness.wait_for(lambda: os.path.exists(ready), 10, what="audit listener")

    def set(self, status):
        with open(self.status_file + ".new", "w") as f:
            f.write(status)
        os.rename(self.status_file + ".new", self.status_file)

    def reports(self):
        try:
            with open(self.log) as f:
                return [parse_report(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def clear(self):
        if os.path.exists(self.log):
            os.unlink(self.log)

    def close(self):
        self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class Alerts(harness.DaemonTestCase):
    def setUp(self):
        super().setUp()
        if not os.path.exists(os.path.join(harness.PEERS_ROOT, "usr/sbin/chronyd")):
            self.skipTest("chronyd is not unpacked under build/peers")
        self.pair = self.cleanup(harness.VethPair())
        self.cleanup(harness.Chronyd(self.pair.a, bind="127.0.0.1"))

    def serial(self, d):
        return int(d.state()["serialNumber"].replace("-", ""), 16)

    def test_one_report_per_check_refusal_and_flush(self):
        listener = self.cleanup(Listener(self.pair.b, self.pair.addr_b))
        d = self.daemon(BASE + "realTimeAlert:enabled = true\nrealTimeAlert:auditGroup = 3\n"
                        "realTimeAlert:Target1 = %s\n" % self.pair.addr_b, netns=self.pair.a,
                        clock="sim:offset=0.2,freq=0")
        d.start()
        d.wait_log(CORRECTION, timeout=60, count=3)
        d.wait_log(r"accepted real-time alert #3 for immediate processing", timeout=15)
        deltas = [float(x) for x in re.findall(CORRECTION, d.log())]
        reports = listener.reports()
        self.assertGreaterEqual(len(reports), 3)
        serial = self.serial(d)
        for i, r in enumerate(reports[:3]):
            with self.subTest(report=i):
                self.assertEqual((r["kind"], r["size"], r["command"], r["length"], r["version"]),
                                 ("udp", 64, 219, 64, 0x51))
                self.assertEqual(r["group"], 3)
                self.assertEqual(r["packet"], i + 1)
                self.assertEqual(r["serial"], serial)
                self.assertEqual(r["status"], 0)
                self.assertEqual(r["count"], i + 1)
                # Bit 3: the first two checks (this machine has been up for longer than 120 s).
                self.assertEqual(bool(r["flags"] & 0x08), r["count"] < 3)
                self.assertFalse(r["flags"] & 0x80)
                self.assertAlmostEqual(r["value"] * 1e-7, deltas[i], delta=1e-6, msg=(deltas, [x["value"] for x in reports]))
                self.assertEqual(r["tail"], bytes(36))
        # The first check sees the simulated offset.
        self.assertAlmostEqual(abs(reports[0]["value"]) * 1e-7, 0.2, delta=0.01)
        # One report per check: no duplicates while every report was accepted.
        packets = [r["packet"] for r in listener.reports()]
        self.assertEqual(len(packets), len(set(packets)))

        # Status 2: that alert is tried once only.
        d.mark()
        listener.set("2")
        d.wait_log(r"does not have Didud Odirud installed", timeout=30)
        refused = listener.reports()[-1]["packet"]
        d.wait_log(CORRECTION, timeout=30, count=2)
        time.sleep(1)
        self.assertEqual([r["packet"] for r in listener.reports()].count(refused), 1)

        # A silent target at shutdown: what is still queued is counted.
        listener.set("none")
        d.mark()
        d.wait_log(r"did not acknowledge real-time alert #\d+; error", timeout=40)
        self.assertEqual(d.stop(), 0)
        self.assertRegex(d.log(), r"Flush queue left \d+ alerts? unsent")

    def test_silent_target_gets_five_attempts(self):
        listener = self.cleanup(Listener(self.pair.b, self.pair.addr_b))
        listener.set("none")
        d = self.daemon(BASE.replace("checkInterval = 5", "checkInterval = 600") +
                        "realTimeAlert:enabled = true\nrealTimeAlert:Target1 = %s\n" % self.pair.addr_b,
                        netns=self.pair.a)
        d.start()
        # One pass when queued, then one every 10 s (each waits 3 s for the answer).
        d.wait_log(r"did not acknowledge real-time alert #1; error", timeout=90, count=5)
        time.sleep(0.5)
        self.assertEqual(d.stop(), 0)
        self.assertEqual([r["packet"] for r in listener.reports()], [1] * 5)
        self.assertNotRegex(d.log(), r"Flush queue left")  # given up, so nothing was left

    def test_send_to_both(self):
        addr_c = self.pair.addr_b.rsplit(".", 1)[0] + ".3"
        self.pair.b.run(["ip", "addr", "add", addr_c + "/24", "dev", self.pair.if_b])
        one = self.cleanup(Listener(self.pair.b, self.pair.addr_b))
        two = self.cleanup(Listener(self.pair.b, addr_c))
        for both in (False, True):
            with self.subTest(sendToBoth=both):
                one.clear()
                two.clear()
                d = self.daemon(BASE + "realTimeAlert:enabled = true\nrealTimeAlert:sendToBoth = %s\n"
                                "realTimeAlert:Target1 = %s\nrealTimeAlert:Target2 = %s\n"
                                % ("true" if both else "false", self.pair.addr_b, addr_c), netns=self.pair.a)
                d.start()
                d.wait_log(r"\"%s\" accepted real-time alert #2 for" % re.escape(self.pair.addr_b), timeout=60)
                if both:
                    d.wait_log(r"\"%s\" accepted real-time alert #2 for" % re.escape(addr_c), timeout=10)
                self.assertEqual(d.stop(), 0)
                got_one = [r["packet"] for r in one.reports()]
                got_two = [r["packet"] for r in two.reports()]
                self.assertIn(2, got_one)
                if both:
                    self.assertIn(2, got_two)
                else:
                    self.assertEqual(got_two, [])
                d.close()

    def test_reports_dissect_cleanly(self):
        listener = self.cleanup(Listener(self.pair.b, self.pair.addr_b))
        # On the daemon's side, every interface: the samples' NTP replies on lo and the reports
        # leaving on the veth, on one clock.
        cap = self.cleanup(harness.Capture(self.pair.a, "any", "udp port 9909 or udp port 123",
                                           lua=os.path.join(HERE, "qv2_dissector.lua")))
        d = self.daemon(BASE + "realTimeAlert:enabled = true\nrealTimeAlert:Target1 = %s\n" % self.pair.addr_b,
                        netns=self.pair.a)
        d.start()
        d.wait_log(r"accepted real-time alert #2 for immediate processing", timeout=60)
        time.sleep(0.5)
        cap.stop()
        serial = "0x%08x" % self.serial(d)
        reports = cap.fields("qv2.kind == \"alert-report\"", "qv2.packet", "qv2.serial", "frame.time_epoch")
        self.assertGreaterEqual(len(reports), 2)
        self.assertTrue(all(r[1] == serial for r in reports), (reports, serial))
        replies = cap.fields("qv2.kind == \"alert-reply\"", "qv2.status")
        self.assertGreaterEqual(len(replies), 2)
        self.assertEqual(cap.fields("_ws.malformed || _ws.expert.severity == error", "frame.number"), [])
        self.assertTrue(listener.reports())
        # Delay from the check's last sample (its NTP reply) to the report on the wire.
        samples = [float(t) for (t,) in cap.fields("ntp.flags.mode == 4", "frame.time_epoch")]
        delays = []
        for r in reports:
            sent = float(r[2])
            before = [t for t in samples if t <= sent]
            self.assertTrue(before, "a report before any sample")
            delays.append((sent - max(before)) * 1000)
        self.assertLess(max(delays), 1000, delays)
        print("last sample to alert report: %s ms" % ", ".join("%.2f" % x for x in delays), file=sys.stderr)

    def test_tcp_delivery(self):
        listener = self.cleanup(Listener(self.pair.b, self.pair.addr_b, tcp=True))
        d = self.daemon(BASE + "realTimeAlert:enabled = true\nrealTimeAlert:useTCP = true\n"
                        "realTimeAlert:Target1 = %s\n" % self.pair.addr_b, netns=self.pair.a)
        d.start()
        d.wait_log(r"accepted real-time alert #1 for immediate processing", timeout=60, whole=True)
        r = listener.reports()[0]
        self.assertEqual((r["kind"], r["size"], r["command"], r["packet"]), ("tcp", 64, 219, 1))

    def request(self, sub, flags=0, texts=(b"", b""), size=44):
        req = bytearray(max(size, 8))
        struct.pack_into("<IBBH", req, 0, 0x77000000 + sub, 219, 0, size)
        req[8], req[9], req[11] = 0x51, sub, flags
        if size > 64:
            req[64:64 + len(texts[0])] = texts[0]
            req[192:192 + len(texts[1])] = texts[1]
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(3)
        s.bind((self.pair.addr_b, 0))
        try:
            s.sendto(bytes(req), (self.pair.addr_a, 9909))
            reply = s.recv(2048)
        finally:
            s.close()
        status, = struct.unpack_from("<I", reply, 12)
        fam, = struct.unpack_from("<H", reply, 16)
        addr = socket.inet_ntoa(reply[20:24]) if fam == 2 else None
        return reply, status, reply[11], addr

    def in_b(self, code):
        """Runs this test's request() in the audit server's namespace and returns its result."""
        script = ("import sys, struct, socket; sys.path.insert(0, %r); import test_alerts as t\n"
                  "class P: pass\n"
                  "o = t.Alerts.__new__(t.Alerts); o.pair = P(); o.pair.addr_a = %r; o.pair.addr_b = %r\n"
                  "r = %s\nprint(repr((r[0].hex(), r[1], r[2], r[3])))\n") % (HERE, self.pair.addr_a, self.pair.addr_b, code)
        out = self.pair.b.run([sys.executable, "-c", script]).stdout
        h, status, flags, addr = eval(out.strip())
        return bytes.fromhex(h), status, flags, addr

    def test_target_management(self):
        listener = self.cleanup(Listener(self.pair.b, self.pair.addr_b))
        d = self.daemon(BASE.replace("checkInterval = 5", "checkInterval = 8") +
                        "realTimeAlert:autoAdd = true\n", netns=self.pair.a)
        d.start()
        b = self.pair.addr_b
        # Nothing configured: query reports no target; drop needs autoDrop.
        self.assertEqual(self.in_b("o.request(3)")[1:], (0, 0, None))
        self.assertEqual(self.in_b("o.request(1, 1)")[1], 6)
        # Add: the sender becomes target 1 and reports start to arrive.
        reply, status, flags, addr = self.in_b("o.request(2)")
        self.assertEqual((len(reply), status, addr), (44, 0, b))
        self.assertEqual(reply[:8], struct.pack("<IBBH", 0x77000002, 219, 0, 44))
        d.wait_log(r"Real-time alerts enabled; target 1 \"%s\"" % re.escape(b), timeout=5)
        harness.wait_for(lambda: listener.reports(), 30, what="a report after add")
        self.assertEqual(self.in_b("o.request(3)")[1:], (0, 1, b))
        # A second add without taking over is refused with the current target.
        self.assertEqual(self.in_b("o.request(2)")[1:], (6, 0, b))
        # Set: TCP, both targets, texts cut at the received length.
        reply, status, flags, _ = self.in_b("o.request(5, 0x02 | 0x04 | 0x10, (b'audit-one', b'audit-two'), 300)")
        self.assertEqual((len(reply), status, flags), (300, 0, 1 | 2 | 8))
        self.assertEqual(reply[44:172].rstrip(b"\0"), b"audit-one")
        self.assertEqual(reply[172:300].rstrip(b"\0"), b"audit-two")
        self.assertEqual(self.in_b("o.request(255)")[1:3], (2, 1))
        # Wrong version and unknown sub-codes: status 5.
        self.assertEqual(self.in_b("o.request(7)")[1], 5)
        # What 219 changed lives in memory only: a reload brings back the configured settings
        # (no target here).
        self.assertEqual(self.in_b("o.request(3)")[1:], (0, 1, None))  # on, target a host name
        d.reload()
        harness.wait_for(lambda: self.in_b("o.request(3)")[1:] == (0, 0, None), 10,
                         what="no alert target after the reload")
        self.assertTrue(d.alive())


class ReadOnlyTargets(harness.DaemonTestCase):
    def test_set_refused_while_read_only(self):
        pair = self.cleanup(harness.VethPair())
        d = self.daemon(BASE + "qv2Security:managerReadOnly = true\nrealTimeAlert:enabled = true\n"
                        "realTimeAlert:Target1 = %s\n" % pair.addr_b, netns=pair.a)
        d.start()
        script = ("import sys; sys.path.insert(0, %r); import test_alerts as t\n"
                  "class P: pass\n"
                  "o = t.Alerts.__new__(t.Alerts); o.pair = P(); o.pair.addr_a = %r; o.pair.addr_b = %r\n"
                  "r = o.request(5, 0x02, (b'elsewhere', b''), 300)\nprint(r[1], r[3])\n") % (HERE, pair.addr_a, pair.addr_b)
        out = pair.b.run([sys.executable, "-c", script]).stdout.split()
        self.assertEqual(out, ["6", pair.addr_b])
        self.assertNotIn("elsewhere", d.log())


if __name__ == "__main__":
    harness.main()
