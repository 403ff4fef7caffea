#!/usr/bin/python3
"""qvsyncd's NTP server and NTPQ responder against real clients: ntpsec's ntpdig and ntpq, and
tshark's dissector. The daemon runs in its own namespace with keys, synchronised from a chronyd
across a veth pair (or not synchronised at all); the clients ask it on 127.0.0.1:123."""
import json
import os
import subprocess
import tempfile

import harness

NTPQ = os.path.join(harness.PEERS_ROOT, "usr/bin/ntpq")
VERSION = "5.2.b.20260302"
# Server keys (this system's format) and the same keys for ntpdig (ntpsec's format), plus a key
# the server does not know.
SHA_KEYS = ("4 SHA256 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n"
            "5 SHA512 ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100\n")
SERVER_KEYS = "1 MD5 secret\n2 SHA1 0123456789abcdef0123456789abcdef01234567\nTrustedKey 1 2 4 5\n" + SHA_KEYS
CLIENT_KEYS = ("1 MD5 secret\n2 SHA1 0123456789abcdef0123456789abcdef01234567\n"
               "3 MD5 unknownkey\n" + SHA_KEYS)
CONF = ("ptp:enabled = false\nlog:logLevel = Debug\nnetwork:ntpServerEnabled = true\n"
        "network:ntpqEnabled = true\nloop:checkInterval = 64\nloop:errorInterval = 15\n")

# Mode-6 requests that ntpq would not send (an association it was not told about, an unknown
# opcode, a request with the response bit); prints flags2, error byte, count and length.
RAW_CONTROL_REQUESTS = """
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(2)
for seq, (flags2, assoc) in enumerate([(2, int(sys.argv[1])), (9, 0), (0x82, 0)], 1):
    s.sendto(struct.pack(">BBHHHHH", 0x16, flags2, seq, 0, assoc, 0, 0), ("127.0.0.1", 123))
    r = s.recv(1024)
    print("%02x%02x%04x" % (r[1], r[4], struct.unpack(">H", r[10:12])[0]), len(r))
"""


def ntpdig(ns, *args):
    return ns.run(["ntpdig", "-j", "-t", "1"] + list(args), check=False, timeout=20)


def ntpq(ns, *commands, host="127.0.0.1"):
    cmd = ["/usr/bin/python3", NTPQ, "-c", "timeout 1000"]
    for c in commands:
        cmd += ["-c", c]
    return ns.run(cmd + [host], check=False, timeout=30)


def Capture(ns):
    """tshark on lo inside a namespace, UDP port 123."""
    return harness.Capture(ns, "lo", "udp port 123")


