#!/usr/bin/python3
"""What qvsyncd's NTP server claims, and whom it answers, against real clients.

- In test mode the clock is not corrected (here it stays 0.25 s ahead): the server reports itself
  unsynchronised, and ntpdig and chronyd refuse it; ntpq shows the measured offset in
  milliseconds (-250) with LI 3 in the system status.
- Synchronised to a stratum-15 source it would serve stratum 16: it says it is unsynchronised.
- Once every source is lost the server keeps serving for 8 check intervals, then reports LI 3 /
  stratum 16; the lost source stays in `ntpq as` with its reach.
- Two clients sending the same minimal SNTP request are both answered (only one client's repeat
  is a duplicate), and requests shorter than their header get no answer at all.
"""
import os
import re
import time

import harness

NTPQ = os.path.join(harness.PEERS_ROOT, "usr/bin/ntpq")
CHRONYD = os.path.join(harness.PEERS_ROOT, "usr/sbin/chronyd")
CONF = ("ptp:enabled = false\nlog:logLevel = Debug\nnetwork:ntpServerEnabled = true\n"
        "network:ntpqEnabled = true\n")

# Minimal SNTP requests (0x1b and zeros) from two addresses, a repeat from the first, then
# datagrams shorter than their header; prints what each got back ("-" for nothing).
CLIENTS = r"""
import socket, sys
server, first, second = sys.argv[1:4]
def sock(addr):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, 0))
    s.settimeout(1)
    return s
a, b = sock(first), sock(second)
def ask(s, data):
    s.sendto(data, (server, 123))
    try:
        r = s.recv(2048)
        return "%d:%02x" % (len(r), r[0])
    except socket.timeout:
        return "-"
sntp = bytes([0x1b]) + bytes(47)
out = [ask(a, sntp), ask(b, sntp), ask(a, sntp)]
out += [ask(a, bytes([0x1b])), ask(a, sntp[:47]), ask(b, bytes([0x16, 0x01, 0, 1, 0, 0])),
        ask(b, bytes([0x16, 0x01, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0]))]
print(" ".join(out))
"""


# One client request; prints the reply's first two bytes (LI/VN/mode and stratum) in hex.
FIRST_BYTES = r"""
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(2)
s.sendto(bytes([0x23]) + bytes(47), ("127.0.0.1", 123))
print(s.recv(1024)[:2].hex())
"""


def first_bytes(ns):
    return ns.run(["/usr/bin/python3", "-c", FIRST_BYTES], timeout=20).stdout.strip()


def ntpdig(ns, host="127.0.0.1"):
    return ns.run(["ntpdig", "-j", "-t", "1", host], check=False, timeout=20)


def ntpq(ns, *commands):
    cmd = ["/usr/bin/python3", NTPQ, "-c", "timeout 1000"]
    for c in commands:
        cmd += ["-c", c]
    return ns.run(cmd + ["127.0.0.1"], check=False, timeout=30)


