#!/usr/bin/python3
"""The daemon's NTP client against a scripted server on several addresses of a veth pair: what
it takes and what it refuses.

- A reply to a request sent to .40 that comes from .41, 0.25 s ahead, is not the server's: the
  daemon never sees it (its socket is connected) and .40 counts as not replying.
- A 100-byte reply to an unkeyed source is an unsigned reply, read whole.
- A kiss-of-death sent with LI 3 and zero times is seen as a kiss-of-death, not "clock not set".
- An ordinary reply next to them is taken, so the check itself succeeds.
"""
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

# plan: address -> behaviour. "spoof:<addr>" answers from <addr>, 0.25 s ahead; "long" answers
# with 100 bytes; "kod" sends a RATE kiss-of-death with LI 3 and zero times; "plain" answers.
RESPONDER = r"""
import json, select, socket, struct, sys, time
plan = json.loads(sys.argv[1])
socks, senders = {}, {}
for addr, how in plan.items():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, 123))
    socks[s] = how
    if how.startswith("spoof:"):
        t = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        t.bind((how[6:], 123))
        senders[s] = t
print("ready", flush=True)
def stamp(t):
    return struct.pack(">II", int(t), int((t % 1) * 2**32))
while True:
    for s in select.select(list(socks), [], [])[0]:
        req, peer = s.recvfrom(512)
        if len(req) < 48:
            continue
        how = socks[s]
        now = time.time() + 2208988800 + (0.25 if how.startswith("spoof:") else 0)
        if how == "kod":
            reply = bytes([0xC0 | (req[0] & 0x38) | 4, 0, 6, 0xEC]) + bytes(8) + b"RATE" + bytes(8) + req[40:48] \
                + bytes(16)
        else:
            reply = (bytes([(req[0] & 0x38) | 4, 2, 6, 0xEC]) + struct.pack(">II", 0x100, 0x100) + bytes([10, 231, 0, 1])
                     + stamp(now - 10) + req[40:48] + stamp(now) + stamp(now))
        if how == "long":
            reply += bytes(52)
        senders.get(s, s).sendto(reply, peer)
"""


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


class NtpClientReplies(harness.DaemonTestCase):
    def test_replies_taken_and_refused(self):
        pair = self.cleanup(harness.VethPair())
        base = pair.addr_a.rsplit(".", 1)[0]
        spoofed, spoofer, long_reply, kod, plain = (base + ".%d" % n for n in (40, 41, 42, 43, 44))
        for addr in (spoofed, spoofer, long_reply, kod, plain):
            harness.run(["ip", "-n", pair.a.name, "addr", "add", addr + "/24", "dev", pair.if_a])
        self.cleanup(Responder(pair.a, {spoofed: "spoof:" + spoofer, long_reply: "long", kod: "kod",
                                        plain: "plain"}))
        conf = ("ptp:enabled = false\nlog:logLevel = Debug\nloop:checkInterval = 64\nloop:errorInterval = 15\n"
                + "".join("timesource = %s proto ntp samples 2 delay 50\n" % a for a in (spoofed, long_reply, kod, plain)))
        d = self.daemon(conf, netns=pair.b)
        d.start()
        # The end of the first check that reached the last source.
        d.wait_log(r"Time sample from %s [\s\S]*Next timecheck due in" % re.escape(plain), timeout=40)
        log = d.log()
        cases = [
            (spoofed, [r"NTP server {a} did not reply", r"WARNING: {a} failed; Reply timed out"],
             r"Time sample from {a} "),
            (long_reply, [r"Time sample from {a} \({a}\) using NTPv\d \(Auth N/A\); delta [+-]0\.00\d+ seconds"],
             r"signature failed|did not sign"),
            (kod, [r"NTP server {a} replied with Kiss-of-Death \"RATE\"", r"{a} failed; Request refused"],
             r"NTP server {a} clock not set"),
            (plain, [r"Time sample from {a} \({a}\) using NTPv\d \(Auth N/A\); delta [+-]0\.00\d+ seconds"], None),
        ]
        for addr, present, absent in cases:
            with self.subTest(source=addr):
                a = re.escape(addr)
                for pattern in present:
                    self.assertTrue(re.search(pattern.format(a=a), log), "not in the log: " + pattern.format(a=a))
                if absent:
                    self.assertIsNone(re.search(absent.format(a=a), log), absent)
        # The spoofed replies 0.25 s ahead never reached the summary.
        self.assertIsNone(re.search(r"delta \+0\.2[45]\d+ seconds", log), "a spoofed reply was taken")


if __name__ == "__main__":
    harness.main()
