#!/usr/bin/python3
"""PTP authentication TLV end to end. Against ptp4l 3.1.1 (v2.0 only, no TLV): the Announce
requirement keeps us Listening, the Sync and Delay_Resp requirements do not apply to v2.0, and
our Delay_Req stay 44-byte unsigned. Against the scripted v2.1 master, which signs with Python's
hmac and answers only Delay_Req whose ICV it could check: we follow it with every requirement
on, our Delay_Req are signed with its SPP, path delay is measured, a broken ICV loses the master,
a correctionField rewritten after signing does not, and signing failures send unsigned requests
with their log line. Our daemon runs on the simulated clock without CAP_SYS_TIME.
"""
import os
import re
import signal
import struct
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import ptp_auth_master as am  # noqa: E402
import ptp_peers  # noqa: E402
from test_qv2_probe import probe  # noqa: E402

STARTUP = r"PTP engine startup"
CALIBRATING = r"PTP is now calibrating "
SLAVE = r"PTP is now a mcast slave of "


def conf(**keys):
    base = {"log:logLevel": "Spew", "ptp:enabled": "true", "ptp:profile": "E2E", "ptp:delayTransport": "Multicast",
            "ptp:dynamicDomain": "false", "ptp:domainNumber": "0", "ptp:portDSEnabled": "false",
            "loop:checkInterval": "60", "ptpSecurity:enabled": "1"}
    base.update(keys)
    return "".join("%s = %s\n" % kv for kv in base.items())


class PtpAuthCase(harness.DaemonTestCase):
    def setUp(self):
        super().setUp()
        if not ptp_peers.have_linuxptp():
            self.skipTest("linuxptp is not installed")
        self.check_machine_clock_unchanged()

    def link(self):
        return self.cleanup(ptp_peers.PtpLink())

    def start_ours(self, netns, text, keys=am.KEYS_FILE):
        d = self.daemon(text, netns=netns)
        self.write_keys(d, keys)
        d.start()
        d.wait_log(STARTUP, timeout=20, whole=True)
        return d

    def write_keys(self, d, keys):
        path = d.path("etc/opt/quorvan/qvsyncd.keys")
        with open(path, "w") as f:
            f.write(keys)
        os.chmod(path, 0o600)

    def reload(self, d, text=None, keys=None):
        if text is not None:
            d.write_conf(text)
        if keys is not None:
            self.write_keys(d, keys)
        mark = len(d.log())
        d.signal(signal.SIGHUP)
        harness.wait_for(lambda: "Reload parameters signal received" in d.log()[mark:], 10, what="the reload")
        return mark

    def wait_peer(self, peer, pattern, timeout=20):
        rx = re.compile(pattern)
        return harness.wait_for(lambda: rx.search(peer.log()), timeout, interval=0.2,
                                what="master log %r" % pattern)


class AgainstPtp4l(PtpAuthCase):
    def test_v20_grandmaster(self):
        link = self.link()
        gm = self.cleanup(ptp_peers.Ptp4l(link.m, link.if_m, link.folder, ptp_peers.gm_config()))
        capture = self.cleanup(ptp_peers.Capture(link.s, link.if_s))
        d = self.start_ours(link.s, conf(**{"ptpSecurity:requireSignedAnnounces": "1"}))
        gm.wait_master()
        # v2.0 Announces carry no TLV: with the Announce requirement none of them is taken.
        time.sleep(10)
        self.assertNotRegex(d.log(), CALIBRATING)
        self.assertNotRegex(d.log(), r"PTP received Announce from")
        # They are counted under 41 (authentication required), read out every 10 s.
        d.wait_log(r"PTP messages rejected by reason: [^\n]*code 41 \"[^\"]+\" [1-9]", timeout=15)
        # Only the Sync and Delay_Resp requirements, and signing on: v2.0 is exempt from both
        # and our requests to a v2.0 master go unsigned.
        self.reload(d, conf(**{"ptpSecurity:requireSignedSyncs": "1", "ptpSecurity:requireSignedDelayResp": "1",
                               "ptpSecurity:signOutgoingDelay": "1"}))
        d.wait_log(SLAVE, timeout=40)
        harness.wait_for(lambda: any(int(m.group(2)) != 0 for m in ptp_peers.RAW.finditer(d.log())), 20,
                         what="a measured path delay")
        capture.stop()
        reqs = capture.fields("ip.src == %s && ptp.v2.messagetype == 1" % link.addr_s, "ptp.v2.messagelength",
                              "udp.length")
        self.assertTrue(reqs, "no Delay_Req captured")
        self.assertEqual({r for r in reqs}, {("44", "52")})
        self.assertNotIn("PTPSignOutgoingPacket", d.log())


