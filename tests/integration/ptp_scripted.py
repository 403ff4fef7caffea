#!/usr/bin/env python3
"""A small scripted PTP master for the cases ptp4l cannot produce: v2.1 messages with any
majorSdoId/minorSdoId, domains 128-255, any logMessageInterval (0x7F, -128 ...), and Announce-only
or Follow_Up-only silence. It sends Announce, Sync (two-step or one-step) and Follow_Up, and answers
Delay_Req with Delay_Resp, built from the IEEE 1588 wire layout (34-byte header, big-endian).

Library use: the message builders and `parse_header`. Test use: `ScriptedPeer` starts this file as
a process inside a namespace and steers it through its standard input with one command a line:
"announce on|off", "sync on|off", "followup on|off", "set <key> <value>", "quit". The process
prints one line per message it sends or receives ("tx Sync 12", "rx Delay_Req 7 from ...").

Outgoing messages pass through `sign` (bytes -> bytes) before they are sent, so that a later test
can append an AUTHENTICATION TLV; the default leaves them as they are.
"""
import json
import os
import select
import socket
import struct
import subprocess
import sys
import time

PTP_PRIMARY = "224.0.1.129"
EVENT_PORT, GENERAL_PORT = 319, 320

SYNC, DELAY_REQ, PDELAY_REQ, PDELAY_RESP = 0, 1, 2, 3
FOLLOW_UP, DELAY_RESP, PDELAY_RESP_FU, ANNOUNCE, SIGNALING, MANAGEMENT = 8, 9, 10, 11, 12, 13
TYPE_NAMES = {0: "Sync", 1: "Delay_Req", 2: "Pdelay_Req", 3: "Pdelay_Resp", 8: "Follow_Up", 9: "Delay_Resp",
              10: "Pdelay_Resp_Follow_Up", 11: "Announce", 12: "Signaling", 13: "Management"}
CONTROL = {SYNC: 0, DELAY_REQ: 1, FOLLOW_UP: 2, DELAY_RESP: 3, MANAGEMENT: 4}

# Flag bits (byte 6 << 8 | byte 7).
FLAG_ALTERNATE = 0x0100
FLAG_TWO_STEP = 0x0200
FLAG_UNICAST = 0x0400
FLAG_LEAP61 = 0x0001
FLAG_LEAP59 = 0x0002
FLAG_UTC_VALID = 0x0004
FLAG_PTP_TIMESCALE = 0x0008
FLAG_TIME_TRACEABLE = 0x0010
FLAG_FREQ_TRACEABLE = 0x0020

HEADER = struct.Struct(">BBHBBHqI8sHHBb")  # 34 bytes
assert HEADER.size == 34

SOF_TIMESTAMPING_TX_SOFTWARE = 1 << 1
SOF_TIMESTAMPING_RX_SOFTWARE = 1 << 3
SOF_TIMESTAMPING_SOFTWARE = 1 << 4
SOF_TIMESTAMPING_OPT_TSONLY = 1 << 11
SO_TIMESTAMPING = 37
SO_TIMESTAMPNS = 35
SCM_TIMESTAMPNS = SO_TIMESTAMPNS
SCM_TIMESTAMPING = SO_TIMESTAMPING
MSG_ERRQUEUE = 0x2000


def timestamp(ns):
    """10-byte PTP timestamp: 48-bit seconds, 32-bit nanoseconds."""
    sec, nsec = divmod(ns, 1_000_000_000)
    return struct.pack(">HII", (sec >> 32) & 0xFFFF, sec & 0xFFFFFFFF, nsec)


def parse_timestamp(b):
    hi, lo, nsec = struct.unpack(">HII", b[:10])
    return ((hi << 32) | lo) * 1_000_000_000 + nsec


def header(msg_type, length, *, domain=0, minor_version=0, major_sdo=0, minor_sdo=0, flags=0, correction=0,
           clock_identity=b"\x02\x00\x00\xff\xfe\x00\x00\x01", port=1, sequence=0, control=None, log_interval=0x7F):
    control = CONTROL.get(msg_type, 5) if control is None else control
    if log_interval > 127:
        log_interval -= 256
    return HEADER.pack(((major_sdo & 0xF) << 4) | msg_type, ((minor_version & 0xF) << 4) | 2, length, domain & 0xFF,
                       minor_sdo & 0xFF, flags, correction, 0, clock_identity, port, sequence & 0xFFFF, control,
                       log_interval)


def parse_header(data):
    if len(data) < 34:
        return None
    (b0, b1, length, domain, minor_sdo, flags, correction, _, clock_identity, port, sequence, control,
     log_interval) = HEADER.unpack_from(data)
    return {"type": b0 & 0xF, "major_sdo": b0 >> 4, "version": b1 & 0xF, "minor_version": b1 >> 4, "length": length,
            "domain": domain, "minor_sdo": minor_sdo, "flags": flags, "correction": correction,
            "clock_identity": clock_identity, "port": port, "sequence": sequence, "control": control,
            "log_interval": log_interval}


