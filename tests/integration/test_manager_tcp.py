#!/usr/bin/python3
"""The manager's TCP commands against the real daemon, from a manager stand-in in a second
namespace: file get and put with their checks, the managed-path rules, the allow list checked
before anything else, history download, log monitor, upgrade, and kill -9 during puts."""
import gzip
import hashlib
import os
import random
import re
import signal
import socket
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import manager_client as mc  # noqa: E402
import qv2lib  # noqa: E402
from test_qv2_probe import py_in_ns  # noqa: E402

BASE = "ptp:enabled = false\nlog:logLevel = Debug\nloop:checkInterval = 600\nloop:errorInterval = 600\n"
EACCES_STATUS, READ_ONLY, BAD_CRC, TOO_BIG, NO_UPGRADE, WRONG_TYPE = 5, 0x80070005, 0x8009700D, 1462, 994, 1821
NOT_LISTED, BAD_IMAGE, NOT_SUPPORTED, NO_FILE = 13837, 11, 50, 2


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def drift_records(times):
    return b"".join(bytes([51, 0, 0, 0, 0, 0, 0, 0]) + struct.pack("<I", t) + bytes(8) for t in times)


class Setup:
    """A daemon in namespace a, allowed manager at b's first address, a stranger at a second
    address of b."""

    def __init__(self, case, conf_extra=""):
        self.pair = case.cleanup(harness.VethPair())
        self.stranger = self.pair.addr_b.rsplit(".", 1)[0] + ".3"
        harness.run(["ip", "-n", self.pair.b.name, "addr", "add", self.stranger + "/24", "dev", self.pair.if_b])
        self.conf = BASE + "qv2Security:allow = %s/32\n" % self.pair.addr_b + conf_extra
        self.d = case.daemon(self.conf, netns=self.pair.a)

    def start(self):
        self.d.start()
        self.wait_listening()
        self.serial = int(self.d.state()["serialNumber"].replace("-", ""), 16)
        return self

    def wait_listening(self):
        self.d.wait_log(r"Started QV2 IPv4 service on \[ALL\]:9909/tcp", timeout=30)

    def manager(self, **kw):
        return mc.Manager(self.serial, self.pair.addr_a, ns=self.pair.b.name, bind=self.pair.addr_b, **kw)

    def stranger_manager(self, **kw):
        return mc.Manager(self.serial, self.pair.addr_a, ns=self.pair.b.name, bind=self.stranger, **kw)

    def reconfigure(self, extra):
        """SIGHUP until the reload shows: the signal thread ignores it while the main loop is busy."""
        self.d.write_conf(self.conf + extra)
        self.d.reload()
        time.sleep(0.3)


