#!/usr/bin/python3
"""A scripted QV2 responder for replies the daemon cannot produce (PTP blocks, an older
daemon's 355-byte Stats, 4-byte statuses, odd sizes, a server or a client with its own
serial). Run inside a test namespace:
    qv2_responder.py <mode> <readyfile> [address]
It answers on 127.0.0.1:9909 (or the address) until killed."""
import os
import socket
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qv2lib  # noqa: E402


def ptp_block():
    b = bytearray(696)
    struct.pack_into("<II", b, 0, 696, 0x0132B730)
    b[9], b[10], b[11] = 1, 1, 9          # running, enabled, Slave
    b[12] = 1                             # E2E
    b[16], b[17], b[18] = 1, 0, 24        # dynamic domain on, default 0, current 24
    b[20:28] = bytes.fromhex("0011223344556677")
    struct.pack_into("<H", b, 28, 1)
    b[30:38] = bytes.fromhex("a0b0c0fffed0e0f0")
    struct.pack_into("<H", b, 38, 1)
    struct.pack_into("<H", b, 40, socket.AF_INET)
    b[44:48] = bytes([10, 231, 1, 1])
    struct.pack_into("<qq", b, 68, -2500, 12345)
    struct.pack_into("<IIIQ", b, 124, 0, 0, 0, 0)
    struct.pack_into("<I", b, 124 + 16, 42)   # Sync packets in
    return bytes(b)


def masters_table():
    t = bytearray(3088)
    struct.pack_into("<IIII", t, 0, 3088, 20160720, 2, 1797076800)
    for i, status in enumerate((1, 27)):
        e = 16 + i * 192
        t[e:e + 8] = bytes.fromhex("a0b0c0fffed0e0f%d" % i)
        struct.pack_into("<H", t, e + 8, 1)
        t[e + 10], t[e + 11] = status, 1 if status == 1 else 0
        struct.pack_into("<H", t, e + 12, socket.AF_INET)
        t[e + 16:e + 20] = bytes([10, 231, 1, 1 + i])
        t[e + 40], t[e + 47] = 2, 24
        t[e + 48:e + 52] = b"veth"
        t[e + 100] = 6
    return bytes(t)


def status_record(size):
    r = bytearray(568)
    struct.pack_into("<IIIII", r, 0, 1, 1797076800, 1797076000, 1797076700, 1797000000)
    struct.pack_into("<I", r, 20, 64)
    r[40:44] = b"UTC\0"
    r[72:86] = b"4.9.a.20200101"
    r[92] = 0x04 | (1 << 5)
    struct.pack_into("<I", r, 94, 0xABCD1234)
    r[104:110] = b"peer-1"
    r[167] = 1
    struct.pack_into("<QQ", r, 315, 5000, 6000)
    struct.pack_into("<I", r, 355, 547)
    return bytes(r[:size])


# The serial number of the scripted machine in "server" and "client" modes (a manager to
# authorise, and a client that cannot be one).
OWN_SERIAL = 0x5EC0A1B2


def own_status(role):
    r = bytearray(status_record(547))
    struct.pack_into("<I", r, 0, role)
    struct.pack_into("<I", r, 94, OWN_SERIAL)
    return bytes(r)


def reply(mode, req):
    if len(req) < 8:
        return None
    cmd = req[4]
    word = lambda off: struct.unpack_from("<I", req, off)[0] if len(req) >= off + 4 else 0
    if mode == "ptp" and cmd == qv2lib.STATS:
        if word(12) == qv2lib.STATS_PTP:
            return ptp_block()
        if word(12) == qv2lib.STATS_MASTERS:
            return masters_table()
    if mode == "old355" and cmd == qv2lib.STATS:
        return status_record(355)
    if mode == "status4" and cmd in (qv2lib.STATS, qv2lib.RESETSTATS, qv2lib.MESSAGE):
        return struct.pack("<I", 0x80070005)  # PeerStatusCode(40012)
    if mode == "short" and cmd == qv2lib.STATS:
        return b"\x04\x00\x00\x00\x01"
    if mode in ("server", "client") and cmd == qv2lib.STATS:
        return own_status(1 if mode == "server" else 4)
    if mode == "nak":
        return b"NAK\0"
    return None


def main():
    mode, ready = sys.argv[1], sys.argv[2]
    bind = sys.argv[3] if len(sys.argv) > 3 else "127.0.0.1"
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((bind, qv2lib.PORT))
    open(ready, "w").close()
    while True:
        data, peer = s.recvfrom(4096)
        answer = reply(mode, data)
        if answer is not None:
            s.sendto(answer, peer)


if __name__ == "__main__":
    main()
