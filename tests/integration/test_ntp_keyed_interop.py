#!/usr/bin/python3
"""Keyed NTP between qvsyncd and real peers, in two namespaces joined by a veth pair.

The daemon (simulated clock) samples, with MD5, SHA1, SHA256 and SHA512 keys, four chronyd
servers that check its signed requests, and a small scripted server on further addresses that
answers with one signature fault each; then chronyd and ntpdig clients, unsigned and keyed, take
the daemon's own time from its NTP server, and clients with a wrong or untrusted key are
refused. SHA256 and SHA512 MACs travel whole (84- and 116-byte packets), as chronyd and ntpdig
send and expect them; a request with a MAC cut to 20 bytes is answered the same way."""
import json
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

CHRONYD = os.path.join(harness.PEERS_ROOT, "usr/sbin/chronyd")
CHRONYC = os.path.join(harness.PEERS_ROOT, "usr/bin/chronyc")
SHA1_HEX = "0123456789abcdef0123456789abcdef01234567"
SHA256_HEX = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
SHA512_HEX = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100"
SERIAL = 0x12345678  # written into the state file so the built-in key's secret is known

# The same keys in each program's format. Key 5 has another secret on each side; key 6 is
# defined in the daemon's key ring but not trusted.
SHA_KEYS = "3 SHA256 %s\n4 SHA512 %s\n" % (SHA256_HEX, SHA512_HEX)
DAEMON_KEYS = ("1 MD5 secret\n2 SHA1 %s\n5 MD5 daemonside\n6 MD5 untrusted\nTrustedKey 1 2 3 4 5\n" % SHA1_HEX
               + SHA_KEYS)
CHRONY_KEYS = ("1 MD5 secret\n2 SHA1 HEX:%s\n5 MD5 chronyside\n6 MD5 untrusted\n" % SHA1_HEX.upper()
               + "3 SHA256 HEX:%s\n4 SHA512 HEX:%s\n" % (SHA256_HEX.upper(), SHA512_HEX.upper()))
# ntpsec's format (bare hex) for ntpdig.
NTPDIG_KEYS = "1 MD5 secret\n2 SHA1 %s\n" % SHA1_HEX + SHA_KEYS
# Keyed sources: key number and the key type's name in the daemon's log.
KEYED = [(1, "MD5"), (2, "SHA1"), (3, "SHA256"), (4, "SHA512")]

# Sends requests signed with SHA256 key 3 and SHA512 key 4, the MAC whole and cut to 20 bytes,
# and prints per request: request length, reply length and whether the reply's MAC verifies.
RAW_SIGNED = r"""
import hashlib, socket, struct, sys, time
keys = {3: ("sha256", bytes.fromhex("SHA256_HEX")), 4: ("sha512", bytes.fromhex("SHA512_HEX"))}
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(2)
for key, cut in ((3, 32), (3, 20), (4, 64), (4, 20)):
    algo, secret = keys[key]
    now = time.time() + 2208988800
    header = bytes([0x23]) + bytes(39) + struct.pack(">II", int(now), int((now % 1) * 2**32))
    mac = hashlib.new(algo, secret + header).digest()[:cut]
    s.sendto(header + struct.pack(">I", key) + mac, ("127.0.0.1", 123))
    r = s.recv(1024)
    ok = len(r) > 52 and struct.unpack(">I", r[48:52])[0] == key and         hashlib.new(algo, secret + r[:48]).digest()[:len(r) - 52] == r[52:]
    print(52 + cut, len(r), ok, r[24:32] == header[40:48])
""".replace("SHA256_HEX", SHA256_HEX).replace("SHA512_HEX", SHA512_HEX)

# A server that answers every request on its address at once, signing as its fault says.
RESPONDER = r"""
import hashlib, json, select, socket, struct, sys, time
plan = json.loads(sys.argv[1])
socks = {}
for addr, fault in plan.items():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, 123))
    socks[s] = fault
def mac(key, algo, secret, header, cut):
    digest = hashlib.new(algo, secret + header).digest()[:cut]
    return struct.pack(">I", key) + digest
print("ready", flush=True)
while True:
    for s in select.select(list(socks), [], [])[0]:
        req, peer = s.recvfrom(512)
        if len(req) < 48:
            continue
        key = struct.unpack(">I", req[48:52])[0] if len(req) >= 52 else 0
        now = time.time() + 2208988800
        stamp = struct.pack(">II", int(now), int((now % 1) * 2**32))
        header = (bytes([(req[0] & 0x38) | 4, 2, 6, 0xEC]) + struct.pack(">II", 0x100, 0x100)
                  + bytes([10, 231, 0, 1]) + stamp + req[40:48] + stamp + stamp)
        fault = socks[s]
        if fault == "none":                 # right key, right secret
            tail = mac(key, "md5", b"secret", header, 16) if key == 1 else \
                mac(key, "sha1", bytes.fromhex("SHA1_HEX"), header, 20)
        elif fault == "wrong-secret":
            tail = mac(key, "md5", b"notthesecret", header, 16)
        elif fault == "digest-cut":         # a SHA1 digest cut to MD5 length
            tail = mac(key, "sha1", bytes.fromhex("SHA1_HEX"), header, 16)
        elif fault == "untrusted-key":
            tail = mac(6, "md5", b"untrusted", header, 16)
        elif fault == "other-trusted-key":  # key 3 (as long as key 2's MAC) though the request used 2
            tail = mac(3, "sha256", bytes.fromhex("SHA256_HEX"), header, 20)
        elif fault == "built-in-key":       # the serial number is public
            tail = mac(0xF92EEBBE, "md5", b"SERIAL_TEXT", header, 16)
        s.sendto(header + tail, peer)
""".replace("SHA1_HEX", SHA1_HEX).replace("SHA256_HEX", SHA256_HEX).replace("SERIAL_TEXT", "%04X-%04X" % (SERIAL >> 16, SERIAL & 0xFFFF))

