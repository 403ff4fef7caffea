#!/usr/bin/python3
"""The daemon's files, processes and ports, run for real: who may bind its ports, the pid file
at shutdown, a reload with a cut-down state file, log folders and modes, a flood during
start-up, multicast groups that come later, and the clock-identity reset's port number."""
import fcntl
import os
import signal
import stat
import subprocess
import time

import harness

QUIET_CONF = "ptp:enabled = false\n"

# Runs inside the daemon's namespace as user 65534: one bind per argument
# ("udp|tcp,family,address,port,options"), prints the errno of each (0 = bound).
BIND_PROBE = r"""
import socket, sys
out = []
for arg in sys.argv[1:]:
    kind, fam, addr, port, opts = arg.split(",")
    family = socket.AF_INET6 if fam == "6" else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM if kind == "tcp" else socket.SOCK_DGRAM)
    if "a" in opts:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if "p" in opts:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    if family == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0 if "d" in opts else 1)
    try:
        s.bind((addr, int(port)))
        out.append("0")
    except OSError as e:
        out.append(str(e.errno))
    s.close()
print(" ".join(out))
"""

# Sends short junk datagrams to a port as fast as it can for a number of seconds.
FLOOD = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
end = time.monotonic() + float(sys.argv[2])
n = 0
while time.monotonic() < end:
    for _ in range(200):
        s.sendto(b"junk", ("127.0.0.1", int(sys.argv[1])))
    n += 200