def announce(hdr, *, origin_ns=0, utc_offset=37, priority1=128, clock_class=248, clock_accuracy=0xFE,
             oslv=0xFFFF, priority2=128, gm_identity=None, steps_removed=0, time_source=0xA0):
    gm_identity = gm_identity or hdr["clock_identity"]
    body = timestamp(origin_ns) + struct.pack(">hBBBBHB8sHB", utc_offset, 0, priority1, clock_class, clock_accuracy,
                                              oslv, priority2, gm_identity, steps_removed, time_source)
    return header(ANNOUNCE, 64, **hdr) + body


def sync(hdr, origin_ns=0):
    return header(SYNC, 44, **hdr) + timestamp(origin_ns)


def follow_up(hdr, precise_ns):
    return header(FOLLOW_UP, 44, **hdr) + timestamp(precise_ns)


def delay_resp(hdr, receive_ns, requesting_identity, requesting_port):
    return header(DELAY_RESP, 54, **hdr) + timestamp(receive_ns) + requesting_identity + struct.pack(">H",
                                                                                                  requesting_port)


def parse_value(text):
    for conv in (lambda v: int(v, 0), float):
        try:
            return conv(text)
        except ValueError:
            pass
    return {"on": True, "off": False}.get(text, text)


def identity_from_text(text):
    """"020000.fffe.000001" or 16 hex digits -> 8 bytes."""
    return bytes.fromhex(text.replace(".", "").replace("-", "").replace(":", ""))


