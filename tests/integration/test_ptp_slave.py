#!/usr/bin/python3
"""qvsyncd as an IEEE 1588 slave of linuxptp 3.1.1 grandmasters (and of a scripted master for
what ptp4l cannot send). Our daemon runs in the slave's namespace on the simulated clock, whose
status file gives the true offset: the grandmasters run free on the machine's clock, so that
offset is exactly the error against the master. A `ptp4l -s` reference slave on the same link
gives the path delay we must agree with.

Each test shares one grandmaster set-up and one daemon run between several checks, to keep the
whole file to a few minutes. QV_PTP_LONG=1 (set by `make bench`) tracks for 5 minutes instead of
about one and adds the slower variants.
"""
import os
import re
import signal
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import ptp_peers  # noqa: E402
import ptp_scripted  # noqa: E402
from test_ptp_telecom import fault_log  # noqa: E402
from test_qv2_probe import probe  # noqa: E402

LONG = os.environ.get("QV_PTP_LONG", "0") == "1"
TRACK_SECS = 300 if LONG else 75

STARTUP = r"PTP engine startup"
CANDIDATE = r"PTP best foreign master candidate is "
CALIBRATING = r"PTP is now calibrating "
FINISHED = r"PTP has finished calibrating "
SLAVE = r"PTP is now a mcast slave of "
LOCKED = r"PTP Servo Locked"
STEPPED = r"Local clock stepped \(servo\) [+-]\d+\.\d{9} seconds to match PTP master "
PORTDS_OK = r'PTP Management "PortDS Response" from .*\(OK\)'
ALIGNMENT = r"Local clock alignment of [+-]\d+\.\d{9} seconds to match .*, protocol PTP"
RELOADED = r"Reload parameters signal received"
# The rejection counters by reason, logged every 10 s when they move and at engine shutdown.
REJECTED = r"PTP messages rejected by reason: [^\n]*\bcode %d \"[^\"]*\" [1-9]"
# The servo's input at Spew, once per Sync: offset before any filtering and the mean path delay.
# What a time check logs about the PTP samples it drained from the servo's queue (at Trace).
TIME_SAMPLES = re.compile(r"Time samples \((\d+)\) from (\S+) using [^\n]*, leap (\w+), stratum")
NO_PTP_SAMPLES = r"PTP is running, but no time samples are available|Could not steer the clock"
# The source text of the Announce: its address (an identity is accepted as well).
QUALITY = r"PTP master [^\n]*(?:%s|%s)[^\n]* has changed its quality; reevaluating BMC"


def conf(**keys):
    base = {"log:logLevel": "Spew", "ptp:enabled": "true", "ptp:profile": "E2E", "ptp:delayTransport": "Multicast",
            "ptp:dynamicDomain": "false", "ptp:domainNumber": "0", "loop:checkInterval": "60"}
    base.update(keys)
    return "".join("%s = %s\n" % kv for kv in base.items())


def identity_text(ptp4l_identity):
    """ptp4l's "7ee865.fffe.873931" -> our "7ee865-fffe-873931"."""
    return ptp4l_identity.replace(".", "-")


