#!/usr/bin/python3
"""QV2 server and qvprobe, real binaries: queries on loopback, a scripted responder for
replies the daemon cannot produce, the terminal header under tmux, and the exit statuses."""
import os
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

HERE = os.path.dirname(os.path.abspath(__file__))
CONF = ("ptp:enabled = false\nlog:logLevel = Trace\nloop:checkInterval = 600\nloop:errorInterval = 600\n"
        "timesource = 127.0.0.1 proto ntp samples 4\n")


def probe(d_or_ns, *args, env=None, timeout=20, root=None):
    """Runs qvprobe in the namespace (stdout and stderr captured, so not a terminal)."""
    if isinstance(d_or_ns, harness.Daemon):
        prefix, env, prog = d_or_ns.netns.exec_prefix(), d_or_ns.env(), d_or_ns.path("opt/quorvan/bin/qvprobe")
    else:
        prefix, prog = d_or_ns.exec_prefix(), os.path.join(harness.BUILD_DIR, "qvprobe")
        env = dict(os.environ, QUORVAN_ROOT=root or tempfile.gettempdir())
    start = time.monotonic()
    r = subprocess.run(prefix + [prog] + list(args), env=env, capture_output=True, text=True, timeout=timeout)
    r.elapsed = time.monotonic() - start
    return r


def py_in_ns(ns, code, user=None):
    """Runs a Python snippet (with qv2lib importable) in the namespace, optionally as `user`."""
    priv = [] if user is None else ["setpriv", "--reuid", str(user), "--regid", str(user), "--clear-groups"]
    return harness.run(ns.exec_prefix() + priv + [sys.executable, "-c", "import sys; sys.path.insert(0, %r)\n" % HERE
                                                  + code], check=False)


class LocalQueries(harness.DaemonTestCase):
    def test_queries_before_and_after_a_check(self):
        ns = self.cleanup(harness.Netns())
        d = self.daemon(CONF, netns=ns)
        d.start()
        d.wait_log(r"Next timecheck due in", timeout=30)  # first check fails: nobody on port 123

        r = probe(d, "-noop")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "Quorvan NOOP command on localhost\nResponse from 127.0.0.1\n\n"
                                   "No-op executed successfully on localhost\n")
        self.assertEqual(r.stderr, "")
        self.assertNotIn("Quorvan Check", r.stdout)  # no header when redirected

        r = probe(d, "-version")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("QV Version:    5.2.b.20260302\n", r.stdout)
        reply = py_in_ns(ns, "import qv2lib; c = qv2lib.Client(); print(c.request(qv2lib.GETVERSION).hex())")
        v = bytes.fromhex(reply.stdout.strip())
        self.assertEqual(len(v), 64)
        self.assertEqual(v[24:38], b"5.2.b.20260302")
        self.assertTrue(v[48:64].split(b"\0")[0])

        r = probe(d, "-stats")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Last Time Set From:         (none since startup)\n", r.stdout)

        self.cleanup(harness.Chronyd(ns, bind="127.0.0.1"))
        d.mark()
        r = probe(d, "-sync")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Sync request queued on localhost", r.stdout)
        d.wait_log(r"Sync Trigger timecheck signalled by 127\.0\.0\.1", timeout=10)

        def corrected():
            out = probe(d, "-stats").stdout
            return out if "using NTP" in out else None
        out = harness.wait_for(corrected, 30, interval=1, what="a correction from chronyd")
        self.assertRegex(out, r"Last Time Set From:         127\.0\.0\.1, using NTP\n")
        self.assertRegex(out, r"Time Corrections:           [1-9]\d* checks?, ")

        r = probe(d, "-resetStats")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Stats reset on localhost\n", r.stdout)
        s = qv2lib.decode_status(bytes.fromhex(py_in_ns(
            ns, "import qv2lib; print(qv2lib.Client().stats().hex())").stdout.strip()))
        self.assertEqual((s["checks"], s["failed"], s["corrections"], s["drift_ms"]), (0, 0, 0, 0))
        self.assertEqual(s["size"], 568)
        self.assertNotEqual(s["reset"], 0)
        self.assertLess(s["udp_in"], 200)  # only the datagrams since the reset
        self.assertIn("Statistics reset command from 127.0.0.1 accepted", d.log())

        r = probe(d, "-auditData")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("    Last set from: 127.0.0.1\n", r.stdout)
        a = bytes.fromhex(py_in_ns(ns, "import qv2lib, struct; c = qv2lib.Client(); "
                                       "print(c.request(qv2lib.AUDITDATA, struct.pack('<II', 1, 1281)).hex())").stdout)
        self.assertEqual((len(a), a[13]), (624, 0x50))

        # ptp:enabled is off: the engine answers for itself (full runs: test_ptp_qv2_status.py).
        r = probe(d, "-ptpStats")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Enabled:            No\nRunning:            No\n", r.stdout)
        self.assertIn("Current Master:     None\n", r.stdout)
        r = probe(d, "-resetTimings")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Clock timings reset on localhost\n", r.stdout)
        self.assertIn("Timings reset by 127.0.0.1", d.log())
        self.assertEqual(d.stop(), 0)

    def test_no_reply_and_argument_errors(self):
        ns = self.cleanup(harness.Netns())
        root = tempfile.mkdtemp(prefix="qvroot-")
        self.addCleanup(shutil.rmtree, root, True)
        r = probe(ns, "-noop", root=root)
        self.assertEqual(r.returncode, 110)
        self.assertGreaterEqual(r.elapsed, 1.9)
        self.assertIn("No reply from localhost.\n", r.stderr)
        self.assertIn("\nError 110: Connection timed out\n", r.stderr)
        self.assertEqual(probe(ns, "-S", root=root).returncode, 22)
        self.assertEqual(probe(ns, "a", "b", root=root).returncode, 7)
        r = probe(ns, "-csv", "report.txt", root=root)
        self.assertEqual(r.returncode, 22)
        self.assertIn("-csv and -txt commands requires the name of a binary drift file.", r.stderr)
        r = probe(ns, "-backup", "/", root=root)
        self.assertEqual(r.returncode, 22)
        self.assertIn("Invalid folder: /\n", r.stderr)
        r = probe(ns, "-help", root=root)
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.startswith("qvprobe command line options:\n"))
        self.assertEqual(probe(ns, "-verstring", root=root).stdout, "5.2.b.20260302\n")