class NtpServer(harness.DaemonTestCase):
    def setUp(self):
        super().setUp()
        self.pair = self.cleanup(harness.VethPair())
        self.ns = self.pair.b
        keys_dir = tempfile.mkdtemp(prefix="qvkeys-")
        self.addCleanup(subprocess.run, ["rm", "-rf", keys_dir])
        self.client_keys = os.path.join(keys_dir, "ntpsec.keys")
        with open(self.client_keys, "w") as f:
            f.write(CLIENT_KEYS)
        os.chmod(self.client_keys, 0o600)

    def start(self, synced):
        conf = CONF
        if synced:
            self.cleanup(harness.Chronyd(self.pair.a, bind=self.pair.addr_a))
            conf += "timesource = %s proto ntp samples 2 delay 100\n" % self.pair.addr_a
        d = self.daemon(conf, netns=self.ns)
        with open(d.path("etc/opt/quorvan/qvsyncd.keys"), "w") as f:
            f.write(SERVER_KEYS)
        d.start()
        if synced:
            # A first check that finds chronyd not yet answering is retried after 15 s.
            harness.wait_for(lambda: ntpdig(self.ns, "127.0.0.1").returncode == 0, 50,
                             interval=1, what="the first successful time check")
        return d

    def dig_ok(self, *args):
        r = ntpdig(self.ns, *args)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def test_ntpdig_accepts_time_when_synchronised(self):
        self.start(synced=True)
        for args in ([], ["-a", "1", "-k", self.client_keys], ["-a", "2", "-k", self.client_keys]):
            with self.subTest(args=args):
                reply = self.dig_ok(*(args + ["127.0.0.1"]))
                self.assertEqual(reply["leap"], "no-leap")
                self.assertEqual(reply["stratum"], 9, "one below chronyd's local stratum 8")
                self.assertLess(abs(reply["offset"]), 0.5)

    def test_ntpdig_rejects_reply_to_unknown_key(self):
        d = self.start(synced=True)
        r = ntpdig(self.ns, "-a", "3", "-k", self.client_keys, "127.0.0.1")
        self.assertNotEqual(r.returncode, 0, r.stdout)
        d.wait_log(r"Could not verify signed request from 127\.0\.0\.1 using key 3; Auth key not found", whole=True)

    def test_before_first_check(self):
        self.start(synced=False)
        for args in ([], ["-a", "1", "-k", self.client_keys]):
            with self.subTest(args=args):
                r = ntpdig(self.ns, *(args + ["127.0.0.1"]))
                self.assertNotEqual(r.returncode, 0, r.stdout)
                self.assertIn("stratum too high", r.stderr)
        r = ntpq(self.ns, "rv")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("associd=0 status=c018 leap_alarm", r.stdout)
        self.assertIn("reftime=00000000.00000000", r.stdout)

    def test_ntpq_variables_and_associations(self):
        self.start(synced=True)
        r = ntpq(self.ns, "rv")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"associd=0 status=0615 leap_none, sync_ntp")
        self.assertIn('version="qvsyncd %s"' % VERSION, r.stdout)
        self.assertIn('processor="x86_x64"', r.stdout)
        self.assertRegex(r.stdout, r"reftime=[0-9a-f]{8}\.[0-9a-f]{8}")
        self.assertNotIn("reftime=00000000.00000000", r.stdout)

        r = ntpq(self.ns, "as")
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = [line.split() for line in r.stdout.splitlines() if line.strip()[:1].isdigit()]
        self.assertEqual([(row[1], row[2]) for row in rows], [("1552", "961a")], r.stdout)

        r = ntpq(self.ns, "rv 1552")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("associd=1552 status=961a", r.stdout)
        for text in ("srcadr=%s" % self.pair.addr_a, "dstport=123", "stratum=8", "hpoll=6", "pmode=4"):
            self.assertIn(text, r.stdout)
        r = ntpq(self.ns, "peers")
        self.assertRegex(r.stdout, r"\*%s +\S+ +8 " % self.pair.addr_a.replace(".", r"\."))

    def test_ntpq_disabled(self):
        d = self.daemon(CONF.replace("ntpqEnabled = true", "ntpqEnabled = false"), netns=self.ns)
        d.start()
        r = ntpq(self.ns, "rv")
        self.assertNotIn("associd=0", r.stdout)
        self.assertIn("timed out", (r.stdout + r.stderr).lower())
        r = ntpdig(self.ns, "127.0.0.1")
        self.assertIn("stratum too high", r.stderr, "time requests are still answered")

    def test_tshark_dissects_replies_cleanly(self):
        self.start(synced=True)
        cap = Capture(self.ns)
        self.addCleanup(cap.close)
        self.dig_ok("127.0.0.1")
        self.dig_ok("-a", "1", "-k", self.client_keys, "127.0.0.1")
        self.dig_ok("-a", "2", "-k", self.client_keys, "127.0.0.1")
        self.dig_ok("-a", "4", "-k", self.client_keys, "127.0.0.1")  # SHA256, whole MAC
        self.dig_ok("-a", "5", "-k", self.client_keys, "127.0.0.1")  # SHA512, whole MAC
        ntpq(self.ns, "rv", "as", "rv 1552")
        raw = self.ns.run(["/usr/bin/python3", "-c", RAW_CONTROL_REQUESTS, "1553"], timeout=30)
        self.assertEqual(raw.stdout.split(), ["c2040004", "16", "c9030004", "16", "c2020004", "16"])
        cap.stop()
        bad = cap.read("-Y", "_ws.malformed || _ws.expert.severity >= warning")
        self.assertEqual(bad.strip(), "", bad)
        replies = cap.read("-Y", "udp.srcport == 123 && ntp.flags.mode == 4", "-T", "fields",
                           "-e", "ntp.stratum", "-e", "ntp.keyid", "-e", "udp.length", "-e", "ntp.refid").split("\n")
        replies = [r.split("\t") for r in replies if r.strip()]
        # 48, 68, 72, 84 and 116 bytes
        self.assertEqual(sorted(r[2] for r in replies), ["124", "56", "76", "80", "92"], replies)
        self.assertEqual({r[0] for r in replies}, {"9"})
        source_hex = "".join("%02x" % int(octet) for octet in self.pair.addr_a.split("."))
        self.assertEqual({r[3] for r in replies}, {source_hex}, "the reference is the source used")
        self.assertEqual(sorted(int(r[1], 16) if r[1] else 0 for r in replies), [0, 1, 2, 4, 5])
        ctrl = cap.read("-Y", "udp.srcport == 123 && ntp.flags.mode == 6", "-T", "fields",
                        "-e", "ntp.ctrl.flags2.r", "-e", "ntp.ctrl.flags2.error", "-e", "ntp.ctrl.associd")
        rows = [r.split("\t") for r in ctrl.splitlines() if r.strip()]
        self.assertTrue(rows, ctrl)
        self.assertTrue(all(r[0] in ("1", "True") for r in rows), rows)
        self.assertIn("1553", [r[2] for r in rows if r[1] in ("1", "True")])


if __name__ == "__main__":
    harness.main()