class PtpTestCase(harness.DaemonTestCase):
    def setUp(self):
        super().setUp()
        if not ptp_peers.have_linuxptp():
            self.skipTest("linuxptp is not installed")
        self.check_machine_clock_unchanged()

    # -- set-up helpers -------------------------------------------------------------------------
    def link(self):
        link = self.cleanup(ptp_peers.PtpLink())
        self.peer_folders = getattr(self, "peer_folders", []) + [link.folder]
        return link

    def bridge(self, count):
        br = self.cleanup(ptp_peers.PtpBridge(count))
        self.peer_folders = getattr(self, "peer_folders", []) + [br.folder]
        return br

    def ptp4l(self, ns, ifname, folder, cfg, name="gm", args=()):
        return self.cleanup(ptp_peers.Ptp4l(ns, ifname, folder, cfg, name=name, args=args))

    def ours(self, netns, text, offset=0.0, freq=0.0):
        folder = tempfile.mkdtemp(prefix="qvsim-")
        self.addCleanup(harness.run, ["rm", "-rf", folder], check=False)
        self.status = os.path.join(folder, "status")
        d = self.daemon(text, netns=netns, clock="sim:offset=%+g,freq=%+g,status=%s" % (offset, freq, self.status))
        self.addCleanup(self.keep_logs, d)
        return d

    def keep_logs(self, d):
        """With QV_PTP_KEEP_LOGS=<folder>, the daemon's log and every peer's file are copied there."""
        keep = os.environ.get("QV_PTP_KEEP_LOGS")
        if not keep:
            return
        dest = os.path.join(keep, self.id().split(".", 1)[1])
        os.makedirs(dest, exist_ok=True)
        with open(os.path.join(dest, "qvsyncd.log"), "w") as f:
            f.write(d.log())
        for folder in getattr(self, "peer_folders", []):
            harness.run(["cp", "-r", folder, dest], check=False)

    def start_ours(self, netns, text, offset=0.0, freq=0.0):
        d = self.ours(netns, text, offset, freq)
        d.start()
        try:
            d.wait_log(STARTUP, timeout=20, whole=True)
        except AssertionError:
            self.fail("the PTP engine did not start: no %r line within 20 s of the daemon's start" % STARTUP)
        return d

    def reference_delay(self, link, mechanism):
        """The median path delay a `ptp4l -s` reference measures on the link, alone (our daemon's
        ports are not shared with another program), before the daemon starts."""
        ref = ptp_peers.ReferenceSlave(link, mechanism)
        try:
            ref.settle()
            ref.wait_samples(15)
            return ptp_peers.median([s[4] for s in ref.samples()[2:]])
        finally:
            ref.close()

    # -- observations ---------------------------------------------------------------------------
    def true_offset(self):
        st = harness.wait_for(lambda: ptp_peers.read_sim_status(self.status), 5,
                              what="the simulated clock's status file")
        return st["offset"]

    def true_offsets_for(self, seconds, d):
        """The simulated clock's true offset (s), read once a second for `seconds`."""
        out, end = [], time.monotonic() + seconds
        while time.monotonic() < end:
            self.assertTrue(d.alive(), "qvsyncd exited")
            out.append(self.true_offset())
            time.sleep(1)
        return out

    def assert_converges_and_holds(self, d, bound, within, hold):
        """The true offset comes below `bound` (s) within `within` seconds and then stays below it
        for `hold` seconds in a row (read once a second). Returns the readings."""
        out, start = [], time.monotonic()
        converged = None
        while True:
            self.assertTrue(d.alive(), "qvsyncd exited")
            out.append(self.true_offset())
            series = " ".join("%+.1f" % (x * 1e6) for x in out)
            if converged is None and abs(out[-1]) < bound:
                converged = len(out) - 1
            if converged is None:
                self.assertLess(time.monotonic() - start, within,
                                "not within %g us after %g s; true offsets (us): %s" % (bound * 1e6, within, series))
            else:
                self.assertLess(abs(out[-1]), bound, "left %g us after converging; true offsets (us): %s"
                                % (bound * 1e6, series))
                if len(out) - converged >= hold:
                    return out
            time.sleep(1)

    def assert_in_order(self, text, patterns):
        pos = 0
        for p in patterns:
            m = re.compile(p).search(text, pos)
            self.assertIsNotNone(m, "%r not found after position %d (in order %s)" % (p, pos, patterns))
            pos = m.end()

    def our_identity(self, d):
        m = harness.wait_for(lambda: re.search(r"PTP PortIdentity:\s+([0-9a-f]{6})-([0-9a-f]{4})-([0-9a-f]{6})\.(\d+)",
                                               d.log() + d.read(d.startup_log_path)), 10,
                             what="our PortIdentity in the banner")
        return m.group(1) + m.group(2) + m.group(3), int(m.group(4))

    def ptp_time_check(self, d, tries=5):
        """Asks for a time check (qvprobe -sync) while the port is Slave and returns what it logs
        about the PTP samples it took: (count, source, leap text). A check that comes before
        the servo has queued a sample is asked for again a second later."""
        for _ in range(tries):
            start = len(d.log())
            r = probe(d, "-sync")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

            def outcome():
                text = d.log()[start:]
                m = TIME_SAMPLES.search(text)
                return m or re.search(NO_PTP_SAMPLES, text)
            m = harness.wait_for(outcome, 15, what="a time check after qvprobe -sync")
            if m.re is TIME_SAMPLES:
                return int(m.group(1)), m.group(2), m.group(3)
            time.sleep(1)
        self.fail("%d time checks found no PTP sample" % tries)

    def reload(self, d, text):
        d.write_conf(text)
        d.mark()
        d.signal(signal.SIGHUP)
        d.wait_log(RELOADED, timeout=10)

    def our_udp_ports(self, ns, d):
        """UDP ports the daemon has open in the namespace (the reference ptp4l has its own)."""
        out = ns.run(["ss", "-Hulnp"], check=False).stdout
        return {int(m) for line in out.splitlines() if "pid=%d," % d.pid in line for m in re.findall(r":(\d+)\s", line)}


