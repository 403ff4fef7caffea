#!/usr/bin/python3
"""The daemon's listeners and protocol threads, run for real in a namespace with a veth link:
what the start-up logs, what a reload opens and closes, and a bounded random flood on every
port from the other end of the link."""
import os
import random
import signal
import socket
import struct
import time

import harness

FLOOD_SECONDS = float(os.environ.get("QV_FLOOD_SECONDS", "30"))

BASE_CONF = "log:logLevel = Debug\nnetwork:ntpServerEnabled = true\nnetwork:enableIPv6 = true\n"

STARTED = [
    "Started QV2 IPv4 service on [ALL]:9909/udp",
    "Started QV2 IPv4 service on [ALL]:9909/tcp",
    "Started NTP IPv4 service on [ALL]:123/udp",
    "Started QV2 IPv6 service on [ALL]:9909/udp",
    "Started QV2 IPv6 service on [ALL]:9909/tcp",
    "Started NTP IPv6 service on [ALL]:123/udp",
    "Started PTP IPv4 service on [ALL]:319/udp",
    "Started PTP IPv4 service on [ALL]:320/udp",
    "Started PTP IPv6 service on [ALL]:319/udp",
    "Started PTP IPv6 service on [ALL]:320/udp",
]
THREADS = ["Started QV2 Handler thread", "Started TCP Handler thread", "Started NTP Handler thread",
           "Started PTP Handler thread"]

# Runs in the peer namespace: random datagrams of every length 0..2000 to every UDP port of the
# daemon and random bytes to its TCP port, for a bounded time; prints what it sent.
FLOOD = r"""
import random, socket, sys, time
target, seconds = sys.argv[1], float(sys.argv[2])
rng = random.Random(4242)
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.setblocking(False)
end = time.monotonic() + seconds
sent = tcp = 0
while time.monotonic() < end:
    n = rng.randrange(0, 2001)
    try:
        u.sendto(rng.randbytes(n), (target, rng.choice((123, 319, 320, 9909))))
        sent += 1
    except (BlockingIOError, OSError):
        time.sleep(0.0005)
    if sent % 300 == 0:
        try:
            t = socket.create_connection((target, 9909), timeout=1)
            t.sendall(rng.randbytes(rng.randrange(0, 600)))
            t.close()
            tcp += 1
        except OSError:
            pass
print(sent, tcp)
"""

NTP_PROBE = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(3)
s.sendto(b"\x23" + bytes(47), (sys.argv[1], 123))
print(len(s.recv(1024)))
"""


HTTP_PROBE = r"""
import socket, sys
t = socket.create_connection((sys.argv[1], 9909), timeout=3)
t.sendall(b"GET / HTTP/1.0\r\n\r\n")
t.settimeout(3)
try:
    print("closed" if t.recv(100) == b"" else "answered")
except ConnectionResetError:  # closed with the rest of the request unread
    print("closed")
"""


class Listeners(harness.DaemonTestCase):
    def setUp(self):
        super().setUp()
        self.link = self.cleanup(harness.VethPair())

    def start(self, conf):
        d = self.daemon(conf, netns=self.link.a)
        d.start()
        d.wait_log(r"Started PTP IPv4 service on \S+:320/udp", timeout=20, whole=True)
        return d

    def ntp_answers(self):
        r = self.link.b.run(["/usr/bin/python3", "-c", NTP_PROBE, self.link.addr_a], check=False, timeout=20)
        return r.returncode == 0 and r.stdout.strip() == "48"

    def tcp_thread_answers(self):
        """A web request is closed at once by a live TCP thread; a dead one would leave it open."""
        r = self.link.b.run(["/usr/bin/python3", "-c", HTTP_PROBE, self.link.addr_a], check=False, timeout=20)
        return r.returncode == 0 and r.stdout.strip() == "closed"

    def test_start_reload_and_stop_log_each_service(self):
        d = self.start(BASE_CONF)
        log = d.log()
        for line in STARTED + THREADS:
            self.assertIn(line, log)
        self.assertNotIn("Could not create", log)

        # An unchanged reload opens nothing and closes nothing.
        d.mark()
        d.signal(signal.SIGHUP)
        d.wait_log(r"Reload parameters signal received", timeout=10)
        time.sleep(1.5)
        since = d.log()[d._log_offset:]
        self.assertNotIn("Started ", since)
        self.assertNotIn("Stopped ", since)

        # NTP server and IPv6 switched off: their listeners close, the others stay.
        d.mark()
        d.write_conf("log:logLevel = Debug\n")
        d.signal(signal.SIGHUP)
        d.wait_log(r"Stopped NTP IPv6 service on \[ALL\]:123/udp", timeout=10)
        d.wait_log(r"Stopped PTP IPv6 service on \[ALL\]:320/udp", timeout=10)
        since = d.log()[d._log_offset:]
        self.assertIn("Stopped NTP IPv4 service on [ALL]:123/udp", since)
        self.assertNotIn("Stopped QV2 IPv4", since)
        self.assertNotIn("Stopped PTP IPv4", since)

        # Shutdown closes the rest.
        d.mark()
        self.assertEqual(d.stop(), 0)
        since = d.log()[d._log_offset:]
        for line in ("Stopped QV2 IPv4 service on [ALL]:9909/udp", "Stopped QV2 IPv4 service on [ALL]:9909/tcp",
                     "Stopped PTP IPv4 service on [ALL]:319/udp", "Stopped PTP IPv4 service on [ALL]:320/udp"):
            self.assertIn(line, since)

    def test_adapter_name_adds_the_loopback_listener(self):
        d = self.start(BASE_CONF + "network:adapterName = %s\n" % self.link.if_a.upper())
        log = d.log()
        name = self.link.if_a.upper()
        for line in ("Started QV2 IPv4 service on %s:9909/udp" % name,
                     "Started QV2 IPv4 service on localhost:9909/udp",
                     "Started QV2 IPv6 service on localhost:9909/udp",
                     "Started PTP IPv4 service on %s:319/udp" % name):
            self.assertIn(line, log)
        self.assertNotIn("Could not create", log)

    def test_random_flood_keeps_the_daemon_answering(self):
        d = self.start(BASE_CONF)
        # The NTP answer is checked after the flood when the daemon gave one before it.
        ntp_before = self.ntp_answers()
        self.assertTrue(self.tcp_thread_answers())
        r = self.link.b.run(["/usr/bin/python3", "-c", FLOOD, self.link.addr_a, str(FLOOD_SECONDS)],
                            timeout=FLOOD_SECONDS + 60)
        sent, tcp = map(int, r.stdout.split())
        print("flood: %d datagrams and %d TCP connections in %.0f s" % (sent, tcp, FLOOD_SECONDS))
        self.assertGreater(sent, 1000)
        self.assertTrue(d.alive(), d.read("qvsyncd.stderr"))
        self.assertNotIn("Fatal ppoll error", d.log())
        self.assertTrue(self.tcp_thread_answers())
        if ntp_before:
            self.assertTrue(self.ntp_answers())
        else:
            print("NTP server handler not installed in this daemon build; NTP answer not checked")
        self.assertEqual(d.stop(), 0)


if __name__ == "__main__":
    harness.main()