class AgainstScriptedMaster(PtpAuthCase):
    def requests(self, peer):
        return re.findall(r"rx Delay_Req \d+ len (\d+) auth (\w+) spp (\w+) key (\w+)", peer.log())

    def test_signed_master_followed_with_every_requirement(self):
        link = self.link()
        capture = self.cleanup(ptp_peers.Capture(link.s, link.if_s))
        peer = self.cleanup(am.AuthPeer(link.m, link.addr_m, link.folder, key_id=1, spp=0, require_signed=True,
                                        priority1=10))
        every = {"ptpSecurity:requireSignedAnnounces": "1", "ptpSecurity:requireSignedSyncs": "1",
                 "ptpSecurity:requireSignedDelayResp": "1", "ptpSecurity:signOutgoingDelay": "1"}
        d = self.start_ours(link.s, conf(**every))
        d.wait_log(SLAVE, timeout=40)
        self.assertRegex(d.log(), r"PTP received Announce from .*Authentication HMAC-SHA256-128")
        # Our Delay_Req: 70 bytes, signed with the master's SPP, accepted by its own hmac check.
        self.wait_peer(peer, r"tx Delay_Resp")
        harness.wait_for(lambda: any(int(m.group(2)) != 0 for m in ptp_peers.RAW.finditer(d.log())), 20,
                         what="a measured path delay")
        reqs = self.requests(peer)
        self.assertTrue(reqs)
        self.assertEqual(set(reqs), {("70", "ok", "0", "1")})
        # What qvprobe shows of the master: every message type's result, SPP and key.
        out = probe(d, "-ptpMasters").stdout
        self.assertRegex(out, r"Announce Auth: +HMAC-SHA256-128, SPP 0")
        self.assertRegex(out, r"Sync Auth: +HMAC-SHA256-128, SPP 0, KeyId 1")
        self.assertRegex(out, r"Follow-Up Auth: +HMAC-SHA256-128")
        self.assertRegex(out, r"E2E Delay Auth: +HMAC-SHA256-128")
        capture.stop()
        self.assertEqual(capture.problems("ip.src == %s" % link.addr_s), "")
        self.assertEqual(set(capture.fields("ip.src == %s && ptp.v2.messagetype == 1" % link.addr_s,
                                            "ptp.v2.messagelength")), {("70",)})
        # tshark does not dissect the AUTHENTICATION TLV: our own reader checks it in the capture.
        # Type 0x8009, length 22, the master's SPP 0, no optional fields, keyID 1, and an ICV that
        # Python's hmac computes over the message up to the keyID.
        payloads = [bytes.fromhex(r[0].replace(":", "")) for r in capture.fields(
            "ip.src == %s && ptp.v2.messagetype == 1" % link.addr_s, "udp.payload")]
        self.assertTrue(payloads)
        for msg in payloads:
            self.assertEqual(struct.unpack_from(">HHBBI", msg, 44), (0x8009, 22, 0, 0, 1), msg.hex())
            self.assertEqual(am.check(msg), ("ok", 0, 1), msg.hex())
        # A master whose ICVs stop matching: every Sync is refused (41) and the master is lost.
        peer.command("set flip_icv on")
        mark = len(d.log())
        d.wait_log(r"PTP lost contact with .*Did not see", timeout=30)
        harness.wait_for(lambda: re.search(r"PTP messages rejected by reason: [^\n]*code 41 ", d.log()[mark:]), 15,
                         what="the refused Syncs counted under code 41")
        self.assertTrue(d.alive())

    def test_sha512_master_rewriting_the_correction(self):
        link = self.link()
        peer = self.cleanup(am.AuthPeer(link.m, link.addr_m, link.folder, key_id=2, spp=0, correction=0x12340000,
                                        require_signed=True))
        d = self.start_ours(link.s, conf(**{"ptpSecurity:requireSignedAnnounces": "1",
                                            "ptpSecurity:requireSignedSyncs": "1",
                                            "ptpSecurity:requireSignedDelayResp": "1",
                                            "ptpSecurity:signOutgoingDelay": "1"}))
        d.wait_log(SLAVE, timeout=40)
        self.assertRegex(d.log(), r"PTP received Announce from .*Authentication HMAC-SHA512-256")
        self.wait_peer(peer, r"rx Delay_Req \d+ len 70 auth ok spp 0 key 1")
        # Signing failures: the request goes out unsigned, one line per request.
        mark = self.reload(d, keys=am.KEYS_FILE.replace("ptpDelayReq 1", "ptpDelayReq 3"))
        d.wait_log(r"sequenceId \d+; SHA256 KeyId 3 found but marked untrusted", timeout=20)
        before = len(self.requests(peer))
        harness.wait_for(lambda: any(r[:2] == ("44", "none") for r in self.requests(peer)[before:]), 20,
                         what="an unsigned Delay_Req")
        self.reload(d, keys=am.KEYS_FILE.replace("ptpSPP 0", "ptpSPP 5"))
        d.wait_log(r"sequenceId \d+; SPP 0 does not match keyring", timeout=20)
        # One line per request: no sequenceId is reported twice.
        seqs = re.findall(r"\"Delay Request\" sequenceId (\d+); SHA256 KeyId 3 found", d.log()[mark:])
        self.assertTrue(seqs)
        self.assertEqual(len(seqs), len(set(seqs)))


