#!/usr/bin/python3
"""QV2 between namespaces and as a manager: the allow list (a capture shows no answer to a
stranger), read-only, the signed reload request with its actions (reload, load defaults,
restart) and password rules, root-only management from this machine, and garbage requests."""
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import qv2lib  # noqa: E402
from test_qv2_probe import probe, py_in_ns  # noqa: E402

BASE = "ptp:enabled = false\nlog:logLevel = Debug\nloop:checkInterval = 600\nloop:errorInterval = 600\n"

TCP_ACK = ("import socket, qv2lib\ns = socket.create_connection((%r, 9909), timeout=3)\n"
           "s.sendall(qv2lib.header(1, 0, 0, 8))\nprint(s.recv(16))\n")


def reload_by_signal(d):
    """SIGHUP until the reload shows: the signal thread ignores it while the main loop is busy."""
    d.mark()
    for _ in range(5):
        d.signal(1)
        try:
            return d.wait_log("Reload parameters signal received", timeout=4)
        except AssertionError:
            continue
    raise AssertionError("no reload after five SIGHUPs")


def client_code(host, body):
    return "import qv2lib, struct\nc = qv2lib.Client(%r)\n%s" % (host, body)


class Remote(harness.DaemonTestCase):
    def test_allow_list_and_read_only(self):
        pair = self.cleanup(harness.VethPair())
        d = self.daemon(BASE + "qv2Security:allow = 10.9.9.9/32, 10.1.0.0/33\n", netns=pair.a)
        d.start()
        self.assertIn("There is 1 qv2Security error in the qvsyncd.conf file", d.read(d.startup_log_path) + d.log())
        # A capture on the daemon's side: nothing leaves port 9909 towards the stranger.
        tmp = tempfile.mkdtemp(prefix="qvcap-")
        self.addCleanup(shutil.rmtree, tmp, True)
        pcap = os.path.join(tmp, "qv2.pcap")
        cap = subprocess.Popen(pair.a.exec_prefix() + ["tshark", "-i", pair.if_a, "-f", "udp port 9909", "-w", pcap],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (cap.poll() is None and cap.kill(), cap.wait()))
        time.sleep(2)
        body = ("out = []\nfor cmd in (0, 2, 3, 4, 6, 7, 102, 128, 129, 151, 200, 203, 204, 206, 209):\n"
                "    c.sock.settimeout(0.2)\n"
                "    out.append(c.request(cmd, struct.pack('<IIII', 1, 0, 1281, 0)))\n"
                "print(sum(1 for o in out if o is not None))\n")
        r = py_in_ns(pair.b, client_code(pair.addr_a, body))
        self.assertEqual(r.stdout.strip(), "0", r.stderr)
        time.sleep(0.5)
        cap.terminate()
        cap.wait(timeout=10)
        sent = harness.run(["tshark", "-r", pcap, "-Y", "udp.srcport == 9909"], check=False).stdout.strip()
        asked = harness.run(["tshark", "-r", pcap, "-Y", "udp.dstport == 9909"], check=False).stdout.strip()
        self.assertEqual(sent, "")
        self.assertGreaterEqual(len(asked.splitlines()), 15)
        # The TCP acknowledge tells a stranger "NAK".
        self.assertIn("b'NAK\\x00'", py_in_ns(pair.b, TCP_ACK % pair.addr_a).stdout)

        # Allowed and read-only: queries answered, writes refused.
        d.write_conf(BASE + "qv2Security:allow = %s\nqv2Security:managerReadOnly = true\n" % pair.addr_b)
        reload_by_signal(d)
        time.sleep(0.5)
        r = probe(d, "-noop")  # from the daemon's own side: loopback
        self.assertEqual(r.returncode, 0)
        prog = d.path("opt/quorvan/bin/qvprobe")
        remote = lambda *a: subprocess.run(pair.b.exec_prefix() + [prog] + list(a) + [pair.addr_a], env=d.env(),
                                           capture_output=True, text=True, timeout=20)
        r = remote("-noop")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Response from %s" % pair.addr_a, r.stdout)
        r = remote("-sync")
        self.assertEqual(r.returncode, 52)
        self.assertIn('Unexpected response "R-O"', r.stderr)
        r = remote("-resetStats")
        self.assertEqual(r.returncode, 40012 & 255, r.stdout + r.stderr)
        self.assertIn("Statistics reset command from %s refused" % pair.addr_b, d.log())
        r = remote("-resetTimings")
        self.assertEqual(r.returncode, 40012 & 255, r.stdout + r.stderr)
        r = remote("-stats")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("b'ACK\\x00'", py_in_ns(pair.b, TCP_ACK % pair.addr_a).stdout)
        self.assertEqual(d.stop(), 0)


