#!/usr/bin/python3
"""A scripted Telecom unicast master for what ptp4l cannot do: run inside the master's namespace
as `ptp_telecom_master.py <scenario> [<second source address>]`. It listens on UDP 320, answers
the first Announce lease requests per scenario and prints one line per Signaling TLV it receives
("rx <tlvType> <kind nibble>"), flushing each, until killed.

Scenarios: deny (every request gets a GRANT with duration 0, and an Announce all the same), cancel (grant, then cancel the
Announce lease), domain (grant for domain 5), stranger (grant sent from the second address).
"""
import socket
import struct
import sys
import time

MASTER = bytes.fromhex("001122fffe3344550001")


def signaling(requester, domain, seq, tlvs):
    body = requester + b"".join(tlvs)
    length = 34 + len(body)
    hdr = bytes([0x0C, 0x02]) + struct.pack(">H", length) + bytes([domain, 0, 0x04, 0]) + bytes(8) + bytes(4)
    hdr += MASTER + struct.pack(">H", seq) + bytes([5, 0x7F])
    return hdr + body


def announce(seq):
    """A unicast Announce of domain 4 (priority1 10, clockClass 84), sent without a lease."""
    hdr = bytes([0x0B, 0x02]) + struct.pack(">H", 64) + bytes([4, 0, 0x04, 0]) + bytes(8) + bytes(4)
    hdr += MASTER + struct.pack(">H", seq) + bytes([5, 0x7F])
    body = bytes(10) + struct.pack(">hB", 37, 0) + bytes([10, 84, 0x21]) + struct.pack(">H", 0x4E5D)
    body += bytes([128]) + MASTER[:8] + struct.pack(">H", 0) + bytes([0x20])
    return hdr + body


def grant(nibble, interval, duration):
    return struct.pack(">HHBbIBB", 5, 8, nibble << 4, interval, duration, 0, 1)


def cancel(nibble):
    return struct.pack(">HHBB", 6, 2, nibble << 4, 0)


def main():
    scenario = sys.argv[1]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", 320))
    other = None
    if scenario == "stranger":
        other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        other.bind((sys.argv[2], 0))
    seq, granted = 0, False
    while True:
        data, peer = s.recvfrom(2048)
        if len(data) < 48 or data[0] & 0x0F != 0x0C:
            continue
        requester = data[20:30]
        at, reqs = 44, []
        while at + 4 <= len(data):
            t, n = struct.unpack(">HH", data[at:at + 4])
            if t == 0 or n == 0:
                break
            print("rx %d %x" % (t, data[at + 4] >> 4), flush=True)
            if t == 4:
                reqs.append((data[at + 4] >> 4, struct.unpack(">b", data[at + 5:at + 6])[0],
                             struct.unpack(">I", data[at + 6:at + 10])[0]))
            at += 4 + n
        for nibble, interval, duration in reqs:
            seq += 1
            to = (peer[0], 320)
            if scenario == "deny":
                s.sendto(signaling(requester, 4, seq, [grant(nibble, interval, 0)]), to)
                # Announces keep coming after the denial: the slave refuses them (lease failure).
                s.sendto(announce(seq), to)
            elif scenario == "domain":
                s.sendto(signaling(requester, 5, seq, [grant(nibble, interval, duration)]), to)
            elif scenario == "stranger":
                other.sendto(signaling(requester, 4, seq, [grant(nibble, interval, duration)]), to)
            elif scenario == "cancel" and not granted:
                s.sendto(signaling(requester, 4, seq, [grant(nibble, interval, duration)]), to)
                granted = True
                time.sleep(1)
                s.sendto(signaling(requester, 4, seq + 1, [cancel(nibble)]), to)


if __name__ == "__main__":
    main()
