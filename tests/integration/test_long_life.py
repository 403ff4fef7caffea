#!/usr/bin/python3
"""What a daemon repeats over months must leave nothing behind: reloads that switch the PTP
engine, the NTP server, IPv6 and the adapter off and on, manager file gets (the problem report
runs helper programs and builds its zip in /tmp/quorvan), history downloads, log monitors and
QV2 datagrams. Afterwards the daemon holds the same descriptors, threads and files as before,
and no child process."""
import os
import re
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import manager_client as mc  # noqa: E402
import qv2lib  # noqa: E402

ROUNDS = 30


def resources(d):
    """Descriptor targets (socket and pipe numbers dropped), thread count, children and the
    files below the daemon's root."""
    pid = d.pid
    fds = []
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            fds.append(re.sub(r":\[\d+\]$", "", os.readlink("/proc/%d/fd/%s" % (pid, fd))))
        except FileNotFoundError:
            pass
    tasks = os.listdir("/proc/%d/task" % pid)
    children = []
    for t in tasks:
        try:
            with open("/proc/%d/task/%s/children" % (pid, t)) as f:
                children += f.read().split()
        except FileNotFoundError:
            pass
    files = sorted(os.path.relpath(os.path.join(top, n), d.root) for top, _, names in os.walk(d.root)
                   for n in names if n != "qvsyncd.stderr")
    return {"fds": sorted(fds), "threads": len(tasks), "children": children, "files": files}


def udp_socket_in(ns):
    """A UDP socket of namespace `ns` (a socket stays in the namespace it was made in)."""
    own = os.open("/proc/self/ns/net", os.O_RDONLY)
    target = os.open("/var/run/netns/" + ns, os.O_RDONLY)
    try:
        if mc._libc.setns(target, mc.CLONE_NEWNET) != 0:
            raise OSError("setns failed")
        try:
            return socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        finally:
            mc._libc.setns(own, mc.CLONE_NEWNET)
    finally:
        os.close(own)
        os.close(target)


class LongLife(harness.DaemonTestCase):
    def conf(self, ptp=True, ntp=True, ipv6=True, adapter=""):
        return ("log:logLevel = Debug\nloop:checkInterval = 600\nloop:errorInterval = 600\n"
                "ptp:enabled = %s\nnetwork:ntpServerEnabled = %s\nnetwork:enableIPv6 = %s\n"
                "network:adapterName = %s\n" % (str(ptp).lower(), str(ntp).lower(), str(ipv6).lower(), adapter) +
                "loop:loopStatsEnabled = true\nloop:peerStatsEnabled = true\nloop:ptpStatsEnabled = true\n"
                "realTimeAlert:enabled = true\nrealTimeAlert:Target1 = %s\n" % self.nobody +
                "qv2Security:allow = %s/32\n" % self.pair.addr_b)

    def test_repeated_reloads_and_requests_leave_nothing_behind(self):
        self.pair = self.cleanup(harness.VethPair())
        self.nobody = self.pair.addr_b.rsplit(".", 1)[0] + ".77"  # alerts that are never acknowledged
        d = self.daemon(self.conf(), netns=self.pair.a)
        d.start()
        d.wait_log(r"Next timecheck due in", timeout=30, whole=True)
        # The check after a reload ends the start-up phase (and closes the start-up log).
        d.reload()
        d.wait_log(r"Next timecheck due in", timeout=30)
        before = harness.wait_for(lambda: resources(d), 5, what="the daemon's resources")
        self.assertEqual(before["children"], [])
        serial = int(d.state()["serialNumber"].replace("-", ""), 16)
        manager = mc.Manager(serial, self.pair.addr_a, ns=self.pair.b.name, bind=self.pair.addr_b)
        udp = udp_socket_in(self.pair.b.name)
        self.addCleanup(udp.close)
        udp.bind((self.pair.addr_b, 0))
        udp.settimeout(2)
        variants = [dict(ptp=False, ntp=False), dict(adapter=self.pair.if_a), dict(ipv6=False, ptp=False), dict()]

        for i in range(ROUNDS):
            d.write_conf(self.conf(**variants[i % len(variants)]))
            d.reload()
            if i % 3 == 0:
                status, data, crc_ok = manager.get(6)  # problem report: zip and qvprobe run as children
                self.assertEqual((status, crc_ok), (0, True))
                self.assertTrue(data.startswith(b"PK"))
                self.assertEqual(len(manager.history(7, 5, 5)), 3)
                mc.log_monitor(self.pair.addr_a, ns=self.pair.b.name, bind=self.pair.addr_b).close()
            for command in (qv2lib.NOOP, qv2lib.GETVERSION, qv2lib.STATS):
                udp.sendto(qv2lib.header(i, command) + bytes(12), (self.pair.addr_a, qv2lib.PORT))
        answers = 0
        udp.settimeout(0.5)
        try:
            while True:
                udp.recv(8192)
                answers += 1
        except socket.timeout:
            pass
        self.assertGreater(answers, 0, "no QV2 answer reached the peer")

        d.write_conf(self.conf())
        d.reload()
        d.wait_log(r"Next timecheck due in", timeout=30)
        self.assertEqual(d.log().count("Reload parameters signal received"), ROUNDS + 2)
        # Sends still under way (an alert waiting for its acknowledgement) may hold a socket
        # for a moment; a leak never goes away.
        self.maxDiff = None
        last = {}

        def settled():
            last.update(resources(d))
            return last == before

        try:
            harness.wait_for(settled, 15, what="the resources of the start")
        except AssertionError:
            self.assertEqual(last, before)


if __name__ == "__main__":
    harness.main()