class ScriptedMaster:
    """Runs inside the namespace: sockets on ports 319/320 of `address`, multicast to the
    primary group out of that address's interface."""

    DEFAULTS = {
        "address": None, "domain": 0, "minor_version": 0, "major_sdo": 0, "minor_sdo": 0,
        "clock_identity": "020000fffe000001", "port": 1,
        "announce_period": 1.0, "announce_log_interval": 0,
        "sync_period": 0.25, "sync_log_interval": -2, "two_step": True,
        "delay_resp_log_interval": -2,
        "priority1": 128, "priority2": 128, "clock_class": 248, "clock_accuracy": 0xFE, "oslv": 0xFFFF,
        "time_source": 0xA0, "utc_offset": 37, "flags": 0, "steps_removed": 0,
        "announce": True, "sync": True, "followup": True, "answer_delay": True,
    }

    def __init__(self, config, sign=None, out=sys.stdout):
        self.c = dict(self.DEFAULTS, **config)
        self.sign = sign or (lambda b: b)
        self.out = out
        self.seq = {ANNOUNCE: 0, SYNC: 0}
        self.event = self._socket(EVENT_PORT, timestamps=True)
        self.general = self._socket(GENERAL_PORT, timestamps=False)
        self.next_announce = self.next_sync = time.monotonic()

    def _socket(self, port, timestamps):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", port))
        mreq = socket.inet_aton(PTP_PRIMARY) + socket.inet_aton(self.c["address"])
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(self.c["address"]))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
        if timestamps:
            s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPING,
                         SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE
                         | SOF_TIMESTAMPING_OPT_TSONLY)
        else:
            s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        return s

    def hdr(self, **over):
        c = self.c
        h = dict(domain=c["domain"], minor_version=c["minor_version"], major_sdo=c["major_sdo"],
                 minor_sdo=c["minor_sdo"], clock_identity=identity_from_text(c["clock_identity"]), port=c["port"])
        h.update(over)
        return h

    def log(self, text):
        self.out.write(text + "\n")
        self.out.flush()

    def send(self, sock, data, dest, name, seq):
        sock.sendto(self.sign(data), dest)
        self.log("tx %s %d" % (name, seq))

    def tx_stamp(self):
        """The kernel's software transmit stamp of the last event send (None when it did not come)."""
        deadline = time.monotonic() + 0.05
        while time.monotonic() < deadline:
            try:
                _, anc, _, _ = self.event.recvmsg(64, 1024, MSG_ERRQUEUE)
            except OSError:  # nothing queued yet
                time.sleep(0.0005)
                continue
            for level, kind, data in anc:
                if level == socket.SOL_SOCKET and kind == SCM_TIMESTAMPING and len(data) >= 16:
                    sec, nsec = struct.unpack("qq", data[:16])
                    return sec * 1_000_000_000 + nsec
        return None

    def send_announce(self):
        c = self.c
        seq = self.seq[ANNOUNCE] = (self.seq[ANNOUNCE] + 1) & 0xFFFF
        msg = announce(self.hdr(sequence=seq, flags=c["flags"], log_interval=c["announce_log_interval"]),
                       utc_offset=c["utc_offset"], priority1=c["priority1"], clock_class=c["clock_class"],
                       clock_accuracy=c["clock_accuracy"], oslv=c["oslv"], priority2=c["priority2"],
                       steps_removed=c["steps_removed"], time_source=c["time_source"])
        self.send(self.general, msg, (PTP_PRIMARY, GENERAL_PORT), "Announce", seq)

    def send_sync(self):
        c = self.c
        seq = self.seq[SYNC] = (self.seq[SYNC] + 1) & 0xFFFF
        flags = (c["flags"] & 0xFF) | (FLAG_TWO_STEP if c["two_step"] else 0)
        if c["two_step"]:
            before = time.time_ns()
            self.send(self.event, sync(self.hdr(sequence=seq, flags=flags, log_interval=c["sync_log_interval"])),
                      (PTP_PRIMARY, EVENT_PORT), "Sync", seq)
            t1 = self.tx_stamp() or before
            if c["followup"]:
                self.send(self.general, follow_up(self.hdr(sequence=seq, flags=c["flags"] & 0xFF,
                                                           log_interval=c["sync_log_interval"]), t1),
                          (PTP_PRIMARY, GENERAL_PORT), "Follow_Up", seq)
        else:
            self.send(self.event, sync(self.hdr(sequence=seq, flags=flags, log_interval=c["sync_log_interval"]),
                                       time.time_ns()), (PTP_PRIMARY, EVENT_PORT), "Sync", seq)
            self.tx_stamp()

    def on_event(self):
        data, anc, _, src = self.event.recvmsg(1024, 1024)
        rx = None
        for level, kind, d in anc:
            if level == socket.SOL_SOCKET and kind == SCM_TIMESTAMPING and len(d) >= 16:
                sec, nsec = struct.unpack("qq", d[:16])
                rx = sec * 1_000_000_000 + nsec
        rx = rx or time.time_ns()
        h = parse_header(data)
        if h is None:
            return
        self.log("rx %s %d from %s" % (TYPE_NAMES.get(h["type"], "type%d" % h["type"]), h["sequence"], src[0]))
        if h["type"] == DELAY_REQ and self.c["answer_delay"] and h["clock_identity"] != identity_from_text(
                self.c["clock_identity"]):
            unicast = bool(h["flags"] & FLAG_UNICAST)
            dest = (src[0], GENERAL_PORT) if unicast else (PTP_PRIMARY, GENERAL_PORT)
            resp = delay_resp(self.hdr(sequence=h["sequence"], flags=FLAG_UNICAST if unicast else 0,
                                       log_interval=self.c["delay_resp_log_interval"]),
                              rx, h["clock_identity"], h["port"])
            self.send(self.general, resp, dest, "Delay_Resp", h["sequence"])

    def on_general(self):
        data, src = self.general.recvfrom(1024)
        h = parse_header(data)
        if h is not None:
            self.log("rx %s %d from %s" % (TYPE_NAMES.get(h["type"], "type%d" % h["type"]), h["sequence"], src[0]))

    def command(self, line):
        words = line.split()
        if not words:
            return True
        if words[0] == "quit":
            return False
        if words[0] in ("announce", "sync", "followup", "answer_delay") and len(words) == 2:
            self.c[words[0]] = words[1] == "on"
        elif words[0] == "set" and len(words) == 3:
            self.c[words[1]] = parse_value(words[2])
        else:
            self.log("bad command %s" % line.strip())
            return True
        self.log("ok %s" % line.strip())
        return True

    def run(self, control=sys.stdin):
        while True:
            now = time.monotonic()
            if now >= self.next_announce:
                if self.c["announce"]:
                    self.send_announce()
                self.next_announce += self.c["announce_period"]
            if now >= self.next_sync:
                if self.c["sync"]:
                    self.send_sync()
                self.next_sync += self.c["sync_period"]
            wait = max(0.0, min(self.next_announce, self.next_sync) - time.monotonic())
            ready, _, _ = select.select([self.event, self.general, control], [], [], wait)
            if self.event in ready:
                self.on_event()
            if self.general in ready:
                self.on_general()
            if control in ready:
                line = control.readline()
                if not line or not self.command(line):
                    return


class ScriptedPeer:
    """The scripted master as a process inside `ns` (a harness.Netns), steered over a pipe."""

    def __init__(self, ns, address, folder, name="scripted", **config):
        self.log_path = os.path.join(folder, name + ".log")
        self._out = open(self.log_path, "w")
        config["address"] = address
        self.proc = subprocess.Popen(ns.exec_prefix() + [sys.executable, os.path.abspath(__file__), json.dumps(config)],
                                     stdin=subprocess.PIPE, stdout=self._out, stderr=subprocess.STDOUT, text=True)

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def log(self):
        with open(self.log_path) as f:
            return f.read()

    def close(self):
        if self.proc.poll() is None:
            try:
                self.command("quit")
                self.proc.wait(timeout=3)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        self._out.close()


if __name__ == "__main__":
    ScriptedMaster(json.loads(sys.argv[1])).run()