class E2EMulticast(PtpTestCase):
    def test_lock_track_portds_wire_and_reload(self):
        link = self.link()
        gm = self.ptp4l(link.m, link.if_m, link.folder, ptp_peers.gm_config("E2E"))
        gm.wait_master()
        # The reference slave measures first, on its own: the daemon's event and general ports
        # are not shared with another program (it binds them for its own user only).
        ref_delay = self.reference_delay(link, "E2E")
        # From here on everything sent from the slave's address is the daemon's.
        capture = self.cleanup(ptp_peers.Capture(link.s, link.if_s))
        d = self.start_ours(link.s, conf(), offset=+2.0, freq=+50)
        t_gm = time.monotonic()
        d.wait_log(SLAVE, timeout=30)
        self.assertLessEqual(time.monotonic() - t_gm, 15.0, "port Slave more than 15 s after the start (the master announces already)")
        self.assert_in_order(d.log(), [STARTUP, CANDIDATE, CALIBRATING, FINISHED, SLAVE])
        self.assertRegex(d.log(), r"PTP transitioned state from Calibrating to Slave")

        # The checks below are independent of each other: each one is reported on its own.
        mark = len(d.log())
        with self.subTest("one servo step, then tracking within 20 us"):
            # From +2 s and +50 ppm: one step (after which the servo is Locked), then tracking.
            d.wait_log(STEPPED, timeout=60)
            mark = len(d.log())
            offsets = self.true_offsets_for(TRACK_SECS, d)[-60:]
            worst = max(abs(x) for x in offsets)
            sys.stderr.write("\n  E2E: true offset over the last %d s: mean %+.2f us, worst %.2f us\n"
                             % (len(offsets), sum(offsets) / len(offsets) * 1e6, worst * 1e6))
            gains = re.search(r"PTP servo uses the [^\n]*", d.log())
            sys.stderr.write("  %s\n" % (gains.group(0) if gains else "(the servo did not log its gain set)"))
            self.assertLess(worst, 20e-6, "true offsets (us): %s" % " ".join("%+.1f" % (x * 1e6) for x in offsets))
            self.assertEqual(len(re.findall(STEPPED, d.log())), 1, "the servo stepped more than once")

        with self.subTest("mean path delay within 2 us of the ptp4l -s median"):
            ours = ptp_peers.median([int(m.group(2)) for m in ptp_peers.RAW.finditer(d.log()[mark:])])
            sys.stderr.write("  mean path delay: ours (median while tracking) %s ns, ptp4l -s median %s ns\n"
                             % (ours, ref_delay))
            self.assertIsNotNone(ours, "no %r lines" % ptp_peers.RAW.pattern)
            self.assertLess(abs(ours - ref_delay), 2000)

        with self.subTest("PortDS query answered; time checks"):
            d.wait_log(PORTDS_OK, timeout=10, whole=True)
            # Three checks at 10 s after start-up, then loop:checkInterval; the servo's lock asks
            # for one; each aligns the clock to PTP.
            d.wait_log(ALIGNMENT, timeout=90, whole=True)
            d.wait_log(r"(Timecheck requested by|timecheck signalled by) PTP servo lock", timeout=5, whole=True)
            self.assertGreaterEqual(len(re.findall(r"Next timecheck due in 10 seconds", d.log())), 3)
            d.wait_log(r"Next timecheck due in 1 minute\b", timeout=60, whole=True)

        with self.subTest("reloads"):
            # A domain-only change is quiet; ptp:enabled 0 stops the engine and its listeners; 1
            # starts it again.
            self.reload(d, conf(**{"ptp:domainNumber": "1"}))
            d.wait_log(r"Next timecheck due in", timeout=20)
            self.reload(d, conf())
            d.wait_log(r"Next timecheck due in", timeout=20)
            self.assertNotRegex(d.log()[d._log_offset:], r"PTP changed (profile|transport)")
            self.reload(d, conf(**{"ptp:enabled": "false"}))
            d.wait_log(r"PTP engine shutdown", timeout=10)
            harness.wait_for(lambda: not ({319, 320} & self.our_udp_ports(link.s, d)), 10,
                             what="the PTP listeners to close")
            self.reload(d, conf())
            d.wait_log(STARTUP, timeout=10)
            harness.wait_for(lambda: {319, 320} <= self.our_udp_ports(link.s, d), 10,
                             what="the PTP listeners to open again")
            d.wait_log(SLAVE, timeout=30)
        self.assertEqual(d.stop(), 0)

        with self.subTest("wire"):
            # Everything we sent dissects cleanly and reads back as built.
            capture.stop()
            self.assertEqual(capture.problems(), "", "tshark found malformed or warning entries")
            mine = "ip.src == %s && ptp" % link.addr_s
            names = ("ptp.v2.messagetype", "ptp.v2.majorsdoid", "ptp.v2.minorversionptp", "ptp.v2.messagelength",
                     "ptp.v2.flags.unicast", "ptp.v2.domainnumber", "ptp.v2.controlfield", "ptp.v2.logmessageperiod")
            rows = [dict(zip(names, (int(v, 0) for v in r))) for r in capture.fields(mine, *names)]
            delay_reqs = [r for r in rows if r["ptp.v2.messagetype"] == 1]
            gets = [r for r in rows if r["ptp.v2.messagetype"] == 13 and r["ptp.v2.messagelength"] == 54]
            announcements = [r for r in rows
                             if r["ptp.v2.messagetype"] == 13 and r["ptp.v2.messagelength"] in (60, 88)]
            self.assertTrue(delay_reqs and gets and announcements, "missing Delay_Req, GET or state announcement")
            for r in delay_reqs:  # to a v2.0 master, multicast
                self.assertEqual((r["ptp.v2.majorsdoid"], r["ptp.v2.minorversionptp"], r["ptp.v2.messagelength"],
                                  r["ptp.v2.flags.unicast"], r["ptp.v2.controlfield"], r["ptp.v2.logmessageperiod"]),
                                 (0, 0, 44, 0, 1, 127))
            for r in gets + announcements:  # domains below 128: v2.0, majorSdoId 0
                self.assertEqual((r["ptp.v2.majorsdoid"], r["ptp.v2.minorversionptp"], r["ptp.v2.controlfield"],
                                  r["ptp.v2.logmessageperiod"]), (0, 0, 4, 127))
            self.assertEqual({r["ptp.v2.domainnumber"] for r in delay_reqs}, {0})
            # The duplicate query goes out in our domain and again in domain 255.
            self.assertTrue({0, 255} <= {r["ptp.v2.domainnumber"] for r in gets})


