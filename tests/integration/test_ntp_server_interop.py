#!/usr/bin/python3
"""The NTP server and NTPQ responder against real clients: ntpsec's ntpdig and ntpq, and
tshark's dissector. Two servers are tried: the handler on its own (the loopback server of the
servers unit-test program) and, where it answers NTP, the real qvsyncd fed by a chronyd."""
import json
import os
import signal
import subprocess
import tempfile
import time
import unittest

import harness

NTPQ = os.path.join(harness.PEERS_ROOT, "usr/bin/ntpq")
TEST_SERVERS = os.path.join(harness.BUILD_DIR, "test_servers")
VERSION = "5.2.b.20260302"
# Server keys (this system's format) and the same keys for ntpdig (ntpsec's format), plus a key
# the server does not know.
SERVER_KEYS = "1 MD5 secret\n2 SHA1 0123456789abcdef0123456789abcdef01234567\nTrustedKey 1 2\n"
CLIENT_KEYS = ("1 MD5 secret\n2 SHA1 0123456789abcdef0123456789abcdef01234567\n"
               "3 MD5 unknownkey\n")


# Sends mode-6 requests that ntpq would not send (unknown association, unknown opcode, a
# request with the response bit) and prints flags2, the error byte and the count of each reply.
RAW_CONTROL_REQUESTS = """
import socket, struct
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(2)
for seq, (flags2, assoc) in enumerate([(2, 1554), (9, 0), (0x82, 0)], 1):
    s.sendto(struct.pack(">BBHHHHH", 0x16, flags2, seq, 0, assoc, 0, 0), ("127.0.0.1", 123))
    r = s.recv(1024)
    print("%02x%02x%04x" % (r[1], r[4], struct.unpack(">H", r[10:12])[0]), len(r))
"""


# Whether anything answers a client request on 127.0.0.1:123 (before the first time check the
# answer is stratum 16, which ntpdig would only report as "stratum too high").
RAW_CLIENT_PROBE = """
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1)
for _ in range(5):
    try:
        s.sendto(b"\\x23" + bytes(47), ("127.0.0.1", 123))
        if len(s.recv(1024)) >= 48:
            print("answered")
            break
    except OSError:
        time.sleep(0.5)
"""


def ntpdig(ns, *args):
    return ns.run(["ntpdig", "-j", "-t", "1"] + list(args), check=False, timeout=20)


def ntpq(ns, *commands, host="127.0.0.1"):
    cmd = ["/usr/bin/python3", NTPQ, "-c", "timeout 1000"]
    for c in commands:
        cmd += ["-c", c]
    return ns.run(cmd + [host], check=False, timeout=30)


class LoopbackServer:
    """The handler behind a plain UDP socket on 127.0.0.1:123 inside `ns`."""

    def __init__(self, ns, synced, keys_path, seconds=60):
        self.dir = tempfile.mkdtemp(prefix="qvntp-")
        ready = os.path.join(self.dir, "ready")
        env = dict(os.environ, QV_NTP_SERVE="1", QV_NTP_SYNCED="1" if synced else "0",
                   QV_NTP_KEYS=keys_path, QV_NTP_SECONDS=str(seconds), QV_NTP_READY=ready)
        self.out = open(os.path.join(self.dir, "out"), "w")
        self.proc = subprocess.Popen(
            ns.exec_prefix() + harness.NOCLK +
            [TEST_SERVERS, "--gtest_also_run_disabled_tests", "--gtest_filter=NtpLoopbackServer.DISABLED_Serve"],
            env=env, stdout=self.out, stderr=subprocess.STDOUT)
        harness.wait_for(lambda: os.path.exists(ready) or self.proc.poll() is not None, 10, what="loopback server")
        if self.proc.poll() is not None:
            raise AssertionError("loopback server exited: " + open(os.path.join(self.dir, "out")).read())

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.out.close()
        subprocess.run(["rm", "-rf", self.dir])