class PreferSigned(PtpAuthCase):
    def test_signed_default_class_beats_unsigned_primary(self):
        for prefer, winner in (("1", "scripted"), ("0", "ptp4l")):
            with self.subTest(preferSignedAnnounces=prefer):
                br = self.cleanup(ptp_peers.PtpBridge(2))
                (m1, if1, a1), (m2, if2, a2) = br.masters()
                gm = self.cleanup(ptp_peers.Ptp4l(m1, if1, br.folder, ptp_peers.gm_config()))
                gm.wait_master()
                gm.set_grandmaster_settings(clockClass=6)
                self.cleanup(am.AuthPeer(m2, a2, br.folder, key_id=1, clock_class=248,
                                         clock_identity="0a1b2cfffe3d4e5f"))
                d = self.start_ours(br.s, conf(**{"ptpSecurity:preferSignedAnnounces": prefer}))
                # Both masters qualified (ptp4l announces every 2 s), then the port settled.
                for a in (a1, a2):
                    d.wait_log(r"PTP received Announce from \S+ \(%s\)" % re.escape(a), timeout=30)
                d.wait_log(SLAVE, timeout=40)
                time.sleep(8)
                text = d.log()
                chosen = re.findall(SLAVE + r"\S+ \(([\d.]+)\)", text)
                self.assertEqual(chosen[-1], a2 if winner == "scripted" else a1, text[-3000:])
                self.assertRegex(text[text.rfind("PTP is now a mcast slave"):], r"^[^\n]*\n(?![\s\S]*no longer a slave)")
                d.stop()


if __name__ == "__main__":
    harness.main()
