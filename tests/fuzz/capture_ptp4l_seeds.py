#!/usr/bin/python3
"""Captures real linuxptp traffic as seeds for the PTP receive fuzz target.

Three short sessions, each on a veth pair in namespaces of its own, every peer without
CAP_SYS_TIME and with free_running 1: an E2E grandmaster with a `ptp4l -s` slave and two `pmc`
GETs over UDP (Sync, Follow_Up, Announce, Delay_Req, Delay_Resp, Management), a P2P pair
(Pdelay_Req, Pdelay_Resp, Pdelay_Resp_Follow_Up) and a unicast master with a unicast client
(Signaling with its grant TLVs). tshark captures on the slave's side; the UDP payloads are
written as `captured_<kind>_<n>` below tests/fuzz/seeds/ptp_ondatagram_fuzz/.

Each seed starts with the fuzz target's set-up byte (Slave, event or general port as captured,
multicast or unicast as captured, two-step). The sender's clockIdentity is replaced by the seed
master's (00 11 22 ff fe 33 44 55), so the messages reach the parent's paths of the engine, not
only its header checks; everything else is as ptp4l sent it.

Run as root from the tests/integration folder's parent: `python3 tests/fuzz/capture_ptp4l_seeds.py`.
"""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration"))

import harness  # noqa: E402
import ptp_peers  # noqa: E402

SEEDS = os.path.join(HERE, "seeds", "ptp_ondatagram_fuzz")
SEED_MASTER = bytes([0x00, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x55])
NAMES = {0: "sync", 1: "delay_req", 2: "pdelay_req", 3: "pdelay_resp", 8: "followup", 9: "delay_resp",
         10: "pdelay_resp_fup", 11: "announce", 12: "signaling", 13: "management"}
PER_KIND = 2


def session(link, peers, seconds, extra=None):
    cap = ptp_peers.Capture(link.s, link.if_s)
    started = []
    try:
        for make in peers:
            started.append(make())
        time.sleep(seconds)
        if extra:
            extra()
        time.sleep(2)
    finally:
        cap.stop()
        for p in started:
            p.close()
    rows = cap.read("-T", "fields", "-E", "separator=;", "-e", "ip.dst", "-e", "udp.dstport", "-e", "udp.payload")
    out = []
    for line in rows.splitlines():
        parts = line.split(";")
        if len(parts) != 3 or not parts[2]:
            continue
        payload = bytes.fromhex(parts[2].replace(":", ""))
        if len(payload) >= 34:
            out.append((parts[0], int(parts[1]), payload))
    return out


def main():
    captured = []
    link = ptp_peers.PtpLink()
    try:
        gm = lambda: ptp_peers.Ptp4l(link.m, link.if_m, link.folder, ptp_peers.gm_config("E2E"))  # noqa: E731
        ref = lambda: ptp_peers.ReferenceSlave(link, "E2E")  # noqa: E731

        def gets():
            harness.run(link.s.exec_prefix() + [ptp_peers.PMC, "-4", "-i", link.if_s, "-b", "0",
                                                "GET DEFAULT_DATA_SET", "GET PORT_DATA_SET"], check=False)
        captured += session(link, [gm, ref], 16, gets)
    finally:
        link.close()
    link = ptp_peers.PtpLink()
    try:
        gm = lambda: ptp_peers.Ptp4l(link.m, link.if_m, link.folder, ptp_peers.gm_config("P2P"))  # noqa: E731
        ref = lambda: ptp_peers.ReferenceSlave(link, "P2P")  # noqa: E731
        captured += session(link, [gm, ref], 8)
    finally:
        link.close()
    link = ptp_peers.PtpLink()
    try:
        cfg = ptp_peers.gm_config("E2E", domainNumber=4, unicast_listen=1, inhibit_multicast_service=1)
        gm = lambda: ptp_peers.Ptp4l(link.m, link.if_m, link.folder, cfg)  # noqa: E731
        table = ("[unicast_master_table]\ntable_id 1\nlogQueryInterval 0\nUDPv4 %s\n[%s]\nunicast_master_table 1\n"
                 % (link.addr_m, link.if_s))
        ref = lambda: ptp_peers.ReferenceSlave(link, "E2E", domainNumber=4, extra=table)  # noqa: E731
        captured += session(link, [gm, ref], 8)
    finally:
        link.close()

    counts = {}
    for dst, port, payload in captured:
        kind = NAMES.get(payload[0] & 0x0F)
        if kind is None or counts.get(kind, 0) >= PER_KIND:
            continue
        counts[kind] = counts.get(kind, 0) + 1
        data = bytearray(payload)
        data[20:28] = SEED_MASTER
        selector = 2 | 16  # Slave, two-step
        if port == 319:
            selector |= 32
        if dst.startswith("224.") or dst.startswith("ff"):
            selector |= 64
        name = os.path.join(SEEDS, "captured_%s_%d" % (kind, counts[kind]))
        with open(name, "wb") as f:
            f.write(bytes([selector]) + bytes(data))
        print("%s: %d bytes to %s:%d" % (os.path.basename(name), len(data), dst, port))
    missing = sorted(set(NAMES.values()) - set(counts))
    if missing:
        print("not captured: " + ", ".join(missing))
    return 0


if __name__ == "__main__":
    sys.exit(main())
