#!/usr/bin/python3
"""A stand-in audit server: receives alert reports (UDP, or TCP with --tcp) on addr:9909,
appends each as a hex line to LOG and answers with a 44-byte reply whose status is read
from STATUS_FILE at that moment ("none": no answer). Touches READY once listening."""
import os
import socket
import struct
import sys


def reply_for(data, status_file):
    try:
        with open(status_file) as f:
            text = f.read().strip()
    except FileNotFoundError:
        text = "0"
    if text == "none" or len(data) < 8:
        return None
    return data[:8] + bytes([0x51, 0, 0, 0]) + struct.pack("<I", int(text)) + bytes(28)


def main():
    tcp = "--tcp" in sys.argv
    addr, status_file, log, ready = [a for a in sys.argv[1:] if a != "--tcp"]
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM if tcp else socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((addr, 9909))
    if tcp:
        sock.listen(4)
    open(ready, "w").close()
    while True:
        if tcp:
            conn, _ = sock.accept()
            conn.settimeout(3)
            data = b""
            try:
                while len(data) < 64:
                    chunk = conn.recv(64 - len(data))
                    if not chunk:
                        break
                    data += chunk
            except socket.timeout:
                pass
            peer = None
        else:
            data, peer = sock.recvfrom(2048)
        with open(log, "a") as f:
            f.write(("tcp " if tcp else "udp ") + data.hex() + "\n")
            f.flush()
            os.fsync(f.fileno())
        r = reply_for(data, status_file)
        if r is not None:
            if tcp:
                conn.sendall(r)
            else:
                sock.sendto(r, peer)
        if tcp:
            conn.close()


if __name__ == "__main__":
    main()