class ServerClaims(harness.DaemonTestCase):
    def setUp(self):
        super().setUp()
        self.pair = self.cleanup(harness.VethPair())

    def synced_daemon(self, extra="", clock="sim:offset=0,freq=0", chrony_extra=""):
        self.chronyd = self.cleanup(harness.Chronyd(self.pair.a, bind=self.pair.addr_a, extra=chrony_extra))
        conf = CONF + extra + "timesource = %s proto ntp samples 2 delay 100\n" % self.pair.addr_a
        d = self.daemon(conf, netns=self.pair.b, clock=clock)
        d.start()
        return d

    def test_test_mode_claims_no_synchronisation(self):
        d = self.synced_daemon("clock:testModeEnabled = true\nloop:checkInterval = 64\nloop:errorInterval = 15\n",
                               clock="sim:offset=0.25,freq=0")
        d.wait_log(r"Local clock unchanged; protocol NTP\S*, delta -0\.2\d+: test mode enabled", timeout=50)
        r = ntpdig(self.pair.b)
        self.assertNotEqual(r.returncode, 0, r.stdout)
        self.assertIn("stratum too high", r.stderr)
        self.assertEqual(first_bytes(self.pair.b), "dc10", "LI 3, VN 3, mode 4; stratum 16")
        q = self.pair.b.run(harness.NOCLK + [CHRONYD, "-x", "-u", "root", "-Q", "-t", "5", "server 127.0.0.1 iburst",
                                             "pidfile %s/q.pid" % d.root, "cmdport 0"], check=False, timeout=30)
        self.assertNotIn("System clock wrong", q.stdout + q.stderr)
        r = ntpq(self.pair.b, "rv", "rv 1552", "peers")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("associd=0 status=c018 leap_alarm", r.stdout)
        # Offsets and delays travel in milliseconds, as ntpq reads them.
        m = re.search(r"offset=(-?[\d.]+)", r.stdout)
        self.assertTrue(m, r.stdout)
        self.assertAlmostEqual(float(m.group(1)), -250.0, delta=5.0)
        m = re.search(r"delay=(-?[\d.]+)", r.stdout)
        self.assertTrue(m and 0 <= float(m.group(1)) < 50, r.stdout)
        self.assertRegex(r.stdout, r"%s\s.*\s-2[45]\d\.\d+\s" % re.escape(self.pair.addr_a))

    def test_stratum_15_source_is_served_unsynchronised(self):
        # One stratum below a stratum-15 source is 16: not a time anyone should take.
        d = self.synced_daemon("loop:checkInterval = 64\nloop:errorInterval = 15\n",
                               chrony_extra="local stratum 15")
        # A check that took the source's samples, to its end.
        d.wait_log(r"Time sample from %s .* stratum 15[\s\S]*Next timecheck due in" % re.escape(self.pair.addr_a),
                   timeout=50)
        r = ntpdig(self.pair.b)
        self.assertNotEqual(r.returncode, 0, r.stdout)
        self.assertIn("stratum too high", r.stderr)
        self.assertEqual(first_bytes(self.pair.b), "dc10", "LI 3, VN 3, mode 4; stratum 16")
        self.assertIn("status=c018 leap_alarm", ntpq(self.pair.b, "rv").stdout)

    def test_lost_sources_become_unsynchronised_after_eight_intervals(self):
        d = self.synced_daemon("loop:checkInterval = 5\nloop:errorInterval = 5\n")
        harness.wait_for(lambda: ntpdig(self.pair.b).returncode == 0, 50, interval=1,
                         what="the first successful time check")
        r = ntpq(self.pair.b, "rv 1552")
        self.assertRegex(r.stdout, r"reach=[0-7]*[1357],")  # ntpq shows it in octal
        self.chronyd.close()
        lost = time.monotonic()
        d.mark()
        d.wait_log(r"%s failed; Reply timed out" % re.escape(self.pair.addr_a), timeout=30)
        # The lost source stays listed, reachable in earlier checks but not in the last.
        r = ntpq(self.pair.b, "as", "rv 1552")
        self.assertRegex(r.stdout, r"\b1552\s+9013\b", r.stdout)
        self.assertRegex(r.stdout, r"reach=[0-7]*[246],", r.stdout)
        self.assertIn("srcadr=%s" % self.pair.addr_a, r.stdout)
        # Still served for a while: 8 intervals of 5 s from the last successful check.
        while time.monotonic() - lost < 25:
            r = ntpdig(self.pair.b)
            self.assertEqual(r.returncode, 0, "unsynchronised %.0f s after the loss: %s"
                             % (time.monotonic() - lost, r.stderr))
            time.sleep(2)
        harness.wait_for(lambda: "stratum too high" in ntpdig(self.pair.b).stderr, 40, interval=1,
                         what="LI 3 / stratum 16 after 8 check intervals")
        self.assertGreater(time.monotonic() - lost, 30)
        self.assertEqual(first_bytes(self.pair.b), "dc10", "LI 3, VN 3, mode 4; stratum 16")
        r = ntpq(self.pair.b, "rv")
        self.assertIn("status=c018 leap_alarm", r.stdout)

    def test_two_sntp_clients_and_short_requests(self):
        # Spew shows the duplicate filter's lines.
        d = self.daemon(CONF + "log:logLevel = 6\n", netns=self.pair.b)
        d.start()
        second = self.pair.addr_a.rsplit(".", 1)[0] + ".5"
        harness.run(["ip", "-n", self.pair.a.name, "addr", "add", second + "/24", "dev", self.pair.if_a])
        out = self.pair.a.run(["/usr/bin/python3", "-c", CLIENTS, self.pair.addr_b, self.pair.addr_a, second],
                              timeout=30).stdout.split()
        # Not synchronised yet: LI 3, VN 3, mode 4 (0xdc); a 12-byte control request is answered.
        self.assertEqual(out, ["48:dc", "48:dc", "-", "-", "-", "-", "12:16"])
        d.wait_log(r"Duplicate NTP packet from %s: version 3, mode Client, len 48" % re.escape(self.pair.addr_a))
        self.assertNotIn("mode Unknown", d.log())


if __name__ == "__main__":
    harness.main()
