#!/usr/bin/python3
"""qvsyncd's management responder against linuxptp 3.1.1 `pmc`, with our daemon Slave of a
ptp4l grandmaster: GETs of every identifier pmc can send are answered with our data sets, a
SET and an unknown identifier get error replies, domain 255 is answered with our domain, a TARGET
naming another clock is not answered. One daemon run serves all checks.
"""
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import ptp_peers  # noqa: E402

PTP4L = shutil.which("ptp4l") or "/usr/sbin/ptp4l"
PMC = shutil.which("pmc") or "/usr/sbin/pmc"
TSHARK = shutil.which("tshark")

GM = """[global]
priority1                 10
domainNumber              0
network_transport         UDPv4
delay_mechanism           E2E
time_stamping             software
free_running              1
kernel_leap               0
logSyncInterval           -2
uds_address               %(sock)s
"""

CONF = ("log:logLevel = Spew\nptp:enabled = true\nptp:profile = E2E\nptp:delayTransport = Multicast\n"
        "ptp:domainNumber = 0\nloop:checkInterval = 60\n")

IDS = ["NULL_MANAGEMENT", "CLOCK_DESCRIPTION", "USER_DESCRIPTION", "DEFAULT_DATA_SET", "CURRENT_DATA_SET",
       "PARENT_DATA_SET", "TIME_PROPERTIES_DATA_SET", "PORT_DATA_SET", "PRIORITY1", "PRIORITY2", "DOMAIN",
       "SLAVE_ONLY", "LOG_ANNOUNCE_INTERVAL", "ANNOUNCE_RECEIPT_TIMEOUT", "LOG_SYNC_INTERVAL", "VERSION_NUMBER",
       "CLOCK_ACCURACY", "TRACEABILITY_PROPERTIES", "TIMESCALE_PROPERTIES", "DELAY_MECHANISM",
       "LOG_MIN_PDELAY_REQ_INTERVAL"]


def our_identity(log):
    """Our clockIdentity in pmc's form (xxxxxx.xxxx.xxxxxx) from the daemon's log."""
    m = re.search(r"PTP Management \"\w+ \w+\" from .* to ([0-9a-f]{6})-([0-9a-f]{4})-([0-9a-f]{6})", log)
    return m