class P2PAndAutomaticSelection(PtpTestCase):
    def test_auto_profile_settles_p2p_and_measures_the_peer_delay(self):
        link = self.link()
        gm = self.ptp4l(link.m, link.if_m, link.folder, ptp_peers.gm_config("P2P"))
        # P2P is one peer per link: the reference slave measures first, on its own.
        ref_delay = self.reference_delay(link, "P2P")
        capture = self.cleanup(ptp_peers.Capture(link.s, link.if_s))
        # chronyd on the same machine clock as an NTP timesource beside PTP: the cross-check passes.
        self.cleanup(harness.Chronyd(link.s, bind="127.0.0.1"))
        # The PortDS reply would settle P2P by itself; without it the automatic selection must.
        text = conf(**{"ptp:profile": "auto", "ptp:delayTransport": "auto", "ptp:portDSEnabled": "false"})
        text += "timesource = 127.0.0.1 proto ntp samples 4 delay 100\n"
        d = self.start_ours(link.s, text, offset=0, freq=+10)
        d.wait_log(SLAVE, timeout=40)
        with self.subTest("three E2E requests unanswered, then P2P"):
            d.wait_log(r"PTP delay type is P2P", timeout=40, whole=True)
            gm.wait_log(r"delay request on P2P port", timeout=5)
        with self.subTest("tracking and the peer delay"):
            # The servo locks after estimating the frequency, with the offset that built up
            # meanwhile (hundreds of microseconds at +10 ppm): it must then pull in and hold.
            d.wait_log(LOCKED, timeout=60, whole=True)
            mark = len(d.log())
            offsets = self.assert_converges_and_holds(d, 20e-6, within=45, hold=15)
            ours = ptp_peers.median([int(m.group(2)) for m in ptp_peers.RAW.finditer(d.log()[mark:])])
            sys.stderr.write("\n  P2P: below 20 us %d s after the lock, worst over the next 15 s %.2f us; peer delay "
                             "ours %s ns, ptp4l -s median %s ns\n"
                             % (len(offsets) - 15, max(abs(x) for x in offsets[-15:]) * 1e6, ours, ref_delay))
            self.assertIsNotNone(ours)
            self.assertLess(abs(ours - ref_delay), 2000)
        with self.subTest("time check with the NTP cross-check"):
            d.wait_log(ALIGNMENT, timeout=90, whole=True)
            self.assertNotRegex(d.log(), r"exceeds crossCheck limit")
        self.assertEqual(d.stop(), 0)
        with self.subTest("wire: Pdelay_Req to us unanswered, ours built right"):
            capture.stop()
            self.assertEqual(capture.problems(), "")
            self.assertTrue(capture.fields("ip.src == %s && ptp.v2.messagetype == 2" % link.addr_m, "frame.number"))
            self.assertEqual(capture.fields("ip.src == %s && (ptp.v2.messagetype == 3 || ptp.v2.messagetype == 10)"
                                            % link.addr_s, "frame.number"), [])
            mine = capture.fields("ip.src == %s && ptp.v2.messagetype == 2" % link.addr_s, "ptp.v2.messagelength",
                                  "ptp.v2.controlfield", "ptp.v2.logmessageperiod")
            self.assertTrue(mine)
            self.assertEqual({tuple(int(v, 0) for v in r) for r in mine}, {(54, 5, 127)})
            self.assertNotRegex(gm.log(), r"FAULTY")
            # ptp4l's Pdelay_Req to us were refused (code 11) and counted.
            self.assertRegex(d.log(), REJECTED % 11)

    def test_p2p_profile_steps_once_and_tracks(self):
        # Both sides configured P2P (no automatic selection): the same course as E2E.
        link = self.link()
        self.ptp4l(link.m, link.if_m, link.folder, ptp_peers.gm_config("P2P"))
        ref_delay = self.reference_delay(link, "P2P")
        d = self.start_ours(link.s, conf(**{"ptp:profile": "P2P"}), offset=+2.0, freq=+50)
        d.wait_log(SLAVE, timeout=30)
        self.assert_in_order(d.log(), [STARTUP, CANDIDATE, CALIBRATING, FINISHED, SLAVE])
        d.wait_log(STEPPED, timeout=60, whole=True)
        d.wait_log(LOCKED, timeout=60, whole=True)
        mark = len(d.log())
        offsets = self.true_offsets_for(40, d)[-20:]
        ours = ptp_peers.median([int(m.group(2)) for m in ptp_peers.RAW.finditer(d.log()[mark:])])
        sys.stderr.write("\n  P2P profile: true offset over the last %d s: mean %+.2f us, worst %.2f us; peer delay "
                         "ours %s ns, ptp4l -s median %s ns\n" % (len(offsets), sum(offsets) / len(offsets) * 1e6,
                                                                   max(abs(x) for x in offsets) * 1e6, ours, ref_delay))
        self.assertLess(max(abs(x) for x in offsets), 20e-6)
        self.assertEqual(len(re.findall(STEPPED, d.log())), 1, "the servo stepped more than once")
        self.assertIsNotNone(ours)
        self.assertLess(abs(ours - ref_delay), 2000)
        self.assertEqual(d.stop(), 0)

    def test_auto_against_e2e_multicast_then_unicast_with_hybrid_master(self):
        link = self.link()
        capture = self.cleanup(ptp_peers.Capture(link.s, link.if_s))
        gm = self.ptp4l(link.m, link.if_m, link.folder, ptp_peers.gm_config("E2E"))
        d = self.start_ours(link.s, conf(**{"ptp:profile": "auto", "ptp:delayTransport": "auto"}))
        # ptp4l answers the unicast Delay_Req by multicast: that settles the transport.
        d.wait_log(r"PTP delay type is E2E, transport is Multicast", timeout=60)
        d.wait_log(SLAVE, timeout=30)
        gm.close()
        gm2 = self.ptp4l(link.m, link.if_m, link.folder, ptp_peers.gm_config("E2E", hybrid_e2e=1), name="gm-hybrid")
        self.reload(d, conf(**{"ptp:delayTransport": "unicast"}))
        gm2.wait_master()
        d.wait_log(SLAVE, timeout=60)
        time.sleep(5)
        capture.stop()
        self.assertEqual(capture.problems(), "")
        unicast_resp = capture.fields("ip.src == %s && ip.dst == %s && ptp.v2.messagetype == 9" % (
            link.addr_m, link.addr_s), "ptp.v2.flags.unicast")
        self.assertTrue(unicast_resp, "no unicast Delay_Resp from the hybrid master")
        self.assertEqual({r[0] for r in unicast_resp}, {"1"})
        reqs = capture.fields("ip.src == %s && ip.dst == %s && ptp.v2.messagetype == 1" % (link.addr_s, link.addr_m),
                              "ptp.v2.flags.unicast")
        self.assertTrue(reqs)
        self.assertEqual({r[0] for r in reqs}, {"1"})


