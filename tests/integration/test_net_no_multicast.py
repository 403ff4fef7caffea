#!/usr/bin/python3
"""The daemon on a machine without a multicast-capable interface (a namespace with nothing but
lo): every listener opens, the failed group joins are warnings, and NTP is served by unicast on
IPv4 and IPv6."""
import harness

CONF = "network:ntpServerEnabled = true\nnetwork:enableIPv6 = true\n"

# Runs inside the namespace: one datagram to each address and port, prints the reply lengths.
PROBE = r"""
import socket, sys
out = []
for host, port, payload in ((h, int(p), bytes.fromhex(x)) for h, p, x in
                            (a.split(",") for a in sys.argv[1:])):
    s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(3)
    s.sendto(payload, (host, port))
    try:
        out.append(str(len(s.recv(2048))))
    except socket.timeout:
        out.append("none")
print(" ".join(out))
"""

NTP_REQUEST = ("23" + "00" * 47)


class NoMulticast(harness.DaemonTestCase):
    def test_listeners_open_and_serve_unicast(self):
        d = self.daemon(CONF)  # its own namespace: lo only
        d.start()
        d.wait_log(r"Started PTP IPv6 service on \[ALL\]:320/udp", timeout=20, whole=True)
        log = d.log()
        self.assertNotIn("Could not create", log)
        for text in ("QV2-UDP IPv4 UDP listener serves unicast only; Join mcast group1 failed (239.192.99.9)",
                     "NTP IPv4 UDP listener serves unicast only; Join mcast group1 failed (224.0.1.1)",
                     "NTP IPv6 UDP listener serves unicast only; Join mcast group1 failed (FF05::101)",
                     "PTP IPv4 UDP listener serves unicast only; Join mcast group2 failed (224.0.0.107)"):
            lines = [line for line in log.splitlines() if text in line]
            self.assertTrue(lines, text)
            self.assertIn("WARNING:", lines[0])
        for line in ("Started NTP IPv4 service on [ALL]:123/udp", "Started NTP IPv6 service on [ALL]:123/udp",
                     "Started QV2 IPv4 service on [ALL]:9909/udp", "Started PTP IPv4 service on [ALL]:319/udp"):
            self.assertIn(line, log)

        r = d.netns.run(["/usr/bin/python3", "-c", PROBE, "127.0.0.1,123," + NTP_REQUEST,
                         "::1,123," + NTP_REQUEST], check=False, timeout=30)
        self.assertEqual(r.stdout.split(), ["48", "48"], r.stderr)
        self.assertTrue(d.alive())


if __name__ == "__main__":
    harness.main()