class SignedReload(harness.DaemonTestCase):
    def serial(self, d):
        return int(d.state()["serialNumber"].replace("-", ""), 16)

    def reload(self, d, action, password=None, key_id=qv2lib.BUILTIN_KEY, serial=None, user=None):
        serial = self.serial(d) if serial is None else serial
        req = qv2lib.reload_request(7, action, serial, password=password, key_id=key_id)
        r = py_in_ns(d.netns, client_code("127.0.0.1", "r = c.request(0, raw=bytes.fromhex(%r))\n"
                                                        "print(r.hex() if r else 'none')" % req.hex()), user=user)
        out = r.stdout.strip()
        self.assertNotEqual(out, "none", r.stderr)
        reply = bytes.fromhex(out)
        self.assertEqual(len(reply), 12)
        self.assertEqual(reply[:6], req[:6])
        return struct.unpack_from("<I", reply, 8)[0]

    def test_actions_and_passwords(self):
        d = self.daemon(BASE)
        d.start()
        self.assertIn("serialNumber", d.state())
        # Action 0: reload.
        d.mark()
        self.assertEqual(self.reload(d, 0), 0)
        d.wait_log("Reload parameters signal received")
        # Action 1: defaults in place, old file kept as .bak.
        d.write_conf(BASE + "# marker-line\n")
        d.mark()
        self.assertEqual(self.reload(d, 1), 0)
        d.wait_log("Reload parameters signal received")
        conf = d.read("etc/opt/quorvan/qvsyncd.conf")
        self.assertEqual(conf, d.read("opt/quorvan/etc/qvsyncd.conf.sample"))
        self.assertIn("# marker-line", d.read("etc/opt/quorvan/qvsyncd.conf.bak"))
        # Action 2 needs managerRestart (13 → status of EACCES).
        d.write_conf(BASE)
        reload_by_signal(d)
        self.assertNotEqual(self.reload(d, 2), 0)
        self.assertNotIn("Service restarting", d.log())
        # Wrong signatures: another key id, another serial.
        d.mark()
        self.assertNotEqual(self.reload(d, 0, key_id=5), 0)
        self.assertNotEqual(self.reload(d, 0, serial=self.serial(d) ^ 1), 0)
        d.wait_log(r"Reload Parms request from 127\.0\.0\.1 failed", count=2)
        self.assertNotIn("Reload parameters signal received", d.log()[d._log_offset:])
        # A non-root user of this machine is read-only: refused even with a good signature.
        self.assertNotEqual(self.reload(d, 0, user=65534), 0)
        self.assertNotEqual(self.reload(d, 1, user=65534), 0)
        self.assertEqual(self.reload(d, -1, user=65534), 0)
        r = py_in_ns(d.netns, client_code("127.0.0.1", "print(c.request(qv2lib.SYNC))"), user=65534)
        self.assertIn("R-O", r.stdout)
        r = py_in_ns(d.netns, client_code("127.0.0.1", "print(c.request(qv2lib.SYNC))"))
        self.assertIn("ACK", r.stdout)

        # Password set: type 2 → 1347, a wrong password → 86, the right one → 0.
        with open(d.path("opt/quorvan/manager.password"), "wb") as f:
            f.write(qv2lib.password_file("correct horse"))
        self.assertEqual(self.reload(d, -1), 1347)
        self.assertEqual(self.reload(d, -1, password="wrong"), 86)
        self.assertEqual(self.reload(d, -1, password="correct horse", key_id=0x1234), 0)
        os.unlink(d.path("opt/quorvan/manager.password"))
        self.assertEqual(self.reload(d, -1), 0)

        # Restart with managerRestart: the same process re-executes itself.
        d.write_conf(BASE + "qv2Security:managerRestart = true\n")
        reload_by_signal(d)
        pid = d.pid
        d.mark()
        self.assertEqual(self.reload(d, 2), 0)
        d.wait_log("Service restarting", timeout=20)
        d.wait_log(r"Next timecheck due in|Started QV2 IPv4 service", timeout=30)
        self.assertTrue(d.alive())
        self.assertEqual(d.pid, pid)
        self.assertEqual(int(d.read(d.pid_path).strip()), pid)
        self.assertEqual(d.stop(), 0)


class Garbage(harness.DaemonTestCase):
    def test_random_requests_and_no_memory_between_them(self):
        d = self.daemon(BASE)
        d.start()
        code = """
import random, struct
random.seed(13)
maxima = {6: 261, 128: 3088, 129: 3088, 200: 624, 201: 624}
def drain():
    c.sock.setblocking(False)
    try:
        while True:
            c.sock.recv(8192)
    except BlockingIOError:
        pass
    c.sock.settimeout(0.02)
for cmd in range(256):
    for length in (8, 13, 36, random.randrange(9, 513), 512):
        body = bytes(random.getrandbits(8) for _ in range(length - 8))
        drain()  # a late answer must not count for the next command
        r = c.request(cmd, body)
        if r is not None and len(r) > maxima.get(cmd, 64):
            print("oversized", cmd, length, len(r))
# What a short request gets must not depend on what came before.
def short(cmd):
    c.sock.settimeout(1)
    return c.request(cmd, b"")
def fingerprint():
    return [short(6)[249:253], short(102), short(151), short(0), c.request(200, struct.pack('<I', 0))]
before = fingerprint()
for cmd in (6, 102, 128, 151, 200, 206):
    c.request(cmd, bytes([0xFF]) * 312)
after = fingerprint()
print("same" if before == after else "differs %r %r" % (before, after))
"""
        r = py_in_ns(d.netns, client_code("127.0.0.1", code))
        self.assertNotIn("oversized", r.stdout)
        self.assertIn("same", r.stdout, r.stdout + r.stderr)
        self.assertTrue(d.alive())
        self.assertEqual(probe(d, "-noop").returncode, 0)
        # A peer's message text reaches the log without its control characters.
        py_in_ns(d.netns, client_code("127.0.0.1", "c.request(102, struct.pack('<I', 0x000103E8) + b'evil\\nline\\x1b[2J')"))
        d.wait_log(r"Message from 127\.0\.0\.1: evil\?line\?\[2J")
        self.assertEqual(d.stop(), 0)


if __name__ == "__main__":
    harness.main()
