#!/usr/bin/python3
"""qvsyncd under the Telecom profile against linuxptp 3.1.1 as a unicast master: our lease
requests are granted, the port becomes a unicast slave, leases are renewed, a silent master is
waited for, and a shutdown cancels every lease. ptp4l runs free on the machine's clock without
CAP_SYS_TIME; our daemon runs on the simulated clock.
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
import ptp_peers  # noqa: E402

PTP4L = shutil.which("ptp4l") or "/usr/sbin/ptp4l"
TSHARK = shutil.which("tshark")

GM_UC = """[global]
priority1                 10
domainNumber              4
network_transport         UDPv4
delay_mechanism           E2E
time_stamping             software
free_running              1
kernel_leap               0
inhibit_multicast_service 1
unicast_listen            %(listen)d
uds_address               %(sock)s
"""


def conf(master, **keys):
    base = {"log:logLevel": "Spew", "ptp:enabled": "true", "ptp:profile": "Telecom",
            "ptp:telecomMaster": master + ",4", "ptp:telecomLeaseSecs": "30",
            "ptp:telecomAnnounce": "0", "ptp:telecomSync": "-2", "ptp:telecomDelay": "0",
            "loop:checkInterval": "60"}
    base.update(keys)
    return "".join("%s = %s\n" % kv for kv in base.items())


class Ptp4l:
    def __init__(self, ns, ifname, folder, listen=1):
        self.cfg = os.path.join(folder, "gm-uc.cfg")
        self.log_path = os.path.join(folder, "gm-uc.log")
        with open(self.cfg, "w") as f:
            f.write(GM_UC % {"listen": listen, "sock": os.path.join(folder, "gm-uc.sock")})
        self.out = open(self.log_path, "w")
        self.proc = subprocess.Popen(ns.exec_prefix() + harness.NOCLK + [PTP4L, "-f", self.cfg, "-i", ifname, "-m"],
                                     stdout=self.out, stderr=subprocess.STDOUT)

    def signal(self, sig):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()


def Capture(ns, ifname, folder=None):
    """tshark on one interface of a namespace, PTP only."""
    return harness.Capture(ns, ifname, "udp port 319 or udp port 320")


class TelecomTest(harness.DaemonTestCase):
    def setUp(self):
        super().setUp()
        if not os.path.exists(PTP4L):
            self.skipTest("linuxptp is not installed")
        self.pair = self.cleanup(harness.VethPair())
        self.folder = tempfile.mkdtemp(prefix="qvtel-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def master(self, listen=1):
        return self.cleanup(Ptp4l(self.pair.a, self.pair.if_a, self.folder, listen))

    def test_leases_from_ptp4l(self):
        cap = self.cleanup(Capture(self.pair.b, self.pair.if_b, self.folder)) if TSHARK else None
        gm = self.master()
        d = self.daemon(conf(self.pair.addr_a), netns=self.pair.b)
        d.start()
        m = self.pair.addr_a
        d.wait_log(r"PTP Telecom sent Announce lease request for 30 seconds at 2\^0 to [^ ]+ \(%s\), domain 4" % m,
                   timeout=20, whole=True)
        d.wait_log(r"PTP Telecom [^ ]+ \(%s\) granted Announce lease of 30 seconds at 2\^0 \(renewal invited\), domain 4" % m,
                   timeout=10, whole=True)
        d.wait_log(r"granted Sync lease of 30 seconds at 2\^-2", timeout=20, whole=True)
        d.wait_log(r"granted Delay lease of 30 seconds at 2\^0", timeout=10, whole=True)
        d.wait_log(r"PTP is now a ucast slave of ", timeout=30, whole=True)
        # ptp4l sends logMessageInterval 0x7F in its unicast Syncs: the granted interval rules.
        self.assertIn("PTP Two-step Sync interval 250ms, timeout set to 3 seconds", d.log())
        # Renewal with 5 s or less left of the 30 s leases, and the Syncs keep coming.
        d.mark()
        d.wait_log(r"PTP Telecom sent Sync lease request", timeout=40)
        d.wait_log(r"granted Sync lease of 30 seconds", timeout=10)
        d.wait_log(r"granted Announce lease of 30 seconds", timeout=30)
        self.assertNotIn("PTP lost contact", d.log())
        self.assertNotIn("Did not see sync packet", d.log())
        # Shutdown cancels every lease in force.
        d.stop()
        log = d.log()
        self.assertRegex(log, r"PTP Telecom sent cancel unicast subscription of Announce, Sync, Delay to ")
        if cap:
            time.sleep(1)
            cap.stop()
            ours = "ip.src == %s && ptp" % self.pair.addr_b
            req = cap.fields(ours + " && ptp.v2.sig.tlv.tlvType == 4", "ptp.v2.sig.tlv.lengthField")
            self.assertTrue(req and all(r[0] == "6" for r in req), req)
            grants = cap.fields("ip.src == %s && ptp.v2.sig.tlv.tlvType == 5" % m, "ptp.v2.sig.tlv.lengthField")
            self.assertTrue(grants and all(g[0] == "8" for g in grants), grants)
            cancels = cap.fields(ours + " && ptp.v2.sig.tlv.tlvType == 6", "ptp.v2.sig.tlv.lengthField")
            self.assertGreaterEqual(len(cancels), 1)
            # Only the state announcements to managers go multicast; no PTP traffic of the port.
            self.assertEqual(cap.fields(ours + " && ip.dst == 224.0.1.129 && ptp.v2.messagetype != 0x0d",
                                        "frame.number"), [])
            self.assertEqual(cap.problems(ours + " && ptp.v2.messagetype == 0x0c"), "")
            ucsync = cap.fields("ip.src == %s && ip.dst == %s && ptp.v2.messagetype == 0" % (m, self.pair.addr_b),
                                "frame.number")
            self.assertGreater(len(ucsync), 20)

    @unittest.skipUnless(os.environ.get("QV_PTP_LONG") == "1", "QV_PTP_LONG=1 only (make bench)")
    def test_sync_flow_without_gap_over_five_leases(self):
        """30-second leases renewed with 5 s or less left: the unicast Syncs (4 a second) keep
        coming without a gap for five lease periods."""
        if not TSHARK:
            self.skipTest("tshark is not installed")
        cap = self.cleanup(Capture(self.pair.b, self.pair.if_b, self.folder))
        self.master()
        d = self.daemon(conf(self.pair.addr_a), netns=self.pair.b)
        d.start()
        d.wait_log(r"PTP is now a ucast slave of ", timeout=40, whole=True)
        time.sleep(5 * 30 + 5)
        d.stop()
        cap.stop()
        syncs = [float(r[0]) for r in cap.fields("ip.src == %s && ip.dst == %s && ptp.v2.messagetype == 0" % (
            self.pair.addr_a, self.pair.addr_b), "frame.time_relative")]
        self.assertGreater(syncs[-1] - syncs[0], 150)
        gap = max(b - a for a, b in zip(syncs, syncs[1:]))
        renewals = len(cap.fields("ip.src == %s && ptp.v2.sig.tlv.tlvType == 4 && ptp.v2.sig.tlv.messageType == 0"
                                  % self.pair.addr_b, "frame.number"))
        sys.stderr.write("\n  %d unicast Syncs over %.0f s, longest gap %.3f s, %d Sync lease requests\n" % (
            len(syncs), syncs[-1] - syncs[0], gap, renewals))
        self.assertLess(gap, 1.0)
        self.assertGreaterEqual(renewals, 5)

    def test_silent_master(self):
        self.master(listen=0)
        d = self.daemon(conf(self.pair.addr_a), netns=self.pair.b)
        d.start()
        d.wait_log(r"PTP Telecom received no response from %s, domain 4; waiting 30 seconds" % self.pair.addr_a,
                   timeout=20, whole=True)
        self.assertEqual(d.log().count("PTP Telecom sent Announce lease request"), 3)
        self.assertNotIn("sent cancel unicast subscription", d.log())
        d.mark()
        d.wait_log(r"PTP Telecom sent Announce lease request", timeout=40)

    def test_lost_master_and_reload(self):
        """A stopped parent is lost with a "Lost master" fault record (FAULT_LOG read by a small
        management client); after it continues, new leases; a reload with ptp:enabled 0
        cancels every lease in force."""
        gm = self.master()
        d = self.daemon(conf(self.pair.addr_a), netns=self.pair.b)
        d.start()
        d.wait_log(r"PTP is now a ucast slave of ", timeout=40, whole=True)
        d.mark()
        gm.signal(signal.SIGSTOP)
        d.wait_log(r"PTP lost contact with [^ ]+ \(%s\): Did not see" % self.pair.addr_a, timeout=20)
        d.mark()
        gm.signal(signal.SIGCONT)
        d.wait_log(r"PTP is now a ucast slave of ", timeout=60)
        # The fault log keeps the loss; read it with port 320 free in the master's namespace
        # (ptp4l sends no cancel when terminated: our leases stay in force).
        gm.close()
        records = fault_log(self.pair.a, self.pair.addr_b)
        self.assertTrue(any(r[:2] == (3, "Lost master") for r in records), records)
        # A reload to another profile cancels every lease in force; so does ptp:enabled 0 (with the
        # master back and the leases granted again).
        for key, value in (("ptp:profile", "E2E"), ("ptp:enabled", "false")):
            with self.subTest(reload=key):
                if key == "ptp:enabled":
                    gm = self.master()
                    d.write_conf(conf(self.pair.addr_a))
                    d.mark()
                    d.signal(signal.SIGHUP)
                    d.wait_log(r"PTP is now a ucast slave of ", timeout=60)
                d.mark()
                d.write_conf(conf(self.pair.addr_a, **{key: value}))
                d.signal(signal.SIGHUP)
                d.wait_log(r"PTP Telecom sent cancel unicast subscription of Announce, Sync, Delay to ", timeout=20)

    def scripted(self, scenario):
        """Our daemon against the scripted master: (daemon, path of the master's output)."""
        out_path = os.path.join(self.folder, scenario + ".out")
        args = [scenario]
        if scenario == "stranger":
            stranger = self.pair.addr_a.rsplit(".", 1)[0] + ".9"
            self.pair.a.run(["ip", "addr", "add", stranger + "/24", "dev", self.pair.if_a])
            args.append(stranger)
        out = open(out_path, "w")
        proc = subprocess.Popen(self.pair.a.exec_prefix() + harness.NOCLK +
                                ["python3", os.path.join(os.path.dirname(os.path.abspath(__file__)), "ptp_telecom_master.py")] + args,
                                stdout=out, stderr=subprocess.STDOUT)

        def stop():
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            out.close()
        self.addCleanup(stop)
        d = self.daemon(conf(self.pair.addr_a), netns=self.pair.b)
        d.start()
        return d, out_path, stop

    def test_scripted_master(self):
        m = self.pair.addr_a
        cases = [
            ("deny", [r"PTP Telecom [^ ]+ \(%s\) denied Announce lease at 2\^0, domain 4; retrying at 2\^1" % m,
                      r"denied Announce lease at 2\^3, domain 4; retrying at 2\^4",
                      r"denied Announce lease at 2\^4, domain 4; waiting 60 seconds",
                      r"PTP Telecom %s, domain 4, denied Announce lease; cancelling subscription\(s\) and "
                      r"waiting 60 seconds" % m,
                      # the Announces it sends all the same are refused (lease failure)
                      r"PTP messages rejected by reason: [^\n]*\bcode 36 \"[^\"]*\" [1-9]"], None),
            ("cancel", [r"granted Announce lease of 30 seconds",
                        r"PTP Telecom 001122-fffe-334455.1 \(%s\) terminated Announce lease, domain 4; waiting 60 "
                        r"seconds" % m], "rx 7 b"),
            ("domain", [r"Telecom grant reply from %s \(001122-fffe-334455.1\) targets domain 5 instead of 4; "
                        r"ignoring" % m], None),
        ]
        for scenario, lines, received in cases:
            with self.subTest(scenario):
                cap = Capture(self.pair.b, self.pair.if_b, self.folder) if TSHARK else None
                if cap:
                    self.addCleanup(cap.close)
                d, out_path, stop = self.scripted(scenario)
                for line in lines:
                    d.wait_log(line, timeout=15, whole=True)
                if received:
                    harness.wait_for(lambda: received in read(out_path), 5, what=received)
                self.assertNotIn("PTP is now calibrating", d.log())
                d.stop()
                d.close()
                stop()  # frees port 320 for the next scenario
                if cap:
                    # Our REQUESTs, CANCELs and the ACKNOWLEDGE_CANCEL dissect without warnings.
                    time.sleep(1)
                    cap.stop()
                    ours = "ip.src == %s && ptp.v2.messagetype == 0x0c" % self.pair.addr_b
                    self.assertEqual(cap.problems(ours), "")
                    if scenario == "cancel":
                        acks = cap.fields(ours + " && ptp.v2.sig.tlv.tlvType == 7", "ptp.v2.sig.tlv.lengthField")
                        self.assertTrue(acks and all(a[0] == "2" for a in acks), acks)

    def test_grant_from_stranger_ignored(self):
        d, _, _ = self.scripted("stranger")
        d.wait_log(r"PTP Telecom received no response from %s, domain 4; waiting 30 seconds" % self.pair.addr_a,
                   timeout=20, whole=True)
        self.assertNotIn("granted", d.log())


class TwoMasters(harness.DaemonTestCase):
    """Two ptp4l unicast masters on a bridge, both in our master table: the Telecom order
    (clockClass, then priority2, then the order of ptp:telecomMaster) picks the parent, and the
    master given up keeps only its Announce lease. Master A also serves multicast: its
    multicast Announces are refused with code 34."""

    def setUp(self):
        super().setUp()
        if not ptp_peers.have_linuxptp():
            self.skipTest("linuxptp is not installed")

    def test_order_and_the_leases_of_the_other_master(self):
        br = self.cleanup(ptp_peers.PtpBridge(2))
        (ns_a, if_a, a), (ns_b, if_b, b) = br.masters()
        cap = self.cleanup(Capture(br.s, br.if_s, br.folder)) if TSHARK else None
        base = dict(priority1=10, priority2=128, domainNumber=4, network_transport="UDPv4", delay_mechanism="E2E",
                    time_stamping="software", free_running=1, kernel_leap=0, unicast_listen=1, clockClass=90)
        gm_a = self.cleanup(ptp_peers.Ptp4l(ns_a, if_a, br.folder, dict(base), name="gmA"))
        gm_b = self.cleanup(ptp_peers.Ptp4l(ns_b, if_b, br.folder, dict(base, inhibit_multicast_service=1),
                                            name="gmB"))
        # B is listed first: with equal classes and priority2 the listing order decides.
        text = conf(b) + "ptp:telecomMaster = %s,4\n" % a
        d = self.daemon(text, netns=br.s)
        d.start()
        slave_of = r"PTP is now a ucast slave of [^\n]*\(%s\)"
        with self.subTest("equal class and priority2: the first listed"):
            d.wait_log(slave_of % re.escape(b), timeout=60, whole=True)
        with self.subTest("priority2 decides"):
            d.mark()
            self.assertIn("RESPONSE", gm_a.pmc("SET PRIORITY2 100"))
            d.wait_log(slave_of % re.escape(a), timeout=40)
            t_switch = time.time()
            time.sleep(6)
        with self.subTest("clockClass 84 beats 90"):
            d.mark()
            gm_b.set_grandmaster_settings(clockClass=84)
            d.wait_log(slave_of % re.escape(b), timeout=40)
            time.sleep(3)
        with self.subTest("A's multicast Announces are refused with 34"):
            d.wait_log(r"PTP messages rejected by reason: [^\n]*\bcode 34 \"[^\"]*\" [1-9]", timeout=15, whole=True)
            self.assertNotRegex(d.log(), r"PTP is now a mcast slave")
        d.stop()
        if not cap:
            return
        time.sleep(1)
        cap.stop()
        ours = "ip.src == %s && ptp.v2.messagetype == 0x0c" % br.addr_s
        with self.subTest("B, given up for A: Sync and Delay_Resp cancelled, its unicast Syncs stop"):
            rows = cap.fields(ours + " && ip.dst == %s && ptp.v2.sig.tlv.tlvType == 6" % b, "frame.time_epoch",
                              "ptp.v2.sig.tlv.messageType")
            first = [r for r in rows if float(r[0]) < t_switch + 6]
            kinds = {int(t, 0) for r in first for t in r[1].split(",")}
            self.assertEqual(kinds, {0x0, 0x9}, rows)
            cancelled = max(float(r[0]) for r in first)
            syncs = [float(r[0]) for r in cap.fields("ip.src == %s && ip.dst == %s && ptp.v2.messagetype == 0" % (
                b, br.addr_s), "frame.time_epoch")]
            sys.stderr.write("\n  cancels to B %s; B's unicast Syncs: %d before the last cancel, %d after it\n" % (
                [r[1] for r in first], len([t for t in syncs if t < cancelled]),
                len([t for t in syncs if cancelled < t < t_switch + 6])))
            self.assertTrue(any(t < cancelled for t in syncs))
            self.assertEqual([t for t in syncs if cancelled + 1 < t < t_switch + 6], [])
            # Its Announce lease stays: requests for Announce only, never Sync, while A is the parent.
            asked = cap.fields(ours + " && ip.dst == %s && ptp.v2.sig.tlv.tlvType == 4" % b, "frame.time_epoch",
                               "ptp.v2.sig.tlv.messageType")
            self.assertEqual({int(t, 0) for r in asked if cancelled < float(r[0]) < t_switch + 6
                              for t in r[1].split(",")} - {0xB}, set(), asked)
        self.assertEqual(cap.problems("ip.src == %s && ptp" % br.addr_s), "")


def read(path):
    with open(path) as f:
        return f.read()


def fault_log(ns, address):
    """FAULT_LOG from our daemon by a unicast GET to domain 255 from port 320 (a unicast request
    is answered there): [(severity, name, value, description)]."""
    script = r"""
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 320))
s.settimeout(3)
hdr = bytes([0x0d, 0x02]) + struct.pack(">H", 54) + bytes([255, 0, 0x04, 0]) + bytes(12) + bytes.fromhex("5566778899aabbcc0001") + struct.pack(">H", 9) + bytes([4, 0x7f])
body = b"\xff" * 10 + bytes([1, 1, 0, 0]) + struct.pack(">HHH", 1, 2, 6)
s.sendto(hdr + body, (sys.argv[1], 320))
data, _ = s.recvfrom(2048)
sys.stdout.write(data.hex())
"""
    r = ns.run(["python3", "-c", script, address], check=False, timeout=20)
    data = bytes.fromhex(r.stdout.strip())
    assert len(data) >= 56 and data[0] & 0x0F == 0x0D, r.stdout + r.stderr
    count = int.from_bytes(data[54:56], "big")
    at, records = 56, []
    for _ in range(count):
        length = int.from_bytes(data[at:at + 2], "big")
        rec = data[at + 2:at + 2 + length]
        severity, texts, p = rec[10], [], 11
        for _ in range(3):
            n = rec[p]
            texts.append(rec[p + 1:p + 1 + n].decode())
            p += 1 + n
        records.append((severity, *texts))
        at += 2 + length
    return records


if __name__ == "__main__":
    harness.main()
