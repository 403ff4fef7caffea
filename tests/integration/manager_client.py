"""A Quorvan Manager stand-in for the tests, on qv2lib: the signed request prefix (type 2 with
the built-in key, type 4 with the manager password), file get (207) and put (208) with the
transfer scrambler and CRC-32, the history download (220) and the log monitor (209). Sockets
can be opened inside a network namespace by name, so that one test process speaks from
several addresses."""
import ctypes
import hashlib
import os
import socket
import struct
import time

import qv2lib

GETFILE, PUTFILE, LOGMONITOR, HISTORY = 207, 208, 209, 220
CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def connect(host, ns=None, bind=None, timeout=10.0, port=qv2lib.PORT, rcvbuf=None, refused_for=5.0):
    """A TCP connection to the daemon, made inside namespace `ns` (a name) when given; rcvbuf
    limits the receive window (set before connecting). Like a manager, it tries again for
    `refused_for` seconds when refused: a reload that moves the listeners to other addresses
    closes them for a moment."""
    deadline = time.monotonic() + refused_for
    while True:
        try:
            return _connect_once(host, ns, bind, timeout, port, rcvbuf)
        except ConnectionRefusedError:
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.1)


def _connect_once(host, ns, bind, timeout, port, rcvbuf):
    if ns is None:
        return _connect(host, bind, timeout, port, rcvbuf)
    own = os.open("/proc/self/ns/net", os.O_RDONLY)
    target = os.open("/var/run/netns/" + ns, os.O_RDONLY)
    try:
        if _libc.setns(target, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
        try:
            s = socket.socket(_family(host), socket.SOCK_STREAM)
        finally:
            _libc.setns(own, CLONE_NEWNET)
    finally:
        os.close(own)
        os.close(target)
    return _setup(s, host, bind, timeout, port, rcvbuf)


def _family(host):
    return socket.AF_INET6 if ":" in host else socket.AF_INET


def _connect(host, bind, timeout, port, rcvbuf):
    return _setup(socket.socket(_family(host), socket.SOCK_STREAM), host, bind, timeout, port, rcvbuf)


def _setup(s, host, bind, timeout, port, rcvbuf):
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(timeout)
    try:
        if bind:
            s.bind((bind, 0))
        s.connect((host, port))
    except OSError:
        s.close()
        raise
    return s


class Manager:
    """Requests for one daemon (its serial number keys the built-in signature and the
    scrambler)."""

    def __init__(self, daemon_serial, host, ns=None, bind=None, password=None, manager_serial=0x51E7A1,
                 auth=None, key_id=qv2lib.BUILTIN_KEY):
        self.serial, self.host, self.ns, self.bind = daemon_serial, host, ns, bind
        self.password, self.manager_serial, self.key_id = password, manager_serial, key_id
        self.auth = auth if auth is not None else (4 if password is not None else 2)
        self.packet = 0x2000

    def prefix(self, command, total):
        self.packet += 1
        head = qv2lib.header(self.packet, command, self.auth, total)
        if self.auth == 4:
            value = self.key_id
            digest = hashlib.sha256((self.password or "").encode() + struct.pack("<II", value, self.serial)
                                    + head).digest()[:16]
        else:
            digest = hashlib.md5(qv2lib.serial_text(self.serial).encode() + head).digest()
        return head + struct.pack("<II", self.manager_serial, self.key_id) + digest

    def seed(self, request):
        a, = struct.unpack_from("<I", request, 0)
        b, c = struct.unpack_from("<II", request, 8)
        return a ^ b ^ c ^ self.serial

    def connect(self, timeout=10.0):
        return connect(self.host, self.ns, self.bind, timeout)

    @staticmethod
    def recv_exact(s, n):
        out = b""
        while len(out) < n:
            chunk = s.recv(n - len(out))
            if not chunk:
                break
            out += chunk
        return out

    @staticmethod
    def recv_all(s):
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            out += chunk
        return out

    def get(self, selector, path=None, raw_path=None):
        """(status, plain bytes or None, crc matches)."""
        tail = b""
        if raw_path is not None:
            tail = raw_path
        elif path is not None:
            tail = path.encode() + b"\0"
        req = self.prefix(GETFILE, 36 + len(tail) if tail else 36)
        req += struct.pack("<I", selector) + tail
        with self.connect() as s:
            s.sendall(req)
            try:
                head = self.recv_exact(s, 16)
            except ConnectionResetError:
                head = b""
            if len(head) < 16:
                return None, None, False
            status, sel, length, crc = struct.unpack("<IIII", head)
            body = self.recv_exact(s, length)
        plain = qv2lib.scramble_fast(self.seed(req), body)
        return status, plain, qv2lib.crc32(plain) == crc and sel == selector

    def put(self, selector, data, path=None, crc=None, length=None, send=None):
        """The 8-byte reply's status (None when the connection closed without one)."""
        tail = path.encode() + b"\0" if path is not None else b""
        req = self.prefix(PUTFILE, 44 + len(tail))
        req += struct.pack("<III", selector, qv2lib.crc32(data) if crc is None else crc,
                           len(data) if length is None else length) + tail
        with self.connect(timeout=30) as s:
            s.sendall(req)
            payload = qv2lib.scramble_fast(self.seed(req), data) if send is None else send
            try:
                s.sendall(payload)
            except OSError:
                pass
            try:
                reply = self.recv_exact(s, 8)
            except ConnectionResetError:
                reply = b""
        if len(reply) < 8:
            return None
        status, sel = struct.unpack("<II", reply)
        assert sel == selector, (sel, selector)
        return status

    def history(self, flags, count=0, ptp_count=0):
        """[(type, count, result, body)]."""
        req = self.prefix(HISTORY, 44) + struct.pack("<III", flags, count, ptp_count)
        with self.connect() as s:
            s.sendall(req)
            data = self.recv_all(s)
        sections, off = [], 0
        while off + 20 <= len(data):
            magic, zero, n, kind, result = struct.unpack_from("<IIIII", data, off)
            assert magic == 0xDAD0DAD0 and zero == 0, data[off:off + 20].hex()
            off += 20
            size = n * (16 if kind == 4 else 20)
            sections.append((kind, n, result, data[off:off + size]))
            off += size
        assert off == len(data), (off, len(data))
        return sections


def log_monitor(host, ns=None, bind=None, start=True, timeout=10.0):
    """Opens a monitor (or sends the stop request) and returns the connection."""
    s = connect(host, ns, bind, timeout)
    s.sendall(qv2lib.header(1, LOGMONITOR, 0, 12) + struct.pack("<I", 1 if start else 0))
    return s
