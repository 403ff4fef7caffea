"""A small QV2 client library for the integration tests: the 8-byte header, signed manager
requests (built-in key and manager password), the status-record decoder, the password-file
scrambler and CRC-32. Manager clients, Filetime responders and audit listeners of other tests
build on it."""
import hashlib
import socket
import struct
import zlib

PORT = 9909
BUILTIN_KEY = 0xF92EEBBE

NOOP, SYNC, GETVERSION, TZGET, MESSAGE, STATS, RESETSTATS = 0, 3, 4, 6, 102, 128, 129
AUDITDATA, AUDITSYNC, RELOADPARMS, LOGMONITOR, AUDITREPORT = 200, 204, 206, 209, 219
STATS_EXTENDED, STATS_PTP, STATS_MASTERS = 0x013462FB, 0x0132B72D, 0x0133A0BD

# Status record (547 bytes, 568 extended): name -> (offset, struct format).
STATUS_FIELDS = {
    "role": (0, "<I"), "current": (4, "<I"), "reset": (8, "<I"), "last_check": (12, "<I"),
    "startup": (16, "<I"), "interval": (20, "<I"), "last_delta_ms": (24, "<q"), "drift_ms": (32, "<q"),
    "flags": (92, "<B"), "serial": (94, "<I"), "duplicates": (98, "<I"), "tz_hours": (102, "<b"),
    "tz_minutes": (103, "<B"), "protocol": (167, "<B"), "total_in": (315, "<Q"), "total_out": (323, "<Q"),
    "corrections": (331, "<Q"), "checks": (339, "<Q"), "failed": (347, "<Q"), "size": (355, "<I"),
    "udp_in": (359, "<Q"), "udp_out": (367, "<Q"), "tcp_in": (375, "<Q"), "tcp_out": (383, "<Q"),
    "udp_requests": (391, "<I"), "tcp_connections": (395, "<I"), "tcp_errors": (399, "<I"),
    "ready_events": (407, "<I"),
}
TEXT_FIELDS = {"tz_name": (40, 32), "version": (72, 16), "source": (104, 63)}


def header(packet, command, sub=0, length=0):
    return struct.pack("<IBBH", packet, command, sub, length)


def crc32(data):
    return zlib.crc32(data) & 0xFFFFFFFF


def lcg(seed):
    x = seed
    while True:
        x = ((x * 214013 + 2531011) >> 16) & 0x7FFF
        yield x


def scramble(seed, data):
    g = lcg(seed)
    return bytes(b ^ (next(g) & 0xFF) for b in data)


def password_file(password, seed=0x13572468):
    body = password.encode()[:71].ljust(72, b"\0")
    return struct.pack("<II", seed, (~seed) & 0xFFFFFFFF) + scramble(seed, body)


def serial_text(serial):
    return "%04X-%04X" % (serial >> 16, serial & 0xFFFF)


def manager_hash(address, serial):
    return hashlib.sha256((address + serial_text(serial)).encode()).hexdigest()


def reload_request(packet, action, serial, password=None, key_id=BUILTIN_KEY, manager=0, value=None):
    """Command 206. With a password: type 4 (SHA-256 of password, value, serial, header);
    otherwise type 2 signed with the built-in key (MD5 of the serial text and the header)."""
    auth = 4 if password is not None else 2
    head = header(packet, RELOADPARMS, auth, 36)
    if password is not None:
        v = key_id if value is None else value
        digest = hashlib.sha256(password.encode() + struct.pack("<II", v, serial) + head).digest()[:16]
    else:
        digest = hashlib.md5(serial_text(serial).encode() + head).digest()
    return head + struct.pack("<II", manager, key_id) + digest + struct.pack("<i", action)


def decode_status(data):
    out = {}
    for name, (off, fmt) in STATUS_FIELDS.items():
        if off + struct.calcsize(fmt) <= len(data):
            out[name] = struct.unpack_from(fmt, data, off)[0]
    for name, (off, size) in TEXT_FIELDS.items():
        if off + size <= len(data):
            out[name] = data[off:off + size].split(b"\0")[0].decode(errors="replace")
    if len(data) >= 568:
        out["offset_ns"] = struct.unpack_from("<q", data, 552)[0]
    return out


class Client:
    """A UDP QV2 client bound to its own port; answers come only from the peer asked."""

    def __init__(self, host="127.0.0.1", port=PORT, timeout=2.0, bind=None):
        fam = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(fam, socket.SOCK_DGRAM)
        if bind:
            self.sock.bind((bind, 0))
        self.sock.settimeout(timeout)
        self.peer = (host, port)
        self.packet = 0x1000

    def request(self, command, payload=b"", raw=None):
        self.packet += 1
        data = raw if raw is not None else header(self.packet, command) + payload
        self.sock.sendto(data, self.peer)
        try:
            reply, _ = self.sock.recvfrom(8192)
            return reply
        except socket.timeout:
            return None

    def stats(self, extended=True):
        return self.request(STATS, struct.pack("<III", 0x5EED, 0, STATS_EXTENDED if extended else 0))

    def close(self):
        self.sock.close()


class Responder:
    """A scripted QV2 responder: answers every request with reply(request) (bytes or None)."""

    def __init__(self, reply, host="127.0.0.1", port=PORT):
        import threading
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.settimeout(0.2)
        self.reply = reply
        self.requests = []
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            try:
                data, peer = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            self.requests.append(data)
            answer = self.reply(data)
            if answer is not None:
                self.sock.sendto(answer, peer)

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close()


def scramble_fast(seed, data):
    """scramble() for megabytes. After the first draw the generator's state has 15 bits, so its
    stream repeats: the key is built from one period and XORed in one big-integer step."""
    n = len(data)
    g = lcg(seed)
    first = next(g)
    seen, stream = {first: 0}, [first]
    while len(stream) < n:
        x = next(g)
        if x in seen:
            start = seen[x]
            period = stream[start:]
            while len(stream) < n:
                stream.extend(period)
            break
        seen[x] = len(stream)
        stream.append(x)
    key = bytes(v & 0xFF for v in stream[:n])
    return (int.from_bytes(data, "little") ^ int.from_bytes(key, "little")).to_bytes(n, "little")
