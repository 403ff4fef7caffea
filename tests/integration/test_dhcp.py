#!/usr/bin/python3
"""DHCP time-server discovery over a veth pair: dnsmasq (or a scripted responder) serves in
namespace a, qvprobe -dhcpTest and qvsyncd ask from namespace b. The scripted responder shows
the replies that must be ignored, the addresses that are skipped, and that stray datagrams do
not stretch the 1.5 s deadline; a namespace with only `lo` sends nothing and fails after it.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


class Dnsmasq:
    """dnsmasq as a DHCP server only (no DNS), answering on one interface of a namespace."""

    def __init__(self, ns, interface, net):
        self.dir = tempfile.mkdtemp(prefix="qvdnsmasq-")
        self.log = os.path.join(self.dir, "dnsmasq.log")
        self.proc = subprocess.Popen(
            ns.exec_prefix() + harness.NOCLK +
            ["dnsmasq", "--no-daemon", "--port=0", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
             "--interface=" + interface, "--bind-interfaces", "--dhcp-range=%s.0,static,255.255.255.0" % net,
             "--dhcp-option=42,%s.1,%s.5" % (net, net), "--dhcp-option=4,%s.7" % net,
             "--dhcp-leasefile=" + os.path.join(self.dir, "leases"), "--log-dhcp", "--log-facility=" + self.log],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        harness.wait_for(lambda: self.proc.poll() is not None or "DHCP, static leases" in self.text(), 10,
                         what="dnsmasq to start")
        if self.proc.poll() is not None:
            raise unittest.SkipTest("dnsmasq did not start: " + self.text())

    def text(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def close(self):
        harness.stop_process(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)


def Capture(ns, interface):
    """tshark on one interface of a namespace, DHCP ports only."""
    return harness.Capture(ns, interface, "udp port 67 or udp port 68")


class Responder:
    def __init__(self, ns, mode, own):
        self.out = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen(ns.exec_prefix() + harness.NOCLK +
                                     [sys.executable, os.path.join(HERE, "dhcp_responder.py"), mode, own],
                                     stdout=self.out, stderr=subprocess.STDOUT, text=True)
        harness.wait_for(lambda: "ready" in self.text() or self.proc.poll() is not None, 10,
                         what="the responder to start")

    def text(self):
        self.out.seek(0)
        return self.out.read()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.out.close()


class DhcpDiscovery(harness.DaemonTestCase):
    def setUp(self):
        super().setUp()
        self.probe = os.path.join(harness.BUILD_DIR, "qvprobe")
        if not os.path.exists(self.probe):
            self.fail("qvprobe not built in %s" % harness.BUILD_DIR)
        self.root = tempfile.mkdtemp(prefix="qvroot-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.pair = self.cleanup(harness.VethPair())
        self.net = self.pair.addr_a.rsplit(".", 1)[0]

    def dhcp_test(self, ns=None):
        env = dict(os.environ, QUORVAN_ROOT=self.root, QUORVAN_CLOCK="sim:offset=0,freq=0")
        start = time.monotonic()
        p = subprocess.run((ns or self.pair.b).exec_prefix() + harness.NOCLK + [self.probe, "-dhcpTest"], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=30)
        return p, time.monotonic() - start

    def test_dnsmasq_answers_both_options(self):
        if shutil.which("dnsmasq") is None:
            self.skipTest("dnsmasq is not installed")
        server = self.cleanup(Dnsmasq(self.pair.a, self.pair.if_a, self.net))
        capture = self.cleanup(Capture(self.pair.b, self.pair.if_b)) if shutil.which("tshark") else None
        p, _ = self.dhcp_test()
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        a = self.pair.addr_a
        self.assertIn("DHCP Test\n", p.stdout)
        self.assertIn("Querying DHCP for option 042, NTP servers\n  Response from %s --> 2 IPs\n"
                      "    NTP timesource: %s.1\n    NTP timesource: %s.5\n" % (a, self.net, self.net), p.stdout)
        self.assertIn("Querying DHCP for option 004, QV2 servers\n  Response from %s --> 1 IP\n"
                      "    QV2 timesource: %s.7\n" % (a, self.net), p.stdout)
        log = server.text()
        self.assertEqual(log.count("DHCPINFORM(%s)" % self.pair.if_a), 2, log)
        if capture is None:
            return
        # tshark reads two informs and two acks; its only remark is the little-endian secs field
        # (once per packet, the ack echoes it), nothing malformed and no warning.
        capture.stop()
        summary = capture.read("-T", "fields", "-e", "dhcp.option.dhcp", "-e", "ip.src", "-e", "ip.dst")
        self.assertEqual(summary.split(), ["8", self.pair.addr_b, "255.255.255.255", "5", a, self.pair.addr_b] * 2,
                         summary)
        expert = capture.read("-q", "-z", "expert")
        self.assertIn("Seconds elapsed appears to be encoded as little-endian", expert)
        self.assertRegex(expert, r"Notes \(4\)")
        for heading in ("Errors", "Warns", "Chats", "Malformed"):
            self.assertNotIn(heading, expert, expert)
        # Round trip of each query on the wire, inform to ack of the same transaction.
        sent, trips = {}, []
        for kind, xid, when in capture.fields("dhcp", "dhcp.option.dhcp", "dhcp.id", "frame.time_epoch"):
            if kind == "8":
                sent[xid] = float(when)
            elif xid in sent:
                trips.append((float(when) - sent.pop(xid)) * 1000)
        self.assertEqual(len(trips), 2, trips)
        self.assertLess(max(trips), 500)
        print("DHCPINFORM round trips to dnsmasq: %s ms" % ", ".join("%.2f" % t for t in trips), file=sys.stderr)

    def test_scripted_replies_ignored_and_addresses_skipped(self):
        responder = self.cleanup(Responder(self.pair.a, "mixed", self.pair.addr_a))
        p, _ = self.dhcp_test()
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr + responder.text())
        for kind, option in (("NTP", "042"), ("QV2", "004")):
            self.assertIn("Querying DHCP for option %s, %s servers\n  Response from %s --> 2 IPs\n"
                          "    %s timesource: 192.0.2.5\n    %s timesource: %s\n"
                          % (option, kind, self.pair.addr_a, kind, kind, self.pair.addr_a), p.stdout)
        self.assertNotIn("10.9.9.9", p.stdout)
        # Each request is the 258-byte DHCPINFORM from the interface's own address.
        requests = [l for l in responder.text().splitlines() if l.startswith("request")]
        self.assertEqual(len(requests), 2, responder.text())
        for l in requests:
            self.assertIn("request 258 bytes", l)
            self.assertTrue(l.endswith("from " + self.pair.addr_b), l)

    def test_option_running_past_the_datagram_gives_nothing(self):
        self.cleanup(Responder(self.pair.a, "overlong", self.pair.addr_a))
        p, _ = self.dhcp_test()
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertIn("Response from %s --> 0 IPs" % self.pair.addr_a, p.stdout)
        self.assertNotIn("timesource:", p.stdout)

    def test_stray_datagrams_do_not_stretch_the_deadline(self):
        responder = self.cleanup(Responder(self.pair.a, "stream", self.pair.addr_a))
        p, elapsed = self.dhcp_test()
        self.assertEqual(p.stdout.count("Query failed: No DHCP response"), 2, p.stdout)
        self.assertIn("Error 20010", p.stderr)
        self.assertEqual(p.returncode, 20010 & 0xFF)
        # Two queries of 1.5 s each; a time-out restarted by every stray datagram would wait
        # until the 4-second stream ends, for each query.
        self.assertGreaterEqual(elapsed, 2.9)
        self.assertLess(elapsed, 4.5, "took %.2f s" % elapsed)
        self.assertGreater(len([l for l in responder.text().splitlines() if l.startswith("request")]), 0)

    def test_loopback_only_sends_nothing_and_fails_after_the_deadline(self):
        ns = self.cleanup(harness.Netns())
        capture = self.cleanup(Capture(ns, "any"))
        p, elapsed = self.dhcp_test(ns)
        capture.stop()
        self.assertEqual(capture.read("-T", "fields", "-e", "frame.number").split(), [])
        self.assertEqual(p.stdout.count("Query failed: No DHCP response"), 2, p.stdout)
        self.assertEqual(p.returncode, 20010 & 0xFF)
        self.assertGreaterEqual(elapsed, 2.9)
        self.assertLess(elapsed, 4.5, "took %.2f s" % elapsed)

    def test_daemon_samples_the_advertised_ntp_server(self):
        if shutil.which("dnsmasq") is None:
            self.skipTest("dnsmasq is not installed")
        if not os.path.exists(os.path.join(harness.PEERS_ROOT, "usr/sbin/chronyd")):
            self.skipTest("chronyd is not unpacked under build/peers")
        self.cleanup(Dnsmasq(self.pair.a, self.pair.if_a, self.net))
        self.cleanup(harness.Chronyd(self.pair.a, bind=self.pair.addr_a))
        conf = ("ptp:enabled = false\nlog:logLevel = Trace\nloop:checkInterval = 10\nloop:errorInterval = 15\n"
                "timesource = dhcp proto ntp samples 4 delay 50\n")
        d = self.daemon(conf, netns=self.pair.b)
        d.start()
        d.wait_log(r"DHCP server %s returned 2 option 042 NTP servers" % self.pair.addr_a.replace(".", r"\."),
                   timeout=60)
        d.wait_log(r"Time sample from %s " % self.pair.addr_a.replace(".", r"\."), timeout=60)


if __name__ == "__main__":
    harness.main()
