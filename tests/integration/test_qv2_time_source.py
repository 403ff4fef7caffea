#!/usr/bin/python3
"""QV2 time sources: the daemon (simulated clock 50 ms ahead) samples a table of Filetime
responders on addresses of a veth pair, over UDP and TCP, unsigned and keyed; a clock 0.3 s
ahead is brought to a QV2 source's time; and a second qvsyncd, which does not serve Filetime,
is given up on after two silent slots."""
import json
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness  # noqa: E402
import qv2lib  # noqa: E402

SHA1_HEX = "0123456789abcdef0123456789abcdef01234567"
DAEMON_KEYS = "1 MD5 secret\n2 SHA1 %s\nTrustedKey 1 2\n" % SHA1_HEX
RESPONDER_KEYS = {"1": ["md5", b"secret".hex()], "2": ["sha1", SHA1_HEX]}
LUA = os.path.join(HERE, "qv2_dissector.lua")
OFFSET = 0.05  # the daemon's clock is this far ahead of the responders'


class FiletimeResponder:
    def __init__(self, netns, plan, record):
        self.record = record
        self.proc = subprocess.Popen(netns.exec_prefix() + harness.NOCLK + [
            sys.executable, os.path.join(HERE, "filetime_responder.py"), json.dumps(plan),
            json.dumps(RESPONDER_KEYS), record], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            self.close()
            raise AssertionError("responder did not start: " + self.proc.stderr.read())

    def requests(self):
        with open(self.record) as f:
            return [line.split() for line in f]

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


def add_addresses(pair, count, first=40):
    base = pair.addr_a.rsplit(".", 1)[0]
    addrs = [base + ".%d" % (first + i) for i in range(count)]
    for a in addrs:
        harness.run(["ip", "-n", pair.a.name, "addr", "add", a + "/24", "dev", pair.if_a])
    return addrs


class Qv2TimeSource(harness.DaemonTestCase):
    def test_samples_and_faults(self):
        pair = self.cleanup(harness.VethPair())
        # name: (mode, timesource options after the address)
        table = [
            ("normal", "normal", "proto qv2 samples 2 delay 16"),
            ("t3zero", "t3zero", "proto qv2"),
            ("wrongpacket", "wrongpacket", "proto qv2"),
            ("short", "short", "proto qv2"),
            ("silent", "silent", "proto qv2 samples 4 delay 16"),
            ("oldrev", "oldrev", "proto qv2"),
            ("refid0", "refid0", "proto qv2"),
            ("port1234", "normal", "proto qv2 port 1234"),
            ("md5", "normal", "proto qv2 key 1"),
            ("sha1", "normal", "proto qv2 key 2"),
            ("unsigned", "unsigned", "proto qv2 key 1"),
            ("baddigest", "baddigest", "proto qv2 key 2"),
            ("tcpsplit", "split", "proto qv2-tcp samples 2 delay 16"),
            ("hostile", "hostile", "proto qv2"),
        ]
        addrs = dict(zip((name for name, _, _ in table), add_addresses(pair, len(table))))
        record = "/tmp/qvft-%d.rec" % os.getpid()
        self.addCleanup(lambda: os.path.exists(record) and os.unlink(record))
        responder = self.cleanup(FiletimeResponder(pair.a, {addrs[n]: mode for n, mode, _ in table}, record))
        conf = ("ptp:enabled = false\nlog:logLevel = Debug\nloop:checkInterval = 600\nloop:errorInterval = 600\n"
                + "".join("timesource = %s %s\n" % (addrs[n], opts) for n, _, opts in table))
        d = self.daemon(conf, netns=pair.b, clock="sim:offset=%+.3f,freq=0" % OFFSET)
        with open(d.path("etc/opt/quorvan/qvsyncd.keys"), "w") as f:
            f.write(DAEMON_KEYS)
        cap = self.cleanup(harness.Capture(pair.b, pair.if_b, "udp port 9909", lua=LUA))
        d.start()
        last = re.escape(addrs["hostile"])
        d.wait_log(r"%s failed; [\s\S]*Next timecheck due in" % last, timeout=45)
        log = d.log()

        def sample_line(name):
            a = re.escape(addrs[name])
            return r"Time sample from {a} \({a}\) using ".format(a=a)

        delta = r"delta (-0\.0[456]\d+) seconds"
        cases = {
            "normal": [sample_line("normal") + r"QV2-UDP, serial 0ABC-1234 \(Auth N/A\); " + delta
                       + r", latency 0\.00\d+, leap None, stratum 2, ref 10\.231\.99\.1"],
            "t3zero": [r"QV2 server {a} clock not set", r"{a} failed; Time not set on server"],
            "wrongpacket": [r"QV2 server {a} sent wrong packet number", r"{a} failed; Packet number mismatch"],
            "short": [r"QV2 server {a} reply was 50 bytes; expected 95", r"{a} failed; Return packet wrong length"],
            "silent": [r"{a} failed; Reply timed out"],
            "oldrev": [sample_line("oldrev") + r".*leap Unknown, stratum 1, ref "],
            "refid0": [sample_line("refid0") + r".*leap None, stratum 1, ref QV2\n"],
            "port1234": [sample_line("port1234") + r"QV2-UDP, serial 0ABC-1234 \(Auth N/A\); " + delta],
            "md5": [sample_line("md5") + r"QV2-UDP, serial 0ABC-1234 \(MD5 key 1\); " + delta],
            "sha1": [sample_line("sha1") + r"QV2-UDP, serial 0ABC-1234 \(SHA1 key 2\); " + delta],
            "unsigned": [r"QV2 server {a} reply signature failed using MD5 key 1; ",
                         r"{a} failed; " + re.escape(self.result_text(40006))],
            "baddigest": [r"QV2 server {a} reply signature failed using SHA1 key 2; ",
                          r"{a} failed; " + re.escape(self.result_text(40005))],
            "tcpsplit": [sample_line("tcpsplit") + r"QV2-TCP, serial 0ABC-1234 \(Auth N/A\); " + delta],
            "hostile": [r"QV2 server {a} sent a time decades away", r"{a} failed; Time not set on server"],
        }
        for name, patterns in cases.items():
            with self.subTest(source=name):
                a = re.escape(addrs[name])
                for p in patterns:
                    self.assertRegex(log, p.format(a=a))
        # Every normal reply measures the simulated offset, within the veth's jitter.
        for name in ("normal", "port1234", "md5", "sha1", "tcpsplit"):
            deltas = [float(x) for x in re.findall(sample_line(name) + r".*?" + delta, log)]
            self.assertTrue(deltas, name)
            for x in deltas:
                self.assertAlmostEqual(x, -OFFSET, delta=0.005, msg=name)
        self.assertEqual(len(re.findall(sample_line("normal"), log)), 2)
        self.assertEqual(len(re.findall(sample_line("tcpsplit"), log)), 2)
        # One silent slot is tolerated, the second ends the source: two requests of four slots.
        silent = re.escape(addrs["silent"])
        self.assertEqual(len(re.findall(r"QV2 server %s did not reply" % silent, log)), 2)

        # What arrived: port 9909 only (the responder listens nowhere else), TCP for the TCP
        # line, 12-byte requests unsigned, 32 with the MD5 key and 36 with the SHA1 key.
        seen = {}
        for addr, kind, length in responder.requests():
            seen.setdefault(addr, set()).add((kind, int(length)))
        expect = {"normal": {("udp", 12)}, "port1234": {("udp", 12)}, "md5": {("udp", 32)},
                  "sha1": {("udp", 36)}, "tcpsplit": {("tcp", 12)}, "silent": {("udp", 12)}}
        for name, kinds in expect.items():
            self.assertEqual(seen.get(addrs[name]), kinds, name)
        self.assertEqual(sum(1 for a, _, _ in responder.requests() if a == addrs["silent"]), 2)
        # On the wire (the tests' QV2 dissector): every request the daemon sent is a well-formed
        # Filetime request, and each answer of the normal source echoes one of its packet numbers.
        cap.stop()
        self.assertEqual(cap.problems("udp.dstport == 9909"), "")
        requests = cap.fields("udp.dstport == 9909", "qv2.kind", "ip.dst", "qv2.packet", "udp.length")
        self.assertTrue(requests)
        for kinds, _, _, length in requests:
            self.assertIn("filetime-request", kinds.split(","), requests)
            self.assertIn(int(length) - 8, (12, 32, 36))
        normal = addrs["normal"]
        sent = {p for _, dst, p, _ in requests if dst == normal}
        replies = cap.fields("qv2.kind == \"filetime-reply\" && ip.src == %s" % normal, "qv2.packet", "qv2.transmit")
        self.assertEqual(len(replies), 2)
        for packet, transmit in replies:
            self.assertIn(packet, sent)
            self.assertGreater(int(transmit), 116444736000000000)  # after 1970
        # The samples decided the check, the faults did not.
        self.assertRegex(log, r"\d+ samples \(\d+ of \d+\); delta -0\.0[456]\d+ seconds")

    @staticmethod
    def result_text(code):
        texts = {40005: "Auth invalid digest", 40006: "Auth secret mismatch"}
        return texts[code]


class Qv2TimeSourceConverges(harness.DaemonTestCase):
    def test_clock_follows_a_qv2_source(self):
        pair = self.cleanup(harness.VethPair())
        source = add_addresses(pair, 1, first=70)[0]
        record = "/tmp/qvft3-%d.rec" % os.getpid()
        self.addCleanup(lambda: os.path.exists(record) and os.unlink(record))
        self.cleanup(FiletimeResponder(pair.a, {source: "normal"}, record))
        status = "/tmp/qvft3-%d.status" % os.getpid()
        self.addCleanup(lambda: os.path.exists(status) and os.unlink(status))
        d = self.daemon("ptp:enabled = false\nlog:logLevel = Debug\nloop:checkInterval = 10\nloop:errorInterval = 10\n"
                        "timesource = %s proto qv2 samples 4 delay 16\n" % source, netns=pair.b,
                        clock="sim:offset=+0.3,freq=0,status=%s" % status)
        d.start()
        d.wait_log(r"Local clock [^\n]*-0\.(?:29|30)\d+ seconds to match %s, protocol QV2-UDP" % re.escape(source),
                   timeout=20)

        def offset():
            try:
                with open(status) as f:
                    values = dict(line.strip().split("=", 1) for line in f if "=" in line)
                return float(values["offset"])
            except (OSError, ValueError, KeyError):
                return None
        # The simulated clock ends up within a millisecond of the responders' (the machine's).
        harness.wait_for(lambda: offset() is not None and abs(offset()) < 0.001, 40, interval=0.5,
                         what="the simulated clock to agree with the QV2 source")


class Qv2TimeSourceFromQvsyncd(harness.DaemonTestCase):
    def test_daemon_without_filetime_is_given_up(self):
        pair = self.cleanup(harness.VethPair())
        b = self.daemon("ptp:enabled = false\nloop:checkInterval = 600\n", netns=pair.b)
        b.start()
        b.wait_log(r"Listening on:", timeout=20, whole=True)
        # The next candidate: a Filetime responder beside qvsyncd B (the responder's specific
        # address is preferred by the kernel over B's listeners).
        nxt = add_addresses(pair, 1, first=60)[0]
        harness.run(["ip", "-n", pair.b.name, "addr", "add", nxt + "/24", "dev", pair.if_b])
        harness.run(["ip", "-n", pair.a.name, "addr", "del", nxt + "/24", "dev", pair.if_a])
        record = "/tmp/qvft2-%d.rec" % os.getpid()
        self.addCleanup(lambda: os.path.exists(record) and os.unlink(record))
        self.cleanup(FiletimeResponder(pair.b, {nxt: "normal"}, record))
        a = self.daemon("ptp:enabled = false\nlog:logLevel = Debug\nloop:checkInterval = 600\n"
                        "loop:checkAll = false\n"
                        "timesource = %s proto qv2 samples 4 delay 16\ntimesource = %s proto qv2\n"
                        % (pair.addr_b, nxt), netns=pair.a)
        a.start()
        a.wait_log(r"Time sample from %s " % re.escape(nxt), timeout=30)
        log = a.log()
        addr_b = re.escape(pair.addr_b)
        self.assertEqual(len(re.findall(r"QV2 server %s did not reply" % addr_b, log)), 2)
        self.assertRegex(log, r"%s failed; Reply timed out" % addr_b)
        stats = harness.run(pair.b.exec_prefix() + [sys.executable, "-c", "import sys; sys.path.insert(0, %r)\n"
                                                    "import qv2lib; print(qv2lib.Client().stats().hex())" % HERE])
        s = qv2lib.decode_status(bytes.fromhex(stats.stdout.strip()))
        # B received the two 12-byte Filetime requests (our Stats request is counted after its
        # reply) and answered neither.
        self.assertEqual((s["udp_in"], s["udp_requests"]), (24, 0))


if __name__ == "__main__":
    harness.main()
