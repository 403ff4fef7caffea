#!/usr/bin/python3
"""qvsyncd under the Telecom profile against linuxptp 3.1.1 as a unicast master: our lease
requests are granted, the port becomes a unicast slave, leases are renewed, a silent master is
waited for, and a shutdown cancels every lease. ptp4l runs free on the machine's clock without
CAP_SYS_TIME; our daemon runs on the simulated clock.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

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


class Capture:
    """tshark on one interface of a namespace, PTP only, into a pcap file."""

    def __init__(self, ns, ifname, folder):
        self.path = os.path.join(folder, "cap.pcap")
        self.proc = subprocess.Popen(ns.exec_prefix() + [TSHARK, "-q", "-i", ifname, "-w", self.path,
                                                         "-f", "udp port 319 or udp port 320"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        harness.wait_for(lambda: os.path.exists(self.path), 10, what="tshark to start")
        time.sleep(1)

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def fields(self, display_filter, *fields):
        cmd = [TSHARK, "-r", self.path, "-Y", display_filter, "-T", "fields"]
        for f in fields:
            cmd += ["-e", f]
        out = harness.run(cmd, check=False).stdout
        return [line.split("\t") for line in out.splitlines() if line.strip()]

    def expert(self, display_filter):
        """Malformed or warning entries among the packets the filter selects."""
        out = harness.run([TSHARK, "-r", self.path, "-Y", "(%s) && (_ws.malformed || _ws.expert.severity >= warning)"
                           % display_filter], check=False).stdout
        return [line for line in out.splitlines() if line.strip()]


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
            cap.close()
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
            self.assertEqual(cap.expert(ours + " && ptp.v2.messagetype == 0x0c"), [])
            ucsync = cap.fields("ip.src == %s && ip.dst == %s && ptp.v2.messagetype == 0" % (m, self.pair.addr_b),
                                "frame.number")
            self.assertGreater(len(ucsync), 20)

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


if __name__ == "__main__":
    harness.main()