class ScriptedResponder(harness.DaemonTestCase):
    def responder(self, ns, mode):
        tmp = tempfile.mkdtemp(prefix="qvresp-")
        self.addCleanup(shutil.rmtree, tmp, True)
        ready = os.path.join(tmp, "ready")
        p = subprocess.Popen(ns.exec_prefix() + [sys.executable, os.path.join(HERE, "qv2_responder.py"), mode, ready])
        self.addCleanup(lambda: (p.kill(), p.wait()))
        harness.wait_for(lambda: os.path.exists(ready), 10, what="responder")

    def test_replies_the_daemon_cannot_produce(self):
        root = tempfile.mkdtemp(prefix="qvroot-")
        self.addCleanup(shutil.rmtree, root, True)
        ns = self.cleanup(harness.Netns())
        self.responder(ns, "ptp")
        r = probe(ns, "-ptpStats", root=root)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Current State:      Slave", r.stdout)
        self.assertIn("Current Master:     a0b0c0-fffe-d0e0f0.1 (10.231.1.1)\n", r.stdout)
        self.assertIn("Current Domain:     24\n", r.stdout)
        self.assertRegex(r.stdout, r"Sync\s+0\s+42\s+-")
        r = probe(ns, "-ptpMasters", root=root)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("\nPTP Masters seen by localhost:\n1 of 2: ", r.stdout)
        self.assertIn("  Master Status:    Current Master\n", r.stdout)
        self.assertNotIn("Statistics: 'LastActv'", r.stdout)
        r = probe(ns, "-ptpMasters", "-noexpired", root=root)
        self.assertIn("1 of 1: ", r.stdout)

        ns2 = self.cleanup(harness.Netns())
        self.responder(ns2, "old355")
        r = probe(ns2, "-stats", root=root)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Quorvan Component:      Master Server, 4.9.a.20200101\n", r.stdout)
        self.assertIn("Total Bytes In:             5000", r.stdout)
        self.assertNotIn("UDP Bytes In:", r.stdout)

        ns3 = self.cleanup(harness.Netns())
        self.responder(ns3, "status4")
        for cmd in ("-resetStats", "-resetTimings"):
            r = probe(ns3, cmd, root=root)
            self.assertEqual(r.returncode, 40012 & 255, cmd)
            self.assertNotIn("reset on", r.stdout)
        r = probe(ns3, "-stats", root=root)
        self.assertEqual(r.returncode, 50000 & 255)
        self.assertIn("Received 4 bytes; was expecting either 355 or 568\n", r.stderr)

        ns4 = self.cleanup(harness.Netns())
        self.responder(ns4, "nak")
        r = probe(ns4, "-sync", root=root)
        self.assertEqual(r.returncode, 52)
        self.assertIn('Unexpected response "NAK"', r.stderr)


class TerminalHeader(harness.DaemonTestCase):
    def test_header_only_on_a_terminal(self):
        if shutil.which("tmux") is None:
            self.skipTest("tmux is not installed")
        ns = self.cleanup(harness.Netns())
        root = tempfile.mkdtemp(prefix="qvroot-")
        self.addCleanup(shutil.rmtree, root, True)
        session = "qvt%d" % os.getpid()
        prog = os.path.join(harness.BUILD_DIR, "qvprobe")
        cmd = " ".join(ns.exec_prefix() + ["env", "QUORVAN_ROOT=" + root, prog, "-6", "-noop", ";", "sleep", "30"])
        harness.run(["tmux", "new-session", "-d", "-s", session, "-x", "160", "-y", "50", cmd])
        self.addCleanup(harness.run, ["tmux", "kill-session", "-t", session], check=False)
        screen = harness.wait_for(lambda: (lambda s: s if "No reply" in s else None)(
            harness.run(["tmux", "capture-pane", "-p", "-t", session]).stdout), 15, what="qvprobe in tmux")
        self.assertIn("Quorvan Check 5.2.b.20260302", screen)
        self.assertIn("Distributed by Veltrane Technology Inc", screen)
        self.assertIn("Localhost isn't listening for datagrams on IPv6. Ignoring the -6 switch.", screen)
        self.assertIn("No reply from localhost.", screen)


if __name__ == "__main__":
    harness.main()