class BestMasterAndLoss(PtpTestCase):
    def test_priority_quality_leap_tai_loss_and_duplicate(self):
        br = self.bridge(3)
        (ns1, if1, a1), (ns2, if2, a2), (ns3, if3, a3) = br.masters()
        gm1 = self.ptp4l(ns1, if1, br.folder, ptp_peers.gm_config("E2E", masterOnly=1, priority1=10), name="gm1")
        gm2 = self.ptp4l(ns2, if2, br.folder, ptp_peers.gm_config("E2E", masterOnly=1, priority1=20), name="gm2")
        d = self.start_ours(br.s, conf(**{"loop:peerStatsEnabled": "true"}))
        peer_stats = d.path("var/log/quorvan/qvsyncd-peerstats")
        id1 = identity_text(ptp_peers.pmc_field(gm1.pmc("GET DEFAULT_DATA_SET"), "clockIdentity") or "")
        id2 = identity_text(ptp_peers.pmc_field(gm2.pmc("GET DEFAULT_DATA_SET"), "clockIdentity") or "")
        d.wait_log(SLAVE + re.escape(id1), timeout=40)

        # Each phase is reported on its own; they run in order on the same daemon.
        with self.subTest("priority1 30 on the parent: the second master wins"):
            d.mark()
            gm1.set_priority1(30)
            d.wait_log(QUALITY % (re.escape(a1), re.escape(id1)), timeout=10)
            d.wait_log(r"PTP is no longer a slave to %s.*; a better master has been discovered" % re.escape(id1),
                       timeout=5)
            d.wait_log(SLAVE + re.escape(id2), timeout=20)

        with self.subTest("loss of the parent (kill -STOP), the other master at once, back after -CONT"):
            # Sync 4/s times out (3 s) before Announce (6 s); the other master is calibrated at
            # once from the kept table. Time checks take PTP samples only from a servo that has
            # left Syntonizing (the servo keeps its state across a change of master). A check
            # drains the queue first, then the parent's samples of a few seconds wait there
            # when it stops.
            d.wait_log(LOCKED, timeout=60, whole=True)
            self.ptp_time_check(d)
            time.sleep(3)
            d.mark()
            gm2.stop_process()
            try:
                d.wait_log(r"PTP lost contact with %s.*: Did not see sync packet for [34] seconds" % re.escape(id2),
                           timeout=10)
                lost_at = time.monotonic()
                drained_from = len(d.read(peer_stats))
                d.wait_log(CALIBRATING + re.escape(id1), timeout=3)
                # A time check at once (not at the next interval).
                d.wait_log(r"(Timecheck requested by|timecheck signalled by) PTP\b(?! servo)",
                           timeout=max(1, 5 - (time.monotonic() - lost_at)))
                self.assertNotRegex(d.log()[d._log_offset:], r"Did not see announce packet")
                d.wait_log(SLAVE + re.escape(id1), timeout=20)
                # The first check that takes PTP samples again (checked below, once the
                # parent is back for the phases that follow).
                _, source, _ = self.ptp_time_check(d)
                taken = [line.split()[2] for line in d.read(peer_stats)[drained_from:].splitlines()]
            finally:
                d.mark()
                gm2.continue_process()
            d.wait_log(SLAVE + re.escape(id2), timeout=40)
            # The loss is in the fault log, read with FAULT_LOG from the third namespace (its port
            # 320 is still free).
            records = fault_log(ns3, br.addr_s)
            self.assertTrue(any(r[1] == "Lost master" for r in records), records)
            # The queue was emptied at the loss: that check found the new parent's samples only.
            # Each sample a check takes goes to the peer statistics with its master's address.
            self.assertTrue(taken, "no peer statistics line for the samples the check took")
            self.assertEqual(set(taken), {a1}, "samples of the lost master were taken after the loss")
            self.assertEqual(source.lower(), (id1 + ".1").lower())

        with self.subTest("GRANDMASTER_SETTINGS_NP: clockClass up, down, leap61"):
            d.mark()
            gm2.set_grandmaster_settings(clockClass=6)
            d.wait_log(r"PTP received Announce \(upgraded\) from %s" % re.escape(id2), timeout=10)
            time.sleep(3)
            self.assertNotRegex(d.log()[d._log_offset:], r"reevaluating BMC")
            gm2.set_grandmaster_settings(clockClass=248)
            d.wait_log(QUALITY % (re.escape(a2), re.escape(id2)), timeout=10)
            gm2.set_grandmaster_settings(leap61=1)
            d.wait_log(r"PTP master %s.* turned on leap61 flag" % re.escape(id2), timeout=10)
            # The samples the time checks take carry it: the first check after the flag may
            # still find older samples in the queue (their leap votes differ: "Alarm"), the
            # second only newer ones.
            self.ptp_time_check(d)
            time.sleep(2)
            _, source, leap = self.ptp_time_check(d)
            self.assertEqual((source.lower(), leap), ((id2 + ".1").lower(), "61"))

        with self.subTest("ptpTimescale with TAI-UTC 37: ours ends 37 s behind"):
            steps = lambda: len(re.findall(r"Local clock stepped \(servo\)", d.log()))  # noqa: E731
            steps_before = steps()
            gm2.set_grandmaster_settings(leap61=0, ptpTimescale=1, currentUtcOffsetValid=1, currentUtcOffset=37)
            d.wait_log(r"PTP discovered new TAI-UTC offset of 37 seconds \(was 0\) from %s" % re.escape(id2),
                       timeout=10)
            # The master's clock is UTC but claims the PTP timescale. The jump sends the servo
            # back to estimating the frequency (32 samples, one a second, with these gains),
            # then it steps once. An estimate that spanned the jump once came out at the largest
            # frequency: the clock ran 10 % off after the step and a second step followed.
            harness.wait_for(lambda: abs(self.true_offset() + 37) < 0.001, 120, interval=1,
                             what="the simulated clock to be 37 s behind the machine's")
            time.sleep(3)
            self.assertLess(abs(self.true_offset() + 37), 0.001, "the clock runs off after the step")
            self.assertEqual(steps() - steps_before, 1)

        with self.subTest("duplicate clockIdentity: port Faulty"):
            # A ptp4l with our clockIdentity answers the duplicate query.
            ours_id, _ = self.our_identity(d)
            dup_cfg = ptp_peers.gm_config("E2E", masterOnly=1, priority1=250,
                                          clockIdentity="%s.%s.%s" % (ours_id[:6], ours_id[6:10], ours_id[10:]))
            self.ptp4l(ns3, if3, br.folder, dup_cfg, name="dup")
            # The query goes out when the engine starts (and a pending one is only cleared there).
            self.reload(d, conf(**{"ptp:enabled": "false"}))
            d.wait_log(r"PTP engine shutdown", timeout=10)
            self.reload(d, conf())
            d.wait_log(STARTUP, timeout=10)
            d.wait_log(r"PTP detected %s in domain 0 with same portIdentity \(%s-%s-%s\.1\) as this node; "
                       r"setting state to faulty" % (re.escape(a3), ours_id[:6], ours_id[6:10], ours_id[10:]),
                       timeout=60)
        self.assertEqual(d.stop(), 0)
        with self.subTest("utcOffset=37 in the state file"):
            self.assertEqual(d.state().get("utcOffset"), "37")

    @unittest.skipUnless(LONG, "QV_PTP_LONG=1 only")
    def test_utc_offset_override_keeps_the_masters_time(self):
        link = self.link()
        gm = self.ptp4l(link.m, link.if_m, link.folder, ptp_peers.gm_config("E2E"))
        d = self.start_ours(link.s, conf(**{"ptp:utcOffsetOverride": "0"}))
        d.wait_log(SLAVE, timeout=40)
        gm.set_grandmaster_settings(ptpTimescale=1, currentUtcOffsetValid=1, currentUtcOffset=37)
        time.sleep(20)
        self.assertNotRegex(d.log(), r"PTP discovered new TAI-UTC offset")
        self.assertLess(abs(self.true_offset()), 0.001)