class ManagementTest(harness.DaemonTestCase):
    def setUp(self):
        super().setUp()
        if not (os.path.exists(PTP4L) and os.path.exists(PMC)):
            self.skipTest("linuxptp is not installed")
        self.pair = self.cleanup(harness.VethPair())
        self.folder = tempfile.mkdtemp(prefix="qvmgmt-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def start_gm(self):
        cfg = os.path.join(self.folder, "gm.cfg")
        with open(cfg, "w") as f:
            f.write(GM % {"sock": os.path.join(self.folder, "gm.sock")})
        out = open(os.path.join(self.folder, "gm.log"), "w")
        proc = subprocess.Popen(self.pair.a.exec_prefix() + harness.NOCLK + [PTP4L, "-f", cfg, "-i", self.pair.if_a, "-m"],
                                stdout=out, stderr=subprocess.STDOUT)

        def stop():
            if proc.poll() is None:
                proc.terminate()
                proc.wait(5)
            out.close()
        self.addCleanup(stop)

    def pmc(self, *commands, domain=0, target=None):
        args = [PMC, "-4", "-i", self.pair.if_a, "-b", "0", "-d", str(domain)]
        cmds = (["TARGET %s" % target] if target else []) + list(commands)
        out = self.pair.a.run(args + cmds, check=False, timeout=60).stdout
        return out

    def test_pmc_against_slave(self):
        cap = None
        if TSHARK:
            path = os.path.join(self.folder, "cap.pcap")
            cap = subprocess.Popen(self.pair.b.exec_prefix() + [TSHARK, "-q", "-i", self.pair.if_b, "-w", path,
                                                                "-f", "udp port 320"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            harness.wait_for(lambda: os.path.exists(path), 10, what="tshark")
            time.sleep(1)

            def stop_cap():
                if cap.poll() is None:
                    cap.terminate()
                    cap.wait(5)
            self.addCleanup(stop_cap)
        self.start_gm()
        d = self.daemon(CONF, netns=self.pair.b)
        d.start()
        d.wait_log(r"PTP is now a mcast slave of ", timeout=60, whole=True)
        out = self.pmc("GET DEFAULT_DATA_SET")
        ident = re.search(r"\n\s*([0-9a-f]{6}\.[0-9a-f]{4}\.[0-9a-f]{6})-1 seq \d+ RESPONSE MANAGEMENT DEFAULT_DATA_SET",
                          out)
        self.assertIsNotNone(ident, out)
        own = ident.group(1)
        target = own + "-1"
        out = self.pmc(*["GET " + i for i in IDS], target=target)
        for n, i in enumerate(IDS):
            # pmc prints no name for NULL_MANAGEMENT.
            name = "" if i == "NULL_MANAGEMENT" else i
            self.assertRegex(out, r"%s seq %d RESPONSE MANAGEMENT %s\s" % (re.escape(target), n, name), i)
        self.assertRegex(out, r"slaveOnly\s+1")
        self.assertRegex(out, r"priority1\s+254")
        self.assertRegex(out, r"clockClass\s+255")
        self.assertRegex(out, r"portState\s+SLAVE")
        self.assertRegex(out, r"stepsRemoved\s+1")
        self.assertRegex(out, r"productDescription\s+Veltrane;qvsyncd;[0-9A-F]{4}-[0-9A-F]{4}")
        gm_ident = re.search(r"parentPortIdentity\s+([0-9a-f.]+)-1", out)
        self.assertIsNotNone(gm_ident, out)
        self.assertNotEqual(gm_ident.group(1), own)
        # Errors: pmc prints only the kind; the id and text are checked in the capture.
        out = self.pmc("SET PRIORITY1 5", target=target)
        self.assertIn("RESPONSE MANAGEMENT_ERROR_STATUS", out)
        out = self.pmc("GET TIME_STATUS_NP", target=target)
        self.assertIn("RESPONSE MANAGEMENT_ERROR_STATUS", out)
        # Domain 255 is answered with our domain; another clock's TARGET is not answered.
        out = self.pmc("GET DOMAIN", domain=255, target=target)
        self.assertRegex(out, r"RESPONSE MANAGEMENT DOMAIN\s+domainNumber\s+0")
        out = self.pmc("GET DOMAIN", target="001122.fffe.334455-1")
        self.assertNotIn(own, out)
        d.stop()
        if cap:
            time.sleep(1)
            cap.terminate()
            cap.wait(5)
            ours = "ip.src == %s && ptp.v2.messagetype == 0x0d" % self.pair.addr_b
            rows = harness.run([TSHARK, "-r", path, "-Y", ours + " && ptp.v2.mm.tlvType == 2", "-T", "fields",
                                "-e", "ptp.v2.mm.managementErrorId", "-e", "ptp.v2.mm.displayData"],
                               check=False).stdout
            self.assertIn("Priority1 Remote op forbidden", rows)
            self.assertIn("Unknown not implemented", rows)
            bad = harness.run([TSHARK, "-r", path, "-Y", "(%s) && (_ws.malformed || _ws.expert.severity >= warning)"
                               % ours], check=False).stdout
            self.assertEqual(bad.strip(), "")

    def test_nsm_against_us(self):
        """NetSync Monitor: linuxptp's nsm completes against us; with our clock 0.25 s ahead it
        prints an offset of -0.25 s (its clock minus ours) within 50 us."""
        nsm = shutil.which("nsm") or "/usr/sbin/nsm"
        if not os.path.exists(nsm):
            self.skipTest("nsm is not installed")
        cfg = os.path.join(self.folder, "nsm.cfg")
        with open(cfg, "w") as f:
            f.write("[global]\nnetwork_transport       UDPv4\ntime_stamping           software\n")
        cap = None
        if TSHARK:
            path = os.path.join(self.folder, "nsm.pcap")
            cap = subprocess.Popen(self.pair.b.exec_prefix() + [TSHARK, "-q", "-i", self.pair.if_b, "-w", path,
                                                                "-f", "udp port 319 or udp port 320"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            harness.wait_for(lambda: os.path.exists(path), 10, what="tshark")

            def stop_cap():
                if cap.poll() is None:
                    cap.terminate()
                    cap.wait(5)
            self.addCleanup(stop_cap)
            time.sleep(1)
        d = self.daemon(CONF, netns=self.pair.b, clock="sim:offset=+0.25,freq=0")
        d.start()
        d.wait_log(r"Started PTP IPv4 service on \[ALL\]:319/udp", timeout=20, whole=True)
        time.sleep(1)

        def read(path):
            with open(path) as f:
                return f.read()
        # Two sessions: the second nsm run repeats the same first datagram (sequence 0), which is
        # answered again (the listener's duplicate filter forgets an entry after a second).
        # nsm quits at the end of its input: stdin stays open until the measurement is printed.
        offsets = []
        for session in range(2):
            out_path = os.path.join(self.folder, "nsm%d.out" % session)
            with open(out_path, "w") as out:
                p = subprocess.Popen(self.pair.a.exec_prefix() + harness.NOCLK + [nsm, "-f", cfg, "-i", self.pair.if_a,
                                                                                   "NSM " + self.pair.addr_b],
                                     stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT)
                try:
                    harness.wait_for(lambda: "lastSyncTimestamp" in read(out_path), 15,
                                     what="nsm's measurement (session %d)" % (session + 1))
                finally:
                    p.kill()
                    p.wait()
                    p.stdin.close()
            text = read(out_path)
            self.assertIn("NSM MEASUREMENT COMPLETE", text)
            m = re.search(r"\n\s*offset\s+(-?\d+)", text)
            self.assertIsNotNone(m, text)
            offsets.append(int(m.group(1)))
            time.sleep(1.5)
        print("nsm offsets %s ns" % offsets)
        for o in offsets:
            self.assertLess(abs(o + 250000000), 50000, offsets)
        if cap:
            time.sleep(1)
            cap.terminate()
            cap.wait(5)
            ours = "ip.src == %s && ptp" % self.pair.addr_b
            lengths = harness.run([TSHARK, "-r", path, "-Y", ours + " && ptp.v2.messagetype == 9", "-T", "fields",
                                   "-e", "udp.length"], check=False).stdout.split()
            self.assertTrue(lengths and all(n == "140" for n in lengths), lengths)  # 132 + UDP header
            bad = harness.run([TSHARK, "-r", path, "-Y", "(%s) && (_ws.malformed || _ws.expert.severity >= warning)"
                               % ours], check=False).stdout
            self.assertEqual(bad.strip(), "")

    def test_management_client_for_what_pmc_cannot_send(self):
        """SET and COMMAND NULL_MANAGEMENT, FAULT_LOG, FAULT_LOG_RESET, TIME, UTC_PROPERTIES,
        UNICAST_NEGOTIATION_ENABLE, ACCEPTABLE_MASTER_TABLE_ENABLED, 0x3000, 0x3001 and our own
        0xDEED-0xDEEF, each sent as a 54-byte request by a small client (no ptp4l runs beside it,
        so port 320 is its own): every one is answered with its id and the right action, the
        reset leaves a "Fault log cleared" record, and every reply dissects cleanly."""
        cap = ptp_peers.Capture(self.pair.b, self.pair.if_b) if TSHARK else None
        if cap:
            self.addCleanup(cap.close)
        d = self.daemon(CONF, netns=self.pair.b)
        d.start()
        d.wait_log(r"Started PTP IPv4 service on \[ALL\]:320/udp", timeout=20, whole=True)
        GET, SET, RESPONSE, COMMAND, ACK = 0, 1, 2, 3, 4
        requests = [(0x0000, SET), (0x0000, COMMAND), (0x0006, GET), (0x0007, COMMAND), (0x0006, GET),
                    (0x200F, GET), (0x2011, GET), (0x2014, GET), (0x201B, GET), (0x3000, GET), (0x3001, GET),
                    (0xDEED, GET), (0xDEEE, GET), (0xDEEF, GET)]
        replies = management_exchange(self.pair.a, self.pair.addr_b, requests)
        for (ident, action), reply in zip(requests, replies):
            with self.subTest("%04X action %d" % (ident, action)):
                self.assertIsNotNone(reply, "no reply")
                self.assertEqual(reply[46] & 0x0F, ACK if action == COMMAND else RESPONSE)
                self.assertEqual(struct.unpack_from(">HHH", reply, 48)[0::2], (1, ident))
        # FAULT_LOG after the reset holds the record of the reset (none before it on a fresh start).
        names = [r[1] for r in fault_records(replies[4])]
        self.assertIn("Fault log cleared", names)
        d.stop()
        if cap:
            cap.stop()
            self.assertEqual(cap.problems("ip.src == %s" % self.pair.addr_b), "")
            self.assertGreaterEqual(len(cap.fields("ip.src == %s && ptp.v2.messagetype == 0x0d" % self.pair.addr_b,
                                                   "frame.number")), len(requests))

    def test_two_daemons_log_each_others_announcements(self):
        a = self.daemon(CONF, netns=self.pair.a)
        b = self.daemon(CONF, netns=self.pair.b)
        a.start()
        b.start()
        for d, other in ((a, self.pair.addr_b), (b, self.pair.addr_a)):
            d.wait_log(r"%s, domain 0, announced state change: Listening, service started" % re.escape(other),
                       timeout=20, whole=True)
        b.stop()
        a.wait_log(r"%s, domain 0, announced state change: \w+, service stopped" % re.escape(self.pair.addr_b),
                   timeout=20, whole=True)


def management_exchange(ns, address, requests):
    """Sends each (managementId, action) as a 54-byte unicast Management request to domain 0 from
    port 320 of `ns` and waits up to 3 s for its reply: [reply bytes or None]."""
    script = r"""
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 320))
s.settimeout(3)
for n, item in enumerate(sys.argv[2:]):
    ident, action = (int(x, 0) for x in item.split(":"))
    hdr = bytes([0x0d, 0x02]) + struct.pack(">H", 54) + bytes([0, 0, 0x04, 0]) + bytes(12)
    hdr += bytes.fromhex("5566778899aabbcc0001") + struct.pack(">H", 100 + n) + bytes([4, 0x7f])
    body = b"\xff" * 10 + bytes([1, 1, action, 0]) + struct.pack(">HHH", 1, 2, ident)
    s.sendto(hdr + body, (sys.argv[1], 320))
    try:
        while True:
            data, _ = s.recvfrom(2048)
            if len(data) >= 34 and struct.unpack_from(">H", data, 30)[0] == 100 + n:
                break
        print(data.hex(), flush=True)
    except socket.timeout:
        print("none", flush=True)
"""
    args = ["%#x:%d" % r for r in requests]
    out = ns.run(["python3", "-c", script, address] + args, check=False, timeout=60).stdout.split()
    return [None if line == "none" else bytes.fromhex(line) for line in out] + [None] * (len(requests) - len(out))


def fault_records(reply):
    """[(severity, name, value, description)] of a FAULT_LOG response."""
    count = struct.unpack_from(">H", reply, 54)[0]
    at, records = 56, []
    for _ in range(count):
        length = struct.unpack_from(">H", reply, at)[0]
        rec = reply[at + 2:at + 2 + length]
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
