#!/usr/bin/python3
"""Management load on the PTP engine: qvsyncd Slave of a ptp4l grandmaster (E2E, Sync 8/s) on a
bridge, while a bounded generator in a third namespace sends 54-byte GET DEFAULT_DATA_SET
requests by unicast at rising rates (ten seconds each, up to 2000 a second). For each rate:
requests sent, replies received per second, and the simulated clock's true offset (mean, RMS,
max) over those ten seconds beside the same figures without load. Sync and management share the
PTP Handler thread, so this shows whether answering managers disturbs the servo.

Environment: QV_PTP_LOAD_RATES (default "0,100,500,1000,2000"), QV_PTP_LOAD_SECS (10).
"""
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))
if len(sys.argv) > 1:
    os.environ.setdefault("QV_BUILD_DIR", os.path.abspath(sys.argv[1]))
os.environ.setdefault("QV_SOURCE_DIR", os.path.abspath(os.path.join(HERE, "..")))

import harness  # noqa: E402
import ptp_peers  # noqa: E402

RATES = [int(r) for r in os.environ.get("QV_PTP_LOAD_RATES", "0,100,500,1000,2000").split(",")]
SECS = float(os.environ.get("QV_PTP_LOAD_SECS", "10"))

# Runs in the generator's namespace: sends `rate` GETs a second for `secs` seconds from port 320
# (unicast requests are answered there) and counts the replies; prints "sent received".
GENERATOR = r"""
import socket, struct, sys, time
rate, secs, target = float(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 320))
s.setblocking(False)
hdr = bytes([0x0d, 0x02]) + struct.pack(">H", 54) + bytes([0, 0, 0x04, 0]) + bytes(12) + bytes.fromhex("5566778899aabbcc0001")
body = b"\xff" * 10 + bytes([1, 1, 0, 0]) + struct.pack(">HHH", 1, 2, 0x2000)
sent = received = 0
start = time.monotonic()
end = start + secs
while True:
    now = time.monotonic()
    if now >= end + 0.5:
        break
    if now < end and sent < (now - start) * rate:
        s.sendto(hdr + struct.pack(">H", sent & 0xFFFF) + bytes([4, 0x7f]) + body, (target, 320))
        sent += 1
        continue
    try:
        while True:
            data = s.recv(2048)
            if len(data) >= 54 and data[0] & 0x0F == 0x0D:
                received += 1
    except BlockingIOError:
        time.sleep(0.0002)
print(sent, received)
"""


def offset_stats(values):
    if not values:
        return None
    us = [v * 1e6 for v in values]
    return (sum(us) / len(us), math.sqrt(sum(v * v for v in us) / len(us)), max(abs(v) for v in us))


def main():
    if os.geteuid() != 0 or not ptp_peers.have_linuxptp():
        print("ptp_mgmt_load: needs root and linuxptp; skipped")
        return 0
    br = ptp_peers.PtpBridge(2)
    (ns_m, if_m, a_m), (ns_g, _, _) = br.masters()
    folder = tempfile.mkdtemp(prefix="qvload-")
    status = os.path.join(folder, "status")
    gm = d = None
    try:
        gm = ptp_peers.Ptp4l(ns_m, if_m, br.folder, ptp_peers.gm_config("E2E", logSyncInterval=-3,
                                                                         logMinDelayReqInterval=-3))
        d = harness.Daemon("log:logLevel = Trace\nptp:enabled = true\nptp:profile = E2E\n"
                           "ptp:delayTransport = Multicast\nptp:domainNumber = 0\n", netns=br.s,
                           clock="sim:offset=+0.0005,freq=+20,status=%s" % status)
        d.start()
        d.wait_log(r"PTP Servo Locked", timeout=120)
        time.sleep(60)  # past the settling after lock
        print("Management load: qvsyncd Slave of ptp4l (E2E, Sync 8/s) on a bridge; %g s per rate; load %.2f"
              % (SECS, os.getloadavg()[0]))
        print("%8s %8s %9s %10s %10s %10s %10s" % ("rate/s", "sent", "replies", "replies/s", "mean us",
                                                   "RMS us", "max us"))
        for rate in RATES:
            proc = None
            if rate:
                proc = subprocess.Popen(ns_g.exec_prefix() + [sys.executable, "-c", GENERATOR, str(rate), str(SECS),
                                                              br.addr_s],
                                        stdout=subprocess.PIPE, text=True)
            offsets, end = [], time.monotonic() + SECS
            while time.monotonic() < end:
                st = ptp_peers.read_sim_status(status)
                if st:
                    offsets.append(st["offset"])
                time.sleep(0.5)
            sent = received = 0
            if proc:
                out, _ = proc.communicate(timeout=30)
                sent, received = (int(x) for x in out.split())
            mean, rms, worst = offset_stats(offsets) or (float("nan"),) * 3
            print("%8d %8d %9d %10.0f %10.2f %10.2f %10.2f" % (rate, sent, received, received / SECS, mean, rms,
                                                                  worst), flush=True)
        print("qvsyncd CPU seconds (whole run): %.2f; still Slave: %s" % (
            cpu_seconds(d.pid), "yes" if "PTP is no longer a slave" not in d.log() else "no"))
    finally:
        if d:
            d.close()
        if gm:
            gm.close()
        br.close()
        shutil.rmtree(folder, ignore_errors=True)
    return 0


def cpu_seconds(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return float("nan")


if __name__ == "__main__":
    sys.exit(main())