class FileCommands(harness.DaemonTestCase):
    def test_local_user_from_another_address_of_this_machine(self):
        # The allow list takes in addresses of the daemon's own machine (a managers' range that
        # holds it, all of 127/8). A user of this machine who is not root gets the answers of a
        # local user whichever of its addresses the request comes from, not a manager's.
        s = Setup(self)
        d = s.d
        s.conf += "qv2Security:allow = %s/32\nqv2Security:allow = 127.0.0.0/8\n" % s.pair.addr_a
        d.write_conf(s.conf)
        s.start()
        conf = read_bytes(d.path("etc/opt/quorvan/qvsyncd.conf"))
        defaults = qv2lib.reload_request(7, 1, s.serial).hex()
        code = ("import manager_client as mc, qv2lib, struct\n"
                "for host, bind in ((%r, None), (%r, %r), ('127.0.0.1', '127.0.0.2')):\n"
                "    m = mc.Manager(%d, host, bind=bind)\n"
                "    r = qv2lib.Client(host, bind=bind).request(0, raw=bytes.fromhex(%r))\n"
                "    print(m.put(2, b'a = 1\\n'), m.get(1)[0], struct.unpack_from('<I', r, 8)[0] if r else None)\n"
                % ("127.0.0.1", s.pair.addr_a, s.pair.addr_a, s.serial, defaults))
        r = py_in_ns(d.netns, code, user=65534)
        lines = r.stdout.splitlines()
        self.assertEqual(len(lines), 3, r.stdout + r.stderr)
        self.assertTrue(lines[0].startswith("%d %d " % (READ_ONLY, EACCES_STATUS)), lines)
        self.assertNotEqual(lines[0].split()[2], "0", lines)
        self.assertEqual(lines, [lines[0]] * 3)
        self.assertEqual(read_bytes(d.path("etc/opt/quorvan/qvsyncd.conf")), conf)
        self.assertEqual(d.stop(), 0)

    def test_get_put_and_their_refusals(self):
        s = Setup(self)
        d = s.d
        with open(d.path("etc/opt/quorvan/qvsyncd.keys"), "w") as f:
            f.write("1 MD5 keysecret\n")
        os.chmod(d.path("etc/opt/quorvan/qvsyncd.keys"), 0o660)
        # A folder next to the installation's whose name only begins like it, and links
        # inside a managed folder that lead out of it.
        os.makedirs(d.path("opt/quorvanX"), exist_ok=True)
        with open(d.path("opt/quorvanX/file"), "w") as f:
            f.write("outside\n")
        os.makedirs(d.path("outside"), exist_ok=True)
        with open(d.path("outside/secret"), "w") as f:
            f.write("secret\n")
        os.symlink(d.path("outside"), d.path("opt/quorvan/evil"))
        os.symlink(d.path("outside/secret"), d.path("opt/quorvan/link"))
        with open(d.path("opt/quorvan/notes.txt"), "w") as f:
            f.write("managed notes\n")
        # No systemd here: a stand-in that records its arguments and fails like an inactive unit.
        with open(d.path("usr/bin/systemctl"), "w") as f:
            f.write("#!/bin/sh\necho \"$@\" > %s\necho 'qvsyncd.service - stand-in status'\nexit 3\n"
                    % d.path("systemctl.args"))
        os.chmod(d.path("usr/bin/systemctl"), 0o755)
        s.start()
        m = s.manager()
        conf_path = d.path("etc/opt/quorvan/qvsyncd.conf")
        conf = read_bytes(conf_path)

        # Gets: (selector, path, expected status, expected bytes or None).
        gets = [
            (2, None, 0, conf),
            (1, None, 0, b"1 MD5 keysecret\n"),
            (16, None, NO_FILE, None),
            (5, None, NOT_SUPPORTED, None),
            (8192, None, NO_FILE, None),
            (8192, "/opt/quorvan/notes.txt", 0, b"managed notes\n"),
            (8192, "/etc/opt/quorvan/../../../outside/secret", EACCES_STATUS, None),
            (8192, "/ETC/OPT/QUORVAN/qvsyncd.conf", EACCES_STATUS, None),
            (8192, "/opt/quorvanX/file", EACCES_STATUS, None),
            (8192, "/opt/quorvan/evil/secret", EACCES_STATUS, None),
            (8192, "/opt/quorvan/link", EACCES_STATUS, None),
            (8192, "opt/quorvan/notes.txt", EACCES_STATUS, None),
            (8192, "/opt/quorvan/./notes.txt", EACCES_STATUS, None),
            (8192, "/etc/opt/quorvan/qvsyncd.keys", 0, b"1 MD5 keysecret\n"),
        ]
        for selector, path, status, expected in gets:
            with self.subTest(get=selector, path=path):
                got, data, crc_ok = m.get(selector, path)
                self.assertEqual(got, status)
                if expected is not None:
                    self.assertEqual(data, expected)
                    self.assertTrue(crc_ok)
        # Files built on request: what systemctl printed, the adapters, the problem report; their
        # temporary files are gone afterwards.
        got, data, crc_ok = m.get(14)
        self.assertEqual((got, data, crc_ok), (0, b"qvsyncd.service - stand-in status\n", True))
        self.assertEqual(d.read("systemctl.args"), "status qvsyncd.service\n")
        got, data, crc_ok = m.get(7)
        self.assertEqual(got, 0)
        self.assertTrue(crc_ok and len(data) > 0 and len(data) % 160 == 0, len(data or b""))
        got, data, crc_ok = m.get(6)
        self.assertEqual(got, 0)
        self.assertTrue(crc_ok and data[:2] == b"PK", data[:16])
        for name in ("service-status.txt", "adapters.bin", "ClientSettings.zip"):
            self.assertFalse(os.path.exists(d.path("tmp/quorvan/" + name)), name)
        # A path that runs to the end of the request (no NUL) is read up to that end.
        got, data, _ = m.get(8192, raw_path=b"/opt/quorvan/notes.txt")
        self.assertEqual((got, data), (0, b"managed notes\n"))
        # A path of 1000 characters makes the request longer than 512 bytes: no answer, the
        # daemon carries on.
        got, _, _ = m.get(8192, "/opt/quorvan/" + "a" * 987)
        self.assertIsNone(got)
        # authorized.managers without us: the keys and the secrets by path need IsAuthorized.
        with open(d.path("opt/quorvan/authorized.managers"), "w") as f:
            f.write("10.1.2.3=%s\n" % qv2lib.manager_hash("10.1.2.3", 1))
        for selector, path in ((1, None), (8192, "/etc/opt/quorvan/qvsyncd.keys"),
                               (8192, "/opt/quorvan/authorized.managers"), (8192, "/opt/quorvan/manager.password")):
            with self.subTest(secret=selector, path=path):
                self.assertEqual(m.get(selector, path)[0], NOT_LISTED)
        with open(d.path("opt/quorvan/authorized.managers"), "w") as f:
            f.write("%s=%s\n" % (s.pair.addr_b, qv2lib.manager_hash(s.pair.addr_b, m.manager_serial)))
        self.assertEqual(m.get(1)[0], 0)

        # Puts: identical bytes, then a change.
        d.mark()
        self.assertEqual(m.put(2, conf), 0)
        d.wait_log(r"File qvsyncd.conf received from %s \(no changes\)" % s.pair.addr_b)
        self.assertRegex(d.read("opt/quorvan/archives/updatelog.txt"), r"qvsyncd.conf +%d +%s unchanged\n"
                         % (len(conf), s.pair.addr_b))
        new_conf = conf + b"# changed by the manager\n"
        d.mark()
        self.assertEqual(m.put(2, b"\xef\xbb\xbf" + new_conf), 0)
        d.wait_log("Reload parameters signal received")
        self.assertEqual(read_bytes(conf_path), new_conf)
        self.assertEqual(read_bytes(d.path("opt/quorvan/archives/qvsyncd.conf")), conf)
        self.assertRegex(d.read("opt/quorvan/archives/updatelog.txt"), r"qvsyncd.conf .* updated\n")
        self.assertEqual(os.stat(conf_path).st_mode & 0o777, 0o664)
        # A put cannot give the manager upgrade or restart rights.
        self.assertEqual(m.put(2, new_conf + b"qv2Security:managerUpgrade = true\nqv2Security:managerRestart = 1\n"), 0)
        self.assertNotIn(b"= true", read_bytes(conf_path).split(b"changed by the manager")[1])
        self.assertEqual(m.put(13, b"readme"), NO_UPGRADE)
        # A template: the reload it asks for merges it into the configuration, then it is gone;
        # its upgrade right is not taken over.
        d.mark()
        self.assertEqual(m.put(8, b"loop:errorInterval = 300\nqv2Security:managerUpgrade = true\n"), 0)
        d.wait_log("Template file received from %s" % s.pair.addr_b)
        harness.wait_for(lambda: re.search(rb"loop:errorInterval\s*=\s*300\b", read_bytes(conf_path)), 15,
                         what="the template in the configuration")
        harness.wait_for(lambda: not os.path.exists(d.path("tmp/quorvan/~template")), 15, what="the template removed")
        self.assertIsNone(re.search(rb"managerUpgrade\s*=\s*true", read_bytes(conf_path)))
        conf_now = read_bytes(conf_path)

        # Refusals that leave the file as it was: (what, put arguments, status).
        refusals = [
            ("wrong CRC", dict(selector=2, data=b"x = 1\n", crc=0x12345678), BAD_CRC),
            ("length 0", dict(selector=2, data=b"", length=0), TOO_BIG),
            ("length 4 MiB + 1", dict(selector=2, data=b"", length=4 * 1024 * 1024 + 1, send=b""), TOO_BIG),
            ("not in the catalogue", dict(selector=77, data=b"x"), EACCES_STATUS),
            ("get-only selector", dict(selector=16, data=b"x"), EACCES_STATUS),
            ("upgrade class", dict(selector=9, data=b"log"), NO_UPGRADE),
            ("free path", dict(selector=4096, data=b"x", path="/opt/quorvan/new.txt"), NO_UPGRADE),
        ]
        for what, kw, status in refusals:
            with self.subTest(put=what):
                self.assertEqual(m.put(**kw), status)
                self.assertEqual(read_bytes(conf_path), conf_now)
        self.assertFalse(os.path.exists(d.path("opt/quorvan/new.txt")))
        # Type 4 without a password set.
        self.assertEqual(s.manager(password="pw").put(2, b"y = 2\n"), WRONG_TYPE)
        # With a password set the built-in key is refused (45002 → 1347) and the password works.
        with open(d.path("opt/quorvan/manager.password"), "wb") as f:
            f.write(qv2lib.password_file("open sesame"))
        self.assertEqual(m.get(2)[0], 1347)
        self.assertEqual(s.manager(password="wrong").get(2)[0], 86)
        self.assertEqual(s.manager(password="open sesame").get(2)[1], conf_now)
        os.unlink(d.path("opt/quorvan/manager.password"))

        # A peer outside the allow list: NAK, Access denied, status 5, nothing changes, and the
        # signature is never looked at (a wrong one gets the same answer).
        st = s.stranger_manager()
        with mc.connect(s.pair.addr_a, s.pair.b.name, s.stranger) as c:
            c.sendall(qv2lib.header(1, 0, 0, 8))
            self.assertEqual(c.recv(16), b"NAK\0")
        with mc.log_monitor(s.pair.addr_a, s.pair.b.name, s.stranger) as c:
            self.assertEqual(mc.Manager.recv_all(c), b"Access denied\0")
        self.assertEqual(st.get(2)[0], EACCES_STATUS)
        self.assertEqual(st.put(2, b"evil = 1\n"), EACCES_STATUS)
        self.assertEqual(s.stranger_manager(auth=9).put(2, b"evil = 1\n"), EACCES_STATUS)
        self.assertEqual(s.stranger_manager(password="guess").put(2, b"evil = 1\n"), EACCES_STATUS)
        self.assertEqual(st.history(1), [(0, 0, EACCES_STATUS, b"")])
        self.assertEqual(read_bytes(conf_path), conf_now)
        d.wait_log("Refusing file request from %s; not in allowed IP ranges" % s.stranger)
        d.wait_log("Refusing log echo request from %s; not in allowed IP ranges" % s.stranger)

        # Upgrade class with managerUpgrade: free paths below the managed folders only.
        s.reconfigure("qv2Security:managerUpgrade = true\n")
        self.assertEqual(m.put(4096, b"#!/bin/sh\necho hi\n", path="/opt/quorvan/tool.sh"), 0)
        self.assertEqual(os.stat(d.path("opt/quorvan/tool.sh")).st_mode & 0o777, 0o771)
        # By path the configuration and the keys keep their own rules.
        conf_text = read_bytes(conf_path)
        self.assertEqual(m.put(4096, conf_text + b"qv2Security:managerRestart = true\n",
                               path="/etc/opt/quorvan/qvsyncd.conf"), 0)
        self.assertNotIn(b"managerRestart = true", read_bytes(conf_path))
        self.assertEqual(m.put(4096, b"2 MD5 other\n", path="/etc/opt/quorvan/qvsyncd.keys"), 0)
        self.assertEqual(os.stat(d.path("etc/opt/quorvan/qvsyncd.keys")).st_mode & 0o777, 0o660)
        self.assertEqual(m.put(4096, b"pkg", path="/opt/quorvan/packages/p.bin"), 0)
        self.assertRegex(d.read("opt/quorvan/archives/updatelog.txt"), r"p.bin .* saved\n")
        for path in ("/opt/quorvan/../outside/x", "/opt/quorvanX/x", "/opt/quorvan/evil/x",
                     "/opt/quorvan/link", "/OPT/quorvan/x", "/tmp/x"):
            with self.subTest(put_path=path):
                self.assertEqual(m.put(4096, b"x", path=path), EACCES_STATUS)
        self.assertEqual(read_bytes(d.path("outside/secret")).decode(), "secret\n")
        # The log folder set to "/" by a configuration does not make everything managed.
        s.reconfigure("qv2Security:managerUpgrade = true\nlog:driftPath = /\n")
        self.assertEqual(m.put(4096, b"x", path="/etc/passwd-qv"), EACCES_STATUS)
        self.assertFalse(os.path.exists(d.path("etc/passwd-qv")))

        # Read-only refuses every put.
        s.reconfigure("qv2Security:managerReadOnly = true\nqv2Security:managerUpgrade = true\n")
        for selector in (1, 2, 8, 13):
            with self.subTest(read_only=selector):
                self.assertEqual(m.put(selector, b"z = 1\n"), READ_ONLY)
        self.assertEqual(m.get(2)[0], 0)
        self.assertEqual(d.stop(), 0)

    def test_local_users_history_and_log_monitor(self):
        s = Setup(self, "network:enableIPv6 = true\n")
        d = s.d
        with open(d.path("var/log/quorvan/drift.qv"), "wb") as f:
            f.write(drift_records(range(1700000000, 1700000005)))
        with open(d.path("var/log/quorvan/driftptp.qv"), "wb") as f:
            f.write(drift_records([1700000100, 1700000101]))
        with open(d.path("var/log/quorvan/drift.qvex"), "wb") as f:
            f.write(bytes(range(16)))
        s.start()
        m = s.manager()

        # History, one flag at a time and all together.
        qv = read_bytes(d.path("var/log/quorvan/drift.qv"))
        n = len(qv) // 20
        self.assertGreaterEqual(n, 5)
        cases = [
            (1, 0, [(1, n, 0, qv)]),
            (1, 3, [(1, 3, 0, qv[-60:])]),
            (2, 0, [(2, 0, 2, b"")]),
            (4, 0, [(4, 1, 0, bytes(range(16)))]),
            (8, 0, [(8, 2, 0, drift_records([1700000100, 1700000101]))]),
            (8, 1, [(8, 1, 0, drift_records([1700000101]))]),
        ]
        for flags, count, expected in cases:
            with self.subTest(flags=flags, count=count):
                self.assertEqual(m.history(flags, count, count), expected)
        self.assertEqual([sec[0] for sec in m.history(15)], [1, 2, 4, 8])
        self.assertEqual(s.manager(password="pw").history(1), [(0, 0, WRONG_TYPE, b"")])
        # With a password set, history takes the password and refuses the built-in key, as gets do.
        with open(d.path("opt/quorvan/manager.password"), "wb") as f:
            f.write(qv2lib.password_file("open sesame"))
        self.assertEqual(s.manager(password="open sesame").history(1, 3, 3), [(1, 3, 0, qv[-60:])])
        refused = m.history(1)
        self.assertEqual(len(refused), 1)
        self.assertEqual(refused[0][:2], (0, 0))
        self.assertNotEqual(refused[0][2], 0)
        self.assertEqual(s.manager(password="wrong").history(1)[0][:2], (0, 0))
        os.unlink(d.path("opt/quorvan/manager.password"))

        # A peer that trickles its request a byte at a time is cut off at the request's deadline
        # (5 s), not after a receive time-out per byte.
        slow = mc.connect(s.pair.addr_a, s.pair.b.name, s.pair.addr_b)
        slow.sendall(qv2lib.header(1, mc.GETFILE, 2, 200))
        start, closed_after = time.monotonic(), None
        while closed_after is None and time.monotonic() - start < 15:
            try:
                slow.send(b"x")
                slow.settimeout(0.5)
                if slow.recv(16) == b"":
                    closed_after = time.monotonic() - start
            except socket.timeout:
                continue
            except OSError:
                closed_after = time.monotonic() - start
        slow.close()
        self.assertIsNotNone(closed_after)
        self.assertTrue(4 <= closed_after <= 8, closed_after)
        self.assertEqual(m.get(2)[0], 0)

        # A user of this machine who is not root: read-only, no secrets, no log echo.
        with open(d.path("etc/opt/quorvan/qvsyncd.keys"), "w") as f:
            f.write("1 MD5 keysecret\n")
        with open(d.path("etc/opt/quorvan/qvsyncd.conf"), "rb") as f:
            conf = f.read()
        d.wait_log(r"Started QV2 IPv6 service on \[ALL\]:9909/tcp", timeout=30)
        for loopback in ("127.0.0.1", "::1"):
            code = ("import manager_client as mc, socket\n"
                    "m = mc.Manager(%d, %r)\n"
                    "print(m.put(2, bytes.fromhex(%r)), m.get(1)[0], m.get(2)[0])\n"
                    "c = mc.log_monitor(%r)\nprint(mc.Manager.recv_all(c))\n" % (s.serial, loopback, conf.hex(), loopback))
            with self.subTest(loopback=loopback):
                # ... and no problem report (it gathers the keys and the logs).
                r = py_in_ns(d.netns, code + "print(m.get(6)[0])\n", user=65534)
                self.assertEqual(r.stdout.splitlines(), ["%d %d 0" % (READ_ONLY, EACCES_STATUS),
                                                         "b'Access denied\\x00'", str(EACCES_STATUS)], r.stderr)
                r = py_in_ns(d.netns, code)  # root on this machine is a manager
                self.assertEqual(r.stdout.splitlines()[0], "0 0 0", r.stderr)

        # Log monitor: the whole log, then new lines as they are written, then stop.
        mon = mc.log_monitor(s.pair.addr_a, s.pair.b.name, s.pair.addr_b)
        mon.settimeout(5)
        got = b""
        deadline = time.monotonic() + 10
        while b"Started echoing log to %s" % s.pair.addr_b.encode() not in got and time.monotonic() < deadline:
            got += mon.recv(65536)
        self.assertIn(b"Running on the simulated clock", got)  # an early line: the whole log came
        d.signal(signal.SIGUSR2)
        while b"Flush signal received" not in got and time.monotonic() < deadline:
            got += mon.recv(65536)
        self.assertIn(b"Flush signal received", got)
        with mc.log_monitor(s.pair.addr_a, s.pair.b.name, s.pair.addr_b, start=False) as c:
            self.assertEqual(mc.Manager.recv_all(c), b"")
        d.wait_log("Stopped echoing log to %s" % s.pair.addr_b)
        # The echo connection is closed: the monitor reads to its end.
        mon.settimeout(3)
        while mon.recv(65536):
            pass
        mon.close()

        # A monitor that never reads: once its window and our send buffer are full, the log
        # writers give up on it after the stall limit and time checks keep their pace.
        quiet = mc.connect(s.pair.addr_a, s.pair.b.name, s.pair.addr_b, rcvbuf=4096)
        quiet.sendall(qv2lib.header(1, mc.LOGMONITOR, 0, 12) + struct.pack("<I", 1))
        d.wait_log("Started echoing log to")
        d.mark()
        flood = ("import qv2lib, struct, time\nc = qv2lib.Client('127.0.0.1')\nc.sock.settimeout(0.001)\n"
                 "for i in range(1500):\n"
                 "    c.request(qv2lib.MESSAGE, struct.pack('<I', 0x000103E8) + b'flood %04d ' % i + b'x' * 400)\n"
                 # The flood may overrun the receive queue while the log stalls: a client asks again.
                 "c2 = qv2lib.Client('127.0.0.1', timeout=2)\nt = time.monotonic()\nr = None\n"
                 "for _ in range(5):\n    r = c2.request(qv2lib.SYNC)\n    if r is not None: break\n"
                 "print(r, round(time.monotonic() - t, 1))\n")
        start = time.monotonic()
        r = py_in_ns(d.netns, flood)
        self.assertIn("ACK", r.stdout, r.stderr)
        d.wait_log("Next timecheck due in", timeout=20)
        self.assertLess(time.monotonic() - start, 15)
        print("flood and check: %.1f s; sync answered after %s s" % (time.monotonic() - start, r.stdout.split()[-1]))
        self.assertGreater(len(re.findall(r"Message from 127\.0\.0\.1: flood", d.log()[d._log_offset:])), 100)
        quiet.close()
        self.assertEqual(d.stop(), 0)


