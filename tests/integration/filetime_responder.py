#!/usr/bin/python3
"""A QV2 time server for the tests: answers Filetime requests (command 1) on UDP and TCP 9909
of each address in its plan with the machine's time, or with a scripted fault. Run inside a
test namespace:
    filetime_responder.py '<plan json: {address: mode}>' '<keys json: {number: [algo, hex]}>' <record file>
It prints "ready" once listening and appends "<address> <udp|tcp> <request length>" to the
record file for every request it reads.

Modes: normal; t3zero (clock not set); wrongpacket; wrongcommand; short (50 bytes); silent;
oldrev (revision 5220110500, leap byte 1, stratum 1); refid0 (reference 0, stratum 1);
unsigned (never signs, even a keyed request); baddigest (signs, one digest bit flipped);
split (TCP: the reply in two pieces 0.2 s apart); hostile (times near the end of FILETIME)."""
import hashlib
import json
import select
import socket
import struct
import sys
import threading
import time

PORT = 9909
EPOCH = 116444736000000000
SERIAL = 0x0ABC1234


def filetime_now():
    return time.time_ns() // 100 + EPOCH


def reply_for(mode, req, t2, keys):
    if len(req) < 12 or req[4] != 1:
        return None
    if mode == "silent":
        return None
    packet = req[0:4]
    keyed = req[5] == 2 and len(req) >= 16
    key_number = struct.unpack(">I", req[12:16])[0] if keyed else 0
    algo = keys.get(str(key_number), [None])[0] if keyed else None
    length = 115 if algo not in (None, "md5") else 95
    r = bytearray(length)
    r[0:4] = packet if mode != "wrongpacket" else struct.pack("<I", (struct.unpack("<I", packet)[0] ^ 0x10000) or 7)
    r[4] = 1 if mode != "wrongcommand" else 128
    struct.pack_into("<H", r, 6, length)
    t3 = filetime_now()
    if mode == "t3zero":
        t3 = 0
    if mode == "hostile":
        t2, t3 = 0xFFFFFFFFFFFFFFF0, 0xFFFFFFFFFFFFFFFF
    struct.pack_into("<Q", r, 8, t3)
    struct.pack_into("<I", r, 16, SERIAL)
    struct.pack_into("<H", r, 20, socket.AF_INET)
    struct.pack_into("<Q", r, 48, t2)
    old = mode == "oldrev"
    struct.pack_into("<Q", r, 81, 5220110500 if old else 5230010100)
    r[89] = 1 if old else 0
    r[90:94] = bytes(4) if mode == "refid0" else bytes([10, 231, 99, 1])
    r[94] = 1 if mode in ("oldrev", "refid0") else 2
    if mode == "short":
        return bytes(r[:50])
    if keyed and algo is not None and mode != "unsigned":
        r[5] = 2
        struct.pack_into(">I", r, 56, key_number)
        secret = bytes.fromhex(keys[str(key_number)][1])
        if algo == "md5":
            r[60:76] = hashlib.md5(secret + bytes(r[:8])).digest()
        else:
            r[95:115] = hashlib.new(algo, secret + bytes(r[:8])).digest()[:20]
        if mode == "baddigest":
            r[60 if algo == "md5" else 100] ^= 0x01
    return bytes(r)


def main():
    plan = json.loads(sys.argv[1])
    keys = json.loads(sys.argv[2])
    record = open(sys.argv[3], "a", buffering=1)
    lock = threading.Lock()

    def note(addr, kind, n):
        with lock:
            record.write("%s %s %d\n" % (addr, kind, n))

    udp, tcp = {}, {}
    for addr, mode in plan.items():
        # Port sharing lets it stand beside a qvsyncd of the same namespace (the kernel prefers
        # the responder's specific address).
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        u.bind((addr, PORT))
        udp[u] = (addr, mode)
        t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        try:
            t.bind((addr, PORT))
            t.listen(8)
            tcp[t] = (addr, mode)
        except OSError:
            t.close()

    def serve_tcp(conn, addr, mode):
        with conn:
            conn.settimeout(3)
            try:
                data = b""
                while len(data) < 8:
                    chunk = conn.recv(256)
                    if not chunk:
                        return
                    data += chunk
                want = struct.unpack_from("<H", data, 6)[0]
                while len(data) < want:
                    chunk = conn.recv(256)
                    if not chunk:
                        return
                    data += chunk
                t2 = filetime_now()
                note(addr, "tcp", len(data))
                answer = reply_for(mode, data, t2, keys)
                if answer is None:
                    time.sleep(3)
                    return
                if mode == "split":
                    conn.sendall(answer[:40])
                    time.sleep(0.2)
                    conn.sendall(answer[40:])
                else:
                    conn.sendall(answer)
                time.sleep(0.5)
            except OSError:
                pass

    print("ready", flush=True)
    while True:
        ready = select.select(list(udp) + list(tcp), [], [])[0]
        for s in ready:
            if s in udp:
                data, peer = s.recvfrom(2048)
                t2 = filetime_now()
                addr, mode = udp[s]
                note(addr, "udp", len(data))
                answer = reply_for(mode, data, t2, keys)
                if answer is not None:
                    s.sendto(answer, peer)
            else:
                conn, _ = s.accept()
                addr, mode = tcp[s]
                threading.Thread(target=serve_tcp, args=(conn, addr, mode), daemon=True).start()


if __name__ == "__main__":
    main()