class Domains(PtpTestCase):
    def test_fixed_domain_dynamic_domain_and_master_list(self):
        br = self.bridge(2)
        (ns1, if1, a1), (ns2, if2, a2) = br.masters()
        gm24 = self.ptp4l(ns1, if1, br.folder, ptp_peers.gm_config("E2E", masterOnly=1, priority1=20, domainNumber=24),
                          name="gm24")
        gm0 = self.ptp4l(ns2, if2, br.folder, ptp_peers.gm_config("E2E", masterOnly=1, priority1=10), name="gm0")
        d = self.start_ours(br.s, conf(**{"ptp:domainNumber": "24"}))
        d.wait_log(SLAVE + r".*\(%s\), domain 24" % re.escape(a1), timeout=40)
        gm0.wait_master()
        time.sleep(6)
        # The domain-0 master's Announces are rejected before they reach the foreign master table,
        # and counted under code 5 (the counters are logged every 10 s when they move).
        self.assertNotRegex(d.log(), r"PTP received Announce from [^\n]*\(%s\)" % re.escape(a2))
        d.wait_log(REJECTED % 5, timeout=15, whole=True)

        # Dynamic domain: the better master (priority1 10, domain 0) wins and its domain is ours.
        self.reload(d, conf(**{"ptp:domainNumber": "24", "ptp:dynamicDomain": "true"}))
        d.wait_log(SLAVE + r".*\(%s\), domain 0" % re.escape(a2), timeout=40)

        # A master list naming only the first master: the second one's Announces are refused.
        self.reload(d, conf(**{"ptp:domainNumber": "24", "ptp:dynamicDomain": "true", "ptp:multicastMaster": a1}))
        gm0.stop_process()
        d.wait_log(SLAVE + r".*\(%s\)" % re.escape(a1), timeout=40)
        d.mark()
        gm0.continue_process()
        time.sleep(8)
        self.assertNotRegex(d.log()[d._log_offset:], r"PTP received Announce from [^\n]*\(%s\)" % re.escape(a2))
        self.assertNotRegex(d.log()[d._log_offset:], r"a better master has been discovered")
        d.wait_log(REJECTED % 8, timeout=15)
        self.assertTrue(gm24.proc.poll() is None)

    def test_scripted_versions_sdoids_and_partial_loss(self):
        link = self.link()
        d = self.start_ours(link.s, conf(**{"ptp:dynamicDomain": "true", "ptp:SdoId": "4095"}))
        # (minorVersion, majorSdoId, minorSdoId, domain, accepted?): code 37, 39 and 40 rows are
        # never recorded as foreign masters.
        rows = [(0, 0, 0, 200, False, {}),  # v2.0, domain >= 128: 37
                (1, 2, 0, 0, False, {}),    # v2.1, sdoId 0x200: 39
                (1, 1, 0, 0, False, {}),    # v2.1, sdoId 0x100 in domain 0: 40
                (1, 0, 0, 130, False, {}),  # v2.1, sdoId 0 in domain 130: 40
                (1, 1, 0, 130, True, {}),   # v2.1, sdoId 0x100 in domain 130: accepted
                (0, 0, 0, 0, True, {"announce_log_interval": -128, "sync_log_interval": 127})]  # wild intervals
        for i, (minor, major, minor_sdo, domain, accepted, extra) in enumerate(rows):
            ident = "02000%dfffe0000%02x" % (i, i + 1)
            shown = "%s-%s-%s" % (ident[:6], ident[6:10], ident[10:])
            peer = ptp_scripted.ScriptedPeer(link.m, link.addr_m, link.folder, name="row%d" % i, minor_version=minor,
                                             major_sdo=major, minor_sdo=minor_sdo, domain=domain, clock_identity=ident,
                                             announce_period=0.5, sync=False, **extra)
            try:
                time.sleep(3)
                with self.subTest(row=rows[i][:5]):
                    got = re.search(r"PTP received Announce from %s" % shown, d.log())
                    self.assertEqual(bool(got), accepted, "row %r" % (rows[i],))
            finally:
                peer.close()
        # And each refusal was counted under its reason.
        for code in (37, 39, 40):
            with self.subTest(counted=code):
                d.wait_log(REJECTED % code, timeout=15, whole=True)

        # A scripted parent (v2.1, domain 0, sdoId 0 - the usual case): Announce-only silence
        # (its Syncs say logMessageInterval 0x7F, so only the Announce timeout can fire), then
        # Follow_Up-only silence.
        for what, reason, sync_interval in (("announce", r"Did not see announce packet", 0x7F),
                                            ("followup", r"Did not see sync follow-up packet", -2)):
            peer = ptp_scripted.ScriptedPeer(link.m, link.addr_m, link.folder, name="parent-" + what, minor_version=1,
                                             clock_identity="020000fffe0000aa", priority1=5,
                                             sync_log_interval=sync_interval, announce_period=1,
                                             announce_log_interval=0)
            try:
                with self.subTest(loss=what):
                    d.mark()
                    d.wait_log(SLAVE + r"020000-fffe-0000aa", timeout=40)
                    d.mark()
                    peer.command("%s off" % what)
                    d.wait_log(r"PTP lost contact with 020000-fffe-0000aa.*: %s" % reason, timeout=20)
            finally:
                peer.close()
        self.assertTrue(d.alive())