class Capture:
    """tshark on lo inside a namespace, UDP port 123."""

    def __init__(self, ns):
        self.file = tempfile.mktemp(prefix="qvntp-", suffix=".pcap")
        self.proc = subprocess.Popen(ns.exec_prefix() + ["tshark", "-i", "lo", "-f", "udp port 123", "-w", self.file],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        line = ""
        deadline = time.monotonic() + 20
        while "Capturing on" not in line and time.monotonic() < deadline:
            line = self.proc.stderr.readline()
            if not line and self.proc.poll() is not None:
                raise AssertionError("tshark did not start")

    def stop(self):
        time.sleep(0.5)
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(timeout=20)
        self.proc.stderr.close()

    def read(self, *args):
        return harness.run(["tshark", "-r", self.file] + list(args)).stdout

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if os.path.exists(self.file):
            os.unlink(self.file)


class NtpClientChecks:
    """Checks shared by both server kinds: self.ns is the namespace, and self.start(synced)
    starts a server on 127.0.0.1:123 with SERVER_KEYS."""

    def setUp(self):
        harness.require_root(self)
        self.keys_dir = tempfile.mkdtemp(prefix="qvkeys-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.keys_dir])
        self.client_keys = os.path.join(self.keys_dir, "ntpsec.keys")
        with open(self.client_keys, "w") as f:
            f.write(CLIENT_KEYS)
        os.chmod(self.client_keys, 0o600)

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
                self.assertGreaterEqual(reply["stratum"], 1)
                self.assertLess(reply["stratum"], 16)
                self.assertLess(abs(reply["offset"]), 0.5)

    def test_ntpdig_rejects_unknown_key(self):
        self.start(synced=True)
        r = ntpdig(self.ns, "-a", "3", "-k", self.client_keys, "127.0.0.1")
        self.assertNotEqual(r.returncode, 0, r.stdout)

    def test_ntpdig_refuses_time_before_first_check(self):
        self.start(synced=False)
        for args in ([], ["-a", "1", "-k", self.client_keys]):
            with self.subTest(args=args):
                r = ntpdig(self.ns, *(args + ["127.0.0.1"]))
                self.assertNotEqual(r.returncode, 0, r.stdout)
                self.assertIn("stratum too high", r.stderr)

    def test_ntpq_system_variables(self):
        self.start(synced=True)
        r = ntpq(self.ns, "rv")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"associd=0 status=[0-3][67]15 ")
        self.assertIn('version="qvsyncd %s"' % VERSION, r.stdout)
        self.assertIn('processor="x86_x64"', r.stdout)
        self.assertRegex(r.stdout, r"reftime=[0-9a-f]{8}\.[0-9a-f]{8}")

    def test_ntpq_status_before_first_check(self):
        self.start(synced=False)
        r = ntpq(self.ns, "rv")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("associd=0 status=c018 leap_alarm", r.stdout)
        self.assertIn("reftime=00000000.00000000", r.stdout)


class LoopbackHandler(NtpClientChecks, unittest.TestCase):
    """The handler alone, with a fixed table of two associations (NTP 192.0.2.1, PTP 192.0.2.2)."""

    def setUp(self):
        super().setUp()
        if not os.path.exists(TEST_SERVERS):
            self.fail("test_servers not built in %s" % harness.BUILD_DIR)
        self.ns = harness.Netns()
        self.addCleanup(self.ns.close)
        self.server_keys = os.path.join(self.keys_dir, "qvsyncd.keys")
        with open(self.server_keys, "w") as f:
            f.write(SERVER_KEYS)

    def start(self, synced):
        server = LoopbackServer(self.ns, synced, self.server_keys)
        self.addCleanup(server.close)
        return server

    def test_ntpq_associations(self):
        self.start(synced=True)
        r = ntpq(self.ns, "as")
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = [line.split() for line in r.stdout.splitlines() if line.strip()[:1].isdigit()]
        self.assertEqual([(row[1], row[2]) for row in rows], [("1552", "961a"), ("1553", "9014")])
        r = ntpq(self.ns, "rv 1552")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("associd=1552 status=961a", r.stdout)
        for text in ("srcadr=192.0.2.1", "dstport=123", "stratum=2", "refid=198.51.100.1", "hpoll=6",
                     "reach=377"):
            self.assertIn(text, r.stdout)
        r = ntpq(self.ns, "rv 1553")
        self.assertIn("dstport=319", r.stdout)
        self.assertIn("refid=PTP", r.stdout)
        r = ntpq(self.ns, "rv 1554")
        self.assertIn("Unknown associd", r.stdout + r.stderr)
        r = ntpq(self.ns, "peers")
        self.assertRegex(r.stdout, r"\*192\.0\.2\.1 +198\.51\.100\.1 +2 ")

    def test_tshark_dissects_replies_cleanly(self):
        self.start(synced=True)
        cap = Capture(self.ns)
        self.addCleanup(cap.close)
        self.dig_ok("127.0.0.1")
        self.dig_ok("-a", "1", "-k", self.client_keys, "127.0.0.1")
        self.dig_ok("-a", "2", "-k", self.client_keys, "127.0.0.1")
        ntpq(self.ns, "rv", "as", "rv 1552")
        # ntpq never asks for an association it was not told about: send the error cases raw.
        raw = self.ns.run(["/usr/bin/python3", "-c", RAW_CONTROL_REQUESTS], timeout=30)
        self.assertEqual(raw.stdout.split(), ["c2040004", "16", "c9010004", "16", "c2020004", "16"])
        cap.stop()
        bad = cap.read("-Y", "_ws.malformed || _ws.expert.severity >= warning")
        self.assertEqual(bad.strip(), "", bad)
        replies = cap.read("-Y", "udp.srcport == 123 && ntp.flags.mode == 4", "-T", "fields",
                           "-e", "ntp.stratum", "-e", "ntp.keyid", "-e", "udp.length").split("\n")
        replies = [r.split("\t") for r in replies if r.strip()]
        self.assertEqual(len(replies), 3, replies)
        self.assertEqual(sorted(r[2] for r in replies), ["56", "76", "80"])  # 48, 68 and 72 bytes
        self.assertEqual({r[0] for r in replies}, {"3"})
        ctrl = cap.read("-Y", "udp.srcport == 123 && ntp.flags.mode == 6", "-T", "fields",
                        "-e", "ntp.ctrl.flags2.r", "-e", "ntp.ctrl.flags2.error", "-e", "ntp.ctrl.associd")
        rows = [r.split("\t") for r in ctrl.splitlines() if r.strip()]
        self.assertTrue(rows, ctrl)
        self.assertTrue(all(r[0] in ("1", "True") for r in rows), rows)
        self.assertIn("1554", [r[2] for r in rows if r[1] in ("1", "True")])


class RealDaemon(NtpClientChecks, harness.DaemonTestCase):
    """qvsyncd with its NTP server on, synchronised from a chronyd over a veth pair."""

    def setUp(self):
        harness.DaemonTestCase.setUp(self)
        NtpClientChecks.setUp(self)
        self.pair = self.cleanup(harness.VethPair())
        self.ns = self.pair.b

    def start(self, synced):
        conf = ("ptp:enabled = false\nlog:logLevel = Debug\nnetwork:ntpServerEnabled = true\n"
                "network:ntpqEnabled = true\nloop:checkInterval = 64\n")
        if synced:
            self.cleanup(harness.Chronyd(self.pair.a, bind=self.pair.addr_a))
            conf += "timesource = %s proto ntp samples 2 delay 100\n" % self.pair.addr_a
        d = self.daemon(conf, netns=self.ns)
        with open(d.path("etc/opt/quorvan/qvsyncd.keys"), "w") as f:
            f.write(SERVER_KEYS)
        d.start()
        probe = self.ns.run(["/usr/bin/python3", "-c", RAW_CLIENT_PROBE], check=False, timeout=30)
        if probe.stdout.strip() != "answered":
            self.skipTest("qvsyncd does not answer NTP in this build")
        if synced:
            harness.wait_for(lambda: ntpdig(self.ns, "127.0.0.1").returncode == 0, 30,
                             interval=1, what="the first successful time check")
        return d


if __name__ == "__main__":
    harness.main()