# Fault, request key, and what the daemon's log must say about that source.
FAULTS = [
    ("none", 1, r"Time sample from {a} \({a}\) using NTPv3 \(MD5 key 1\)"),
    ("wrong-secret", 1, r"NTP server {a} reply signature failed using MD5 key 1; Auth invalid digest"),
    # A reply shorter than the signed request is not a signed reply.
    ("digest-cut", 2, r"NTP server {a} did not sign reply"),
    ("untrusted-key", 1, r"NTP server {a} reply signature failed using \S+ key 1; Auth key not trusted"),
    ("other-trusted-key", 2, r"NTP server {a} reply signature failed using SHA256 key 2; Auth secret mismatch"),
    ("built-in-key", 1, r"NTP server {a} reply signature failed using MD5 key 1; Auth secret mismatch"),
]
FAILED = {"wrong-secret": "Auth invalid digest", "digest-cut": "Auth missing digest",
          "untrusted-key": "Auth key not trusted", "other-trusted-key": "Auth secret mismatch",
          "built-in-key": "Auth secret mismatch"}


class Responder:
    def __init__(self, netns, plan):
        self.proc = subprocess.Popen(netns.exec_prefix() + harness.NOCLK + ["/usr/bin/python3", "-c", RESPONDER,
                                     json.dumps(plan)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if line.strip() != "ready":
            self.close()
            raise AssertionError("responder did not start: " + self.proc.stderr.read())

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


def authenticated_packets(chronyd):
    out = harness.run([CHRONYC, "-h", os.path.join(chronyd.dir, "chronyd.sock"), "serverstats"]).stdout
    m = re.search(r"Authenticated NTP packets\s*:\s*(\d+)", out)
    assert m, out
    return int(m.group(1))


class KeyedNtp(harness.DaemonTestCase):
    def setUp(self):
        super().setUp()
        if not os.path.exists(CHRONYD):
            self.skipTest("chronyd is not unpacked under build/peers")
        self.pair = self.cleanup(harness.VethPair())
        a = self.pair.a
        base = self.pair.addr_a.rsplit(".", 1)[0]
        # .1, .3, .4, .5: chronyd (MD5, SHA1, SHA256, SHA512 sources); .10 and up: the scripted server.
        self.keyed_servers = [(addr, key, name) for addr, (key, name) in
                              zip([self.pair.addr_a, base + ".3", base + ".4", base + ".5"], KEYED)]
        self.untrusted_server = base + ".99"  # never asked
        self.faults = [(base + ".%d" % (10 + i), fault, key, pattern) for i, (fault, key, pattern) in enumerate(FAULTS)]
        for addr in [k[0] for k in self.keyed_servers[1:]] + [f[0] for f in self.faults]:
            harness.run(["ip", "-n", a.name, "addr", "add", addr + "/24", "dev", self.pair.if_a])
        self.chronyd = [self.cleanup(harness.Chronyd(a, bind=addr, keys=CHRONY_KEYS))
                        for addr, _, _ in self.keyed_servers]
        self.cleanup(Responder(a, {addr: fault for addr, fault, _, _ in self.faults}))

        conf = ("ptp:enabled = false\nlog:logLevel = Debug\nloop:checkInterval = 10\nloop:errorInterval = 10\n"
                "network:ntpServerEnabled = true\n")
        conf += "".join("timesource = %s proto ntp samples 2 delay 50 key %d\n" % (addr, key)
                        for addr, key, _ in self.keyed_servers)
        conf += "timesource = %s proto ntp key 6\n" % self.untrusted_server
        conf += "".join("timesource = %s proto ntp key %d\n" % (addr, key) for addr, _, key, _ in self.faults)
        self.d = self.daemon(conf, netns=self.pair.b)
        with open(self.d.path("etc/opt/quorvan/qvsyncd.keys"), "w") as f:
            f.write(DAEMON_KEYS)
        with open(self.d.state_path, "w") as f:
            f.write("serialNumber=0x%08x\n" % SERIAL)
        self.d.start()
        self.d.wait_log(r"Serial Number: +1234-5678", whole=True)
        # chronyd may answer its very first request with "clock not set"; a later check retries.
        # Wait for the end of a check in which both chronyd sources gave samples.
        keyed = [r"Time sample from %s .*\(%s key %d\)" % (re.escape(addr), name, key)
                 for addr, key, name in self.keyed_servers]

        def check_done():
            log = self.d.log()
            # Keys 1 and 2 are in the key ring: this means no signer is installed at all.
            if "NTP request could not be signed: Auth key not found" in log:
                raise AssertionError("qvsyncd cannot sign NTP requests with its keys (signing not wired)")
            starts = [m.end() for m in (re.search(p, log) for p in keyed) if m]
            return len(starts) == len(keyed) and re.search(r"Next timecheck due in", log[max(starts):]) is not None

        harness.wait_for(check_done, 45, what="a time check with every chronyd source")

    def assertLogged(self, log, pattern):
        self.assertTrue(re.search(pattern, log), "not in the log: " + pattern)

    def test_daemon_client_signs_and_verifies(self):
        log = self.d.log()
        for server, key, name in self.keyed_servers:
            a = re.escape(server)
            self.assertLogged(log, r"Time sample from {a} \({a}\) using NTPv3 \({n} key {k}\); delta [+-]0\.00\d+ "
                                  r"seconds, latency \d\.\d+, leap None, stratum 8".format(a=a, n=name, k=key))
        # Each chronyd checked the daemon's signed requests.
        for chronyd in self.chronyd:
            self.assertGreaterEqual(authenticated_packets(chronyd), 2)
        # A key the key ring does not trust is refused before anything is sent.
        self.assertIn("Skipping invalid timesource %s proto ntp key 6; Key 6 is in the keyring, but not trusted"
                      % self.untrusted_server, log)

        for addr, fault, _, pattern in self.faults:
            with self.subTest(fault=fault):
                a = re.escape(addr)
                self.assertLogged(log, pattern.format(a=a))
                if fault in FAILED:
                    self.assertLogged(log, r"WARNING: %s failed; %s" % (a, FAILED[fault]))
                    self.assertIsNone(re.search(r"Time sample from %s " % a, log), "accepted: " + addr)

    def test_chronyd_and_ntpdig_clients_of_the_daemon(self):
        keydir = tempfile.mkdtemp(prefix="qvchronyq-")
        self.addCleanup(harness.run, ["rm", "-rf", keydir], check=False)
        os.chmod(keydir, 0o700)
        keys = os.path.join(keydir, "keys")
        with open(keys, "w") as f:
            f.write(CHRONY_KEYS)
        os.chmod(keys, 0o600)
        ntpdig_keys = os.path.join(keydir, "ntpsec.keys")
        with open(ntpdig_keys, "w") as f:
            f.write(NTPDIG_KEYS)
        os.chmod(ntpdig_keys, 0o600)
        # One-shot chronyd clients on the daemon's namespace, all at once: -Q measures without
        # touching the clock and gives up after -t seconds.
        procs = {}
        for key in (None, 1, 2, 3, 4, 5, 6):
            server = "server 127.0.0.1 iburst" + (" key %d" % key if key else "")
            cmd = self.pair.b.exec_prefix() + harness.NOCLK + [
                CHRONYD, "-x", "-u", "root", "-Q", "-t", "8", server, "keyfile " + keys,
                "pidfile %s/q%s.pid" % (keydir, key), "cmdport 0"]
            procs[key] = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        results = {}
        for key, p in procs.items():
            try:
                results[key] = p.communicate(timeout=30)[0]
            finally:
                if p.poll() is None:
                    p.kill()
                    p.wait()
        for key in (None, 1, 2, 3, 4):
            with self.subTest(key=key):
                self.assertRegex(results[key], r"System clock wrong by [+-]?0\.00\d+ seconds \(ignored\)")
        for key, reason in ((5, "Auth invalid digest"), (6, "Auth key not trusted")):
            with self.subTest(key=key):
                # Normally "Timeout reached"; after a stall of the machine chronyd reports a time
                # jump and gives up with "No suitable source" instead. Either way: no measurement.
                self.assertRegex(results[key], r"Timeout reached|No suitable source for synchronisation")
                self.assertNotIn("System clock wrong", results[key])
                self.d.wait_log(r"Could not verify signed request from 127\.0\.0\.1 using key %d; %s" % (key, reason))

        # ntpdig with each key: it refuses any reply whose MAC does not verify.
        for key in (1, 2, 3, 4):
            with self.subTest(ntpdig_key=key):
                r = self.pair.b.run(["ntpdig", "-j", "-t", "2", "-a", str(key), "-k", ntpdig_keys, "127.0.0.1"],
                                    check=False, timeout=20)
                self.assertEqual(r.returncode, 0, r.stderr)
                reply = json.loads(r.stdout)
                self.assertEqual(reply["stratum"], 9)
                self.assertLess(abs(reply["offset"]), 0.5)
        # The reply carries the MAC length the request used, whole or cut to 20 bytes.
        out = self.pair.b.run(["/usr/bin/python3", "-c", RAW_SIGNED], timeout=30).stdout.split("\n")
        self.assertEqual([line.split() for line in out if line.strip()],
                         [["84", "84", "True", "True"], ["72", "72", "True", "True"],
                          ["116", "116", "True", "True"], ["72", "72", "True", "True"]])


if __name__ == "__main__":
    harness.main()