class Stream(harness.DaemonTestCase):
    def test_four_mib_put_and_get_on_the_wire(self):
        class BigBufferCapture(harness.Capture):
            """The same capture with a 256 MiB kernel buffer: at veth speed the default one drops."""

            def __init__(self, ns, ifname, bpf):
                real_popen = subprocess.Popen
                subprocess.Popen = lambda cmd, **kw: real_popen(cmd[:-2] + ["-B", "256"] + cmd[-2:], **kw)
                try:
                    super().__init__(ns, ifname, bpf)
                finally:
                    subprocess.Popen = real_popen
        s = Setup(self, "qv2Security:managerUpgrade = true\nloop:checkInterval = 5\n")
        full = drift_records(range(1600000000, 1600000000 + 65535))
        for name in ("drift.qv", "driftptp.qv"):
            with open(s.d.path("var/log/quorvan/" + name), "wb") as f:
                f.write(full)
        s.start()
        m = s.manager()
        # A full history: 65535 records in each record file.
        start = time.monotonic()
        sections = m.history(1 | 8)
        took = time.monotonic() - start
        self.assertEqual([(k, n, r) for k, n, r, _ in sections], [(1, 65535, 0), (8, 65535, 0)])
        self.assertEqual(sections[1][3], full)
        print("full history, 2 x 65535 records (2.6 MB): %.2f s" % took)
        cap = self.cleanup(BigBufferCapture(s.pair.a, s.pair.if_a, "tcp port 9909"))
        data = bytes(random.Random(9).getrandbits(8) for _ in range(256)) * (16 << 10)
        start = time.monotonic()
        self.assertEqual(m.put(4096, data, path="/var/opt/quorvan/stream.bin"), 0)
        put_s = time.monotonic() - start
        start = time.monotonic()
        status, got, crc_ok = m.get(8192, "/var/opt/quorvan/stream.bin")
        get_s = time.monotonic() - start
        self.assertEqual((status, crc_ok), (0, True))
        self.assertEqual(got, data)
        # Both connections ran to their end: opened and closed by each side (the capture file
        # may lag behind the wire for a moment).
        syn = "tcp.flags.syn == 1 && tcp.flags.ack == 0 && tcp.dstport == 9909"
        fin = "tcp.flags.fin == 1 && tcp.srcport == 9909"
        harness.wait_for(lambda: len(cap.fields(syn, "tcp.srcport")) == 2 and len(cap.fields(fin, "tcp.dstport")) == 2,
                         15, interval=0.5, what="both connections in the capture")
        cap.stop()
        print("4 MiB over veth: put %.2f s (%.1f MiB/s), get %.2f s (%.1f MiB/s), client scrambling included"
              % (put_s, 4 / put_s, get_s, 4 / get_s))
        # Nothing malformed and no warning beyond TCP's own flow-control notes (a full window
        # while the far end catches up, and segments tshark itself dropped at this rate).
        self.assertEqual(cap.read("-Y", "_ws.malformed || (_ws.expert.severity >= warning && !tcp.analysis)").strip(), "")

        # Transfers back to back for 12 s: the time checks (every 5 s here) keep their pace.
        d = s.d
        d.mark()
        start, rounds = time.monotonic(), 0
        while time.monotonic() - start < 12:
            self.assertEqual(m.put(4096, data, path="/var/opt/quorvan/stream.bin"), 0)
            self.assertEqual(m.get(8192, "/var/opt/quorvan/stream.bin")[0], 0)
            rounds += 1
        busy = time.monotonic() - start
        stamps = [int(h) * 3600 + int(mi) * 60 + int(sec) for h, mi, sec in
                  re.findall(r"(\d\d):(\d\d):(\d\d) \w+: +Next timecheck due in", d.log()[d._log_offset:])]
        gaps = [b - a for a, b in zip(stamps, stamps[1:])]
        print("%d x (4 MiB put + get) in %.1f s (%.1f MiB/s); time checks meanwhile: %d, gaps %s s"
              % (rounds, busy, rounds * 8 / busy, len(stamps), gaps))
        self.assertGreaterEqual(len(stamps), 2)
        self.assertLessEqual(max(gaps), 7)


