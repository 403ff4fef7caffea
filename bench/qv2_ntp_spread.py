#!/usr/bin/python3
"""Spread of QV2 and NTP deltas against the same machine clock over the same veth pair.

qvsyncd (simulated clock, test mode: it measures and never corrects) samples a chronyd and the
tests' Filetime responder, both in the other namespace of a veth pair and both reading the
machine's clock, 32 samples each per check. Prints, per protocol, the number of samples and the
median, standard deviation, p5-p95 range and latency median of the deltas it logged.
The Filetime responder is a Python program (its reply time is read before the reply is built), so
its figures include that program's own jitter; chronyd is a C daemon.
Usage: qv2_ntp_spread.py [build-dir] [checks]   (default build-bench, 6 checks)
"""
import os
import re
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))
import harness  # noqa: E402
from test_qv2_time_source import FiletimeResponder  # noqa: E402


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build-bench"
    checks = int(sys.argv[2]) if len(sys.argv) > 2 else 6
    harness.BUILD_DIR = os.path.abspath(build)
    if not os.path.exists(os.path.join(harness.PEERS_ROOT, "usr/sbin/chronyd")):
        print("qv2_ntp_spread: chronyd is not unpacked (make setup)", file=sys.stderr)
        return 1
    pair = harness.VethPair()
    chrony = responder = d = None
    record = "/tmp/qvspread-%d.rec" % os.getpid()
    try:
        qv2 = pair.addr_a.rsplit(".", 1)[0] + ".70"
        harness.run(["ip", "-n", pair.a.name, "addr", "add", qv2 + "/24", "dev", pair.if_a])
        chrony = harness.Chronyd(pair.a, bind=pair.addr_a)
        responder = FiletimeResponder(pair.a, {qv2: "normal"}, record)
        d = harness.Daemon("ptp:enabled = false\nclock:testModeEnabled = true\nlog:logLevel = Debug\n"
                           "loop:checkInterval = 5\nloop:errorInterval = 5\n"
                           "timesource = %s proto ntp samples 32 delay 16\ntimesource = %s proto qv2 samples 32 delay 16\n"
                           % (pair.addr_a, qv2), netns=pair.b, clock="sim:offset=0,freq=0")
        d.start()
        d.wait_log(r"(?:Next timecheck due in[\s\S]*){%d}" % (checks + 1), timeout=60 + 20 * checks)
        log = d.log()
        if os.environ.get("QV_KEEP_LOG"):
            with open(os.environ["QV_KEEP_LOG"], "w") as f:
                f.write(log)
    finally:
        for x in (d, responder, chrony, pair):
            if x is not None:
                x.close()
        if os.path.exists(record):
            os.unlink(record)
    print("QV2 and NTP deltas against the same clock over one veth pair (%d checks, 32 samples each)" % checks)
    print("%-10s %8s %12s %10s %22s %12s" % ("protocol", "samples", "median", "stdev", "p5 .. p95", "latency"))
    for name, proto in (("NTP", r"NTP"), ("QV2-UDP", r"QV2-UDP")):
        rows = re.findall(r"Time sample from \S+ \(\S+\) using %s[^;]*; delta ([-+]?\d+\.\d+) seconds, latency (\d+\.\d+)"
                          % proto, log)
        deltas = sorted(float(a) * 1e6 for a, _ in rows)
        lat = [float(b) * 1e6 for _, b in rows]
        if len(deltas) < 20:
            print("%-10s %8d (too few samples)" % (name, len(deltas)))
            continue
        q = statistics.quantiles(deltas, n=20)
        print("%-10s %8d %9.1f us %7.1f us %9.1f .. %7.1f us %9.1f us" % (
            name, len(deltas), statistics.median(deltas), statistics.stdev(deltas), q[0], q[-1],
            statistics.median(lat)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