print(n)
"""

AS_NOBODY = ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", "--"]


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


class Ports(harness.DaemonTestCase):
    def test_no_other_user_binds_the_daemons_ports(self):
        d = self.daemon("network:ntpServerEnabled = true\n").start()
        d.wait_log(r"Started PTP IPv4 service on \[ALL\]:320/udp", timeout=20, whole=True)
        # Below 1024 too: only the daemon's sockets stand in the way.
        d.netns.run(["sysctl", "-q", "-w", "net.ipv4.ip_unprivileged_port_start=0"])
        taken = []
        for port in (9909, 123, 319, 320):
            for addr in ("0.0.0.0", "127.0.0.1"):
                for opts in ("", "a", "p", "ap"):
                    taken.append("udp,4,%s,%d,%s" % (addr, port, opts))
            taken.append("udp,6,::,%d,apd" % port)  # an IPv6 socket that takes IPv4 too
        for opts in ("", "a", "p", "ap"):
            taken.append("tcp,4,0.0.0.0,9909,%s" % opts)
        controls = ["udp,4,0.0.0.0,9911,ap", "tcp,4,0.0.0.0,9911,ap", "udp,4,0.0.0.0,1319,a"]
        r = d.netns.run(AS_NOBODY + ["/usr/bin/python3", "-c", BIND_PROBE] + taken + controls, check=False)
        got = r.stdout.split()
        self.assertEqual(len(got), len(taken) + len(controls), r.stderr)
        for attempt, errno in zip(taken, got):
            self.assertEqual(errno, "98", attempt)  # EADDRINUSE
        for attempt, errno in zip(controls, got[len(taken):]):
            self.assertEqual(errno, "0", "control " + attempt)
        self.assertTrue(d.alive())


class PidFile(harness.DaemonTestCase):
    def test_pid_file_removed_and_state_saved_before_the_lock_is_released(self):
        d = self.daemon(QUIET_CONF).start()
        d.wait_log("Next timecheck due in", timeout=10)
        fd = os.open(d.pid_path, os.O_RDONLY)
        self.addCleanup(os.close, fd)
        os.unlink(d.state_path)  # the final save writes it again
        d.signal(signal.SIGTERM)
        deadline = time.monotonic() + 20
        while True:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                self.assertLess(time.monotonic(), deadline, "the pid lock was never released")
        # Whoever gets the lock finds no pid file of the old daemon and its final state.
        pid_file_there = os.path.exists(d.pid_path)
        state_there = os.path.exists(d.state_path)
        fcntl.flock(fd, fcntl.LOCK_UN)
        self.assertFalse(pid_file_there)
        self.assertTrue(state_there)
        self.assertEqual(d.proc.wait(timeout=20), 0)
        self.assertIn("clockIdentity=0x", d.read(d.state_path))

    def test_a_daemon_started_during_shutdown_keeps_its_pid_file(self):
        d = self.daemon(QUIET_CONF).start()
        d.wait_log("Next timecheck due in", timeout=10)
        first = d.proc
        d.signal(signal.SIGTERM)
        second = None
        deadline = time.monotonic() + 20
        while second is None:
            self.assertLess(time.monotonic(), deadline)
            p = subprocess.Popen(d.command(), env=d.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                p.wait(timeout=0.3)  # 13 while the first still holds the lock
            except subprocess.TimeoutExpired:
                second = p
        self.addCleanup(lambda: second.poll() is None and (second.kill(), second.wait()))
        self.assertEqual(first.wait(timeout=20), 0)
        harness.wait_for(lambda: d.read(d.pid_path) == "%d\n" % second.pid, 10, what="second daemon's pid file")
        time.sleep(0.5)
        self.assertEqual(d.read(d.pid_path), "%d\n" % second.pid)
        r = d.run_option()
        self.assertEqual(r.returncode, 13, r.stderr)
        self.assertEqual(d.read(d.pid_path), "%d\n" % second.pid)
        second.send_signal(signal.SIGTERM)
        self.assertEqual(second.wait(timeout=20), 0)
        self.assertFalse(os.path.exists(d.pid_path))


class StateAndLogs(harness.DaemonTestCase):
    def test_reload_with_only_the_revision_keeps_identity_and_serial(self):
        d = self.daemon(QUIET_CONF).start()
        d.wait_log("Next timecheck due in", timeout=10)
        before = d.state()
        self.assertNotEqual(before["clockIdentity"], "0x0")
        with open(d.state_path, "w") as f:
            f.write("currentRevision=5220260302\n")
        d.mark()
        d.signal(signal.SIGHUP)
        d.wait_log("Reload parameters signal received")
        harness.wait_for(lambda: "clockIdentity" in d.state(), 10, what="state saved by the reload")
        after = d.state()
        for key in ("clockIdentity", "serialNumber", "installDate", "currentRevision"):
            self.assertEqual(after[key], before[key], key)
        d.signal(signal.SIGUSR2)  # the next full save too
        d.wait_log("Flush signal received")
        time.sleep(0.3)
        self.assertEqual(d.state()["clockIdentity"], before["clockIdentity"])

    def test_log_folder_moves_take_only_logs_and_modes_are_explicit(self):
        d = self.daemon(QUIET_CONF + "log:logPath = /etc/opt/quorvan/\n")
        etc = d.path("etc/opt/quorvan")
        with open(os.path.join(etc, "qvsyncd.keys"), "w") as f:
            f.write("1 MD5 secret\n")
        d.start(wait_started=False)
        etc_log = os.path.join(etc, "qvsyncd.log")
        harness.wait_for(lambda: "Next timecheck due in" in d.read(etc_log), 20, what="log in the conf folder")
        self.assertEqual(mode(etc_log), 0o664)
        self.assertEqual(mode(os.path.join(etc, "qvsyncd.startup.log")), 0o664)

        # To a folder whose parents do not exist yet.
        d.write_conf(QUIET_CONF + "log:logPath = /var/log/q1/q2/\n")
        d.signal(signal.SIGHUP)
        new_log = d.path("var/log/q1/q2/qvsyncd.log")
        harness.wait_for(lambda: "Control Panel timecheck" in d.read(new_log), 20, what="log in the new folder")
        self.assertTrue(os.path.exists(os.path.join(etc, "qvsyncd.conf")))
        self.assertEqual(d.read(os.path.join(etc, "qvsyncd.keys")), "1 MD5 secret\n")
        self.assertFalse(os.path.exists(etc_log))
        self.assertFalse(os.path.exists(os.path.join(etc, "qvsyncd.startup.log")))
        self.assertIn("Reload parameters signal received", d.read(new_log))
        self.assertEqual(mode(d.path("var/log/q1")), 0o755)
        self.assertEqual(mode(d.path("var/log/q1/q2")), 0o775)
        self.assertEqual(mode(new_log), 0o664)
        self.assertEqual(mode(d.path("var/log/q1/q2/qvsyncd.startup.log")), 0o664)
        self.assertTrue(d.alive())

    def test_a_flood_during_start_up_does_not_fill_the_start_up_log(self):
        d = self.daemon(QUIET_CONF).start()
        d.wait_log("Next timecheck due in", timeout=10)
        r = d.netns.run(["/usr/bin/python3", "-c", FLOOD, "9909", "3"], timeout=30)
        sent = int(r.stdout)
        self.assertGreater(sent, 20000)
        time.sleep(1.2)
        d.signal(signal.SIGHUP)  # a line after the flood brings the last count out
        d.wait_log("Reload parameters signal received")
        text = d.read(d.startup_log_path)
        undersized = text.count("undersized")
        suppressed = sum(int(line.split("Start-up log: ")[1].split()[0]) for line in text.splitlines()
                         if "Start-up log: " in line)
        self.assertIn("lines above the log level suppressed (more than 200 a second)", text)
        self.assertLess(undersized, 200 * 6)
        self.assertGreater(suppressed, 0)
        self.assertLess(os.path.getsize(d.startup_log_path), 512 * 1024)
        self.assertTrue(d.alive())


class Multicast(harness.DaemonTestCase):
    def test_groups_are_joined_once_an_adapter_comes_up(self):
        d = self.daemon()  # its own namespace: lo only, every join fails
        d.start()
        d.wait_log(r"Join mcast group1 failed \(239.192.99.9\)", timeout=20, whole=True)
        ns = d.netns.name
        harness.run(["ip", "-n", ns, "link", "add", "qm0", "type", "veth", "peer", "name", "qm1"])
        harness.run(["ip", "-n", ns, "addr", "add", "10.231.250.1/24", "dev", "qm0"])
        harness.run(["ip", "-n", ns, "link", "set", "qm1", "up"])
        harness.run(["ip", "-n", ns, "link", "set", "qm0", "up"])
        d.mark()
        d.signal(signal.SIGHUP)
        d.wait_log(r"Joined multicast group 239.192.99.9 for QV2 IPv4 service on \[ALL\]:9909/udp")
        d.wait_log(r"Joined multicast group 224.0.1.129 for PTP IPv4 service on \[ALL\]:319/udp")
        d.wait_log(r"Joined multicast group 224.0.0.107 for PTP IPv4 service on \[ALL\]:320/udp")
        # Joined once: the next reload (after the check the first one asked for) joins nothing.
        d.wait_log("Next timecheck due in", timeout=10)
        d.mark()
        d.signal(signal.SIGHUP)
        d.wait_log("Reload parameters signal received", timeout=10)
        d.wait_log("Next timecheck due in", timeout=10)
        self.assertNotIn("Joined multicast group", d.log()[d._log_offset:])


class ResetClockId(harness.DaemonTestCase):
    def test_old_and_new_identity_carry_the_configured_port(self):
        d = self.daemon("ptp:portNumber = 7\n")
        with open(d.state_path, "w") as f:
            f.write("clockIdentity=0x1122334455667788\n")
        r = d.run_option("-resetClockId")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], "PTP clockIdentity changed successfully.")
        self.assertEqual(lines[1], "  Old: 887766-5544-332211.7")
        self.assertRegex(lines[2], r"^  New: [0-9a-f]{6}-fffe-[0-9a-f]{6}\.7$")


if __name__ == "__main__":
    harness.main()