class ScriptedPeerInterop(PtpTestCase):
    """The scripted master itself, against ptp4l: a reference slave follows its v2.1 messages
    and measures a sane path delay, and tshark finds nothing wrong in what it sends."""

    def test_ptp4l_follows_the_scripted_master(self):
        link = self.link()
        capture = self.cleanup(ptp_peers.Capture(link.s, link.if_s))
        self.cleanup(ptp_scripted.ScriptedPeer(link.m, link.addr_m, link.folder, minor_version=1, priority1=10))
        ref = self.cleanup(ptp_peers.ReferenceSlave(link))
        ref.settle()
        samples = ref.wait_samples(5)[1:]
        self.assertTrue(all(abs(s[1]) < 100000 and 0 < s[4] < 100000 for s in samples), samples)
        capture.stop()
        self.assertEqual(capture.problems(), "")
        kinds = {tuple(int(v, 0) for v in r) for r in capture.fields(
            "ip.src == %s" % link.addr_m, "ptp.v2.messagetype", "ptp.v2.minorversionptp", "ptp.v2.messagelength")}
        self.assertEqual(kinds, {(0, 1, 44), (8, 1, 44), (9, 1, 54), (11, 1, 64)})


class Ipv6(PtpTestCase):
    def test_e2e_over_ipv6_with_utc_offset_override(self):
        """One E2E run over IPv6. Its master's clock is UTC but claims the PTP timescale with
        TAI-UTC 37 from the first Announce on; ptp:utcOffsetOverride 0 keeps our clock on the
        master's time (the long run of BestMasterAndLoss watches that for longer)."""
        link = self.link()
        ptp_peers.wait_link_local(link.m, link.if_m)
        ptp_peers.wait_link_local(link.s, link.if_s)
        gm = self.ptp4l(link.m, link.if_m, link.folder, ptp_peers.gm_config("E2E", network_transport="UDPv6",
                                                                            udp6_scope="0x05"))
        gm.wait_master()
        gm.set_grandmaster_settings(ptpTimescale=1, currentUtcOffsetValid=1, currentUtcOffset=37)
        d = self.start_ours(link.s, conf(**{"network:enableIPv6": "true", "ptp:utcOffsetOverride": "0"}))
        d.wait_log(SLAVE + r".*fe80::", timeout=40)
        d.wait_log(r"PTP transitioned state from Calibrating to Slave", timeout=5)
        with self.subTest("ptp:utcOffsetOverride 0: the master's time, not 37 s behind"):
            self.assertRegex(d.log(), SLAVE + r"[^\n]*, offset 37, timescale PTP")
            # Every measurement while Slave (a TAI-UTC offset taken would shift them by 37 s).
            mark = len(d.log())
            harness.wait_for(lambda: len(ptp_peers.RAW.findall(d.log()[mark:])) >= 12, 20,
                             what="12 raw offsets while Slave")
            raw = [int(m.group(1)) for m in ptp_peers.RAW.finditer(d.log()[mark:])]
            self.assertLess(max(abs(x) for x in raw), 1000000, raw)
            self.assertLess(abs(self.true_offset()), 0.001)
            self.assertNotRegex(d.log(), r"PTP discovered new TAI-UTC offset")
        self.assertEqual(d.stop(), 0)
        self.assertGreater(int(d.state().get("meanPathDelay", "0"), 0), 0)


