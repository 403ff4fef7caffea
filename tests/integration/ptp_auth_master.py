#!/usr/bin/env python3
"""The scripted PTP master (ptp_scripted.py) speaking v2.1 with AUTHENTICATION TLVs, signed and
checked with Python's own hmac module as the independent side.

Extra settings (JSON config, or "set <key> <value>" on the control pipe):
  key_id 1|2          key that signs Announce, Sync, Follow_Up and Delay_Resp (0: unsigned)
  spp N               SPP written into our TLVs
  flip_icv on|off     flip one ICV byte of every signed message after signing
  correction N        correctionField written into Sync/Follow_Up after signing (0: none)
  require_signed on   answer a Delay_Req only when its ICV checks out
Every received Delay_Req is logged as "rx Delay_Req <seq> len <n> auth <ok|none|bad> spp <s> key <k>".
"""
import hashlib
import hmac
import json
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ptp_scripted as ps  # noqa: E402

KEYS = {
    1: (bytes.fromhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"), hashlib.sha256, 16),
    2: (bytes(range(0x40, 0x80)), hashlib.sha512, 32),
    3: (bytes.fromhex("202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"), hashlib.sha256, 16),
}
KEYS_FILE = """1 SHA256 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
2 SHA512 404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f
3 SHA256 202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f
TrustedKey 1 2
ptpSPP 0
ptpDelayReq 1
"""
BODY = {ps.SYNC: 44, ps.DELAY_REQ: 44, ps.FOLLOW_UP: 44, ps.DELAY_RESP: 54, ps.ANNOUNCE: 64}


def sign(msg, key_id, spp):
    """Appends an AUTHENTICATION TLV: the ICV covers everything up to and including the keyID,
    with messageLength already counting the TLV."""
    key, algo, icv = KEYS[key_id]
    tlv = struct.pack(">HHBBI", 0x8009, 6 + icv, spp, 0, key_id)
    total = len(msg) + len(tlv) + icv
    covered = msg[:2] + struct.pack(">H", total) + msg[4:] + tlv
    return covered + hmac.new(key, covered, algo).digest()[:icv]


def check(msg):
    """(result, spp, key) of the last AUTHENTICATION TLV after the body: 'none', 'ok' or 'bad'."""
    body = BODY.get(msg[0] & 15, 44)
    off, found = body, None
    while off + 4 <= len(msg):
        t, n = struct.unpack_from(">HH", msg, off)
        if t == 0x8009:
            found = off
        off += 4 + n
    if found is None:
        return "none", None, None
    t, n, spp, sec, key_id = struct.unpack_from(">HHBBI", msg, found)
    if sec != 0 or key_id not in KEYS or found + 4 + n > len(msg):
        return "bad", spp, key_id
    key, algo, icv = KEYS[key_id]
    if n != 6 + icv:
        return "bad", spp, key_id
    mac = hmac.new(key, msg[:found + 10], algo).digest()[:icv]
    return ("ok" if hmac.compare_digest(mac, msg[found + 10:found + 10 + icv]) else "bad"), spp, key_id


class AuthMaster(ps.ScriptedMaster):
    DEFAULTS = dict(ps.ScriptedMaster.DEFAULTS, minor_version=1, key_id=1, spp=0, flip_icv=False, correction=0,
                    require_signed=False)

    def __init__(self, config):
        super().__init__(config, sign=self.sign_message)

    def sign_message(self, data):
        c = self.c
        if not c["key_id"]:
            return data
        out = bytearray(sign(data, int(c["key_id"]), int(c["spp"])))
        if c["flip_icv"]:
            out[-1] ^= 1
        if c["correction"] and (out[0] & 15) in (ps.SYNC, ps.FOLLOW_UP):
            out[8:16] = struct.pack(">q", int(c["correction"]))
        return bytes(out)

    def on_event(self):
        data, anc, _, src = self.event.recvmsg(1024, 1024)
        rx = None
        for level, kind, d in anc:
            if level == socket.SOL_SOCKET and kind == ps.SCM_TIMESTAMPING and len(d) >= 16:
                sec, nsec = struct.unpack("qq", d[:16])
                rx = sec * 1_000_000_000 + nsec
        rx = rx or time.time_ns()
        h = ps.parse_header(data)
        if h is None or h["type"] != ps.DELAY_REQ:
            return
        if h["clock_identity"] == ps.identity_from_text(self.c["clock_identity"]):
            return
        result, spp, key = check(data)
        self.log("rx Delay_Req %d len %d auth %s spp %s key %s from %s" % (h["sequence"], len(data), result, spp, key,
                                                                            src[0]))
        if not self.c["answer_delay"] or (self.c["require_signed"] and result != "ok"):
            return
        unicast = bool(h["flags"] & ps.FLAG_UNICAST)
        dest = (src[0], ps.GENERAL_PORT) if unicast else (ps.PTP_PRIMARY, ps.GENERAL_PORT)
        resp = ps.delay_resp(self.hdr(sequence=h["sequence"], flags=ps.FLAG_UNICAST if unicast else 0,
                                      log_interval=self.c["delay_resp_log_interval"]), rx, h["clock_identity"],
                             h["port"])
        self.send(self.general, resp, dest, "Delay_Resp", h["sequence"])


class AuthPeer(ps.ScriptedPeer):
    """AuthMaster as a process in a namespace (see ScriptedPeer)."""

    def __init__(self, ns, address, folder, name="authmaster", **config):
        import subprocess
        self.log_path = os.path.join(folder, name + ".log")
        self._out = open(self.log_path, "w")
        config["address"] = address
        self.proc = subprocess.Popen(ns.exec_prefix() + [sys.executable, os.path.abspath(__file__), json.dumps(config)],
                                     stdin=subprocess.PIPE, stdout=self._out, stderr=subprocess.STDOUT, text=True)


if __name__ == "__main__":
    AuthMaster(json.loads(sys.argv[1])).run()