class Upgrade(harness.DaemonTestCase):
    def test_program_upgrade_and_kill_during_puts(self):
        s = Setup(self, "qv2Security:managerUpgrade = true\n")
        d = s.d
        s.start()
        m = s.manager()
        prog = d.path("opt/quorvan/bin/qvsyncd")
        old = read_bytes(prog)
        # Not an ELF image: refused before anything changes.
        self.assertEqual(m.put(5, gzip.compress(b"#!/bin/sh\necho not a program\n")), BAD_IMAGE)
        self.assertEqual(m.put(5, b"not even gzip"), BAD_IMAGE)
        self.assertEqual(read_bytes(prog), old)
        # The daemon's own image (with a marker appended, so that it differs): installed, kept in
        # the archive, hashed, and the same process runs it.
        stripped = d.path("qvsyncd.stripped")
        harness.run(["strip", "-o", stripped, prog])  # the debug build's image is over 4 MiB gzipped
        new = read_bytes(stripped) + b"\0upgrade-marker"
        # authorized.managers (as qvprobe -authorize writes it) naming our address with the hash of
        # another manager's serial: the upgrade is refused (129) and the program left alone.
        managers = d.path("opt/quorvan/authorized.managers")
        with open(managers, "w") as f:
            f.write("%s=%s\n" % (s.pair.addr_b, qv2lib.manager_hash(s.pair.addr_b, m.manager_serial ^ 0x10001)))
        self.assertEqual(m.put(5, gzip.compress(new, 6)), NOT_LISTED)
        self.assertEqual(read_bytes(prog), old)
        with open(managers, "w") as f:
            f.write("%s=%s\n" % (s.pair.addr_b, qv2lib.manager_hash(s.pair.addr_b, m.manager_serial)))
        pid = d.pid
        d.mark()
        self.assertEqual(m.put(5, gzip.compress(new, 6)), 0)
        d.wait_log("Service upgraded by Quorvan Manager", timeout=20)
        harness.wait_for(lambda: read_bytes("/proc/%d/exe" % pid)[-14:] == b"upgrade-marker", 30,
                         what="the new image running")
        d.wait_log(r"Started QV2 IPv4 service on \[ALL\]:9909/tcp", timeout=30)
        self.assertTrue(d.alive())
        self.assertEqual(d.pid, pid)
        self.assertEqual(read_bytes(d.path("opt/quorvan/archives/qvsyncd.5220260302")), old)
        self.assertIn("%s  qvsyncd\n" % hashlib.sha256(new).hexdigest(), d.read("opt/quorvan/bin/hashes.txt"))
        self.assertEqual(os.stat(prog).st_mode & 0o777, 0o775)
        log = d.read("opt/quorvan/archives/updatelog.txt")
        self.assertRegex(log, r"hashes.txt .* internal updated qvsyncd\n")
        self.assertRegex(log, r"qvsyncd.5220260302 .* updated\n")

        # kill -9 at random moments during 4 MiB puts: the target is the old or the new file,
        # whole, and the next start removes what staging left.
        target = d.path("var/opt/quorvan/big.dat")
        a, b = b"A" * (4 << 20), b"B" * (4 << 20)
        self.assertEqual(m.put(4096, a, path="/var/opt/quorvan/big.dat"), 0)
        rng = random.Random(5)
        for i in range(3):
            payload = b if i % 2 == 0 else a
            killer = subprocess.Popen(["sh", "-c", "sleep %.3f; kill -9 %d" % (rng.uniform(0.05, 0.6), d.pid)])
            try:
                m.put(4096, payload, path="/var/opt/quorvan/big.dat")
            except OSError:
                pass
            killer.wait()
            d.proc.wait(timeout=10)
            content = read_bytes(target)
            self.assertIn(content, (a, b))
            s.start()
            self.assertEqual([n for n in os.listdir(d.path("var/opt/quorvan")) if n.endswith(".incoming")], [])
        # The crash point between staging and rename: old file kept, staging removed next start.
        before = read_bytes(target)
        d.stop()
        d.extra_env["QUORVAN_CRASH_POINT"] = "manager-put-rename"
        s.start()
        self.assertIsNone(m.put(4096, b"C" * 1000, path="/var/opt/quorvan/big.dat"))
        d.proc.wait(timeout=10)
        self.assertEqual(read_bytes(target), before)
        self.assertTrue(os.path.exists(d.path("var/opt/quorvan/~big.dat.incoming")))
        # The crash point inside the archive copy, before the file itself is touched: the file
        # and the earlier archive copy stay whole; the archive's staging goes at the next start.
        archive = d.path("opt/quorvan/archives/big.dat")
        old_archive = read_bytes(archive)
        d.extra_env["QUORVAN_CRASH_POINT"] = "manager-archive-rename"
        s.start()
        self.assertIsNone(m.put(4096, b"F" * 1000, path="/var/opt/quorvan/big.dat"))
        d.proc.wait(timeout=10)
        self.assertEqual(read_bytes(target), before)
        self.assertEqual(read_bytes(archive), old_archive)
        self.assertTrue(os.path.exists(d.path("opt/quorvan/archives/~big.dat.incoming")))
        del d.extra_env["QUORVAN_CRASH_POINT"]
        # A planted /tmp/quorvan (a world-writable folder) is moved aside at start-up.
        tmpq = d.path("tmp/quorvan")
        os.chmod(tmpq, 0o777)
        s.start()
        self.assertFalse(os.path.exists(d.path("var/opt/quorvan/~big.dat.incoming")))
        self.assertFalse(os.path.exists(d.path("opt/quorvan/archives/~big.dat.incoming")))
        self.assertEqual(os.stat(tmpq).st_mode & 0o777, 0o775)
        self.assertIn("aside", d.log() + d.read(d.startup_log_path))
        # kill -9 at the update log's roll-over: the log stays whole; the next line rolls it.
        log_path = d.path("opt/quorvan/archives/updatelog.txt")
        with open(log_path, "a") as f:
            f.write("x" * 256001 + "\n")
        full_log = read_bytes(log_path)
        d.stop()
        d.extra_env["QUORVAN_CRASH_POINT"] = "update-log-roll"
        s.start()
        self.assertIsNone(m.put(4096, b"D" * 10, path="/var/opt/quorvan/small.dat"))
        d.proc.wait(timeout=10)
        self.assertEqual(read_bytes(log_path), full_log)
        del d.extra_env["QUORVAN_CRASH_POINT"]
        s.start()
        self.assertEqual(m.put(4096, b"E" * 10, path="/var/opt/quorvan/small.dat"), 0)
        self.assertEqual(read_bytes(d.path("opt/quorvan/archives/updatelog.old")), full_log)
        self.assertRegex(d.read(log_path), r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d small.dat +10 +%s updated\n$"
                         % re.escape(s.pair.addr_b))
        self.assertEqual(d.stop(), 0)


if __name__ == "__main__":
    harness.main()