class SimulatedHardwareClock(PtpTestCase):
    """The hardware-stamping path on a simulated PTP clock: the slave's adapter reports hardware
    stamping, the PTP sockets take raw hardware stamps (the simulated clock's, on the system
    time scale) and the servo runs the hardware gain set."""

    def test_hardware_stamps_select_the_hardware_gains_and_track(self):
        link = self.link()
        gm = self.ptp4l(link.m, link.if_m, link.folder, ptp_peers.gm_config("E2E"))
        gm.wait_master()
        d = self.ours(link.s, conf(), offset=+0.0005, freq=+20)
        d.extra_env["QUORVAN_SIM_PHC"] = link.if_s
        d.start()
        d.wait_log(STARTUP, timeout=20, whole=True)
        d.wait_log(SLAVE, timeout=30)
        self.assertRegex(d.log(), r"PTP servo uses the hardware gain set \(kp scale 0\.7, ki scale 0\.3\)")
        self.assertNotRegex(d.log(), r"Could not enable hardware timestamping")
        d.wait_log(LOCKED, timeout=60, whole=True)
        time.sleep(10)
        offsets = self.true_offsets_for(30, d)
        worst = max(abs(x) for x in offsets)
        sys.stderr.write("\n  simulated PHC: true offset over %d s: mean %+.2f us, worst %.2f us\n"
                         % (len(offsets), sum(offsets) / len(offsets) * 1e6, worst * 1e6))
        self.assertLess(worst, 50e-6, "true offsets (us): %s" % " ".join("%+.1f" % (x * 1e6) for x in offsets))
        self.assertEqual(d.stop(), 0)


# Run without arguments, the classes go in three streams side by side (each stream one process,
# every process with its own namespaces): the timing-sensitive E2E/P2P runs in one, the scenarios
# that mostly wait for timeouts in the others. QV_PTP_SERIAL=1 runs everything in one process.
STREAMS = [["E2EMulticast", "P2PAndAutomaticSelection.test_auto_profile_settles_p2p_and_measures_the_peer_delay"],
           ["BestMasterAndLoss", "Ipv6", "ScriptedPeerInterop"],
           ["Domains", "P2PAndAutomaticSelection.test_auto_against_e2e_multicast_then_unicast_with_hybrid_master",
            "SimulatedHardwareClock", "P2PAndAutomaticSelection.test_p2p_profile_steps_once_and_tracks"]]


def run_streams():
    import subprocess
    procs = []
    for names in STREAMS:
        out = tempfile.TemporaryFile(mode="w+")
        procs.append((names, out, subprocess.Popen([sys.executable, os.path.abspath(__file__)] + names,
                                                   stdout=out, stderr=subprocess.STDOUT)))
    rc = 0
    for names, out, proc in procs:
        rc |= proc.wait()
        out.seek(0)
        sys.stdout.write("==== %s\n%s\n" % (" ".join(names), out.read()))
        out.close()
    return 1 if rc else 0


if __name__ == "__main__":
    if len(sys.argv) == 1 and os.environ.get("QV_PTP_SERIAL") != "1":
        sys.exit(run_streams())
    harness.main()
