#!/usr/bin/python3
"""A scripted DHCP server for tests: answers each DHCPINFORM on UDP 67 in one of these ways.

  mixed   replies the client must ignore (another xid, a bad cookie, op 1) and one whose
          option runs past the datagram, then a good reply whose option holds 0.0.0.0,
          192.0.2.5, 255.255.255.255 and the responder's own address.
  stream  a non-matching reply every 0.2 s for 4 s, never a matching one.

Usage: dhcp_responder.py MODE OWN_ADDRESS; prints "ready" when it listens.
"""
import socket
import struct
import sys
import threading
import time

COOKIE = b"\x63\x82\x53\x63"


def reply(xid, options, op=2, cookie=COOKIE):
    head = bytearray(240)
    head[0] = op
    head[1] = 1
    head[4:8] = xid
    head[236:240] = cookie
    return bytes(head) + bytes(options)


def addresses(*texts):
    return b"".join(socket.inet_aton(t) for t in texts)


def main():
    mode, own = sys.argv[1], sys.argv[2]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.bind(("0.0.0.0", 67))
    print("ready", flush=True)
    while True:
        data, peer = s.recvfrom(2048)
        if len(data) < 256 or data[0] != 1:
            continue
        xid, code = data[4:8], data[255]
        print("request %d bytes xid %s option %d from %s" % (len(data), xid.hex(), code, peer[0]), flush=True)
        to = (peer[0], 68)
        other = bytes([xid[0] ^ 0xFF]) + xid[1:]
        wrong = addresses("10.9.9.9")
        ack = bytes([53, 1, 5])
        if mode == "mixed":
            for r in (reply(other, ack + bytes([code, 4]) + wrong + b"\xff"),
                      reply(xid, ack + bytes([code, 4]) + wrong + b"\xff", cookie=b"\x63\x82\x53\x64"),
                      reply(xid, ack + bytes([code, 4]) + wrong + b"\xff", op=1)):
                s.sendto(r, to)
            good = addresses("0.0.0.0", "192.0.2.5", "255.255.255.255", own)
            s.sendto(reply(xid, ack + bytes([code, len(good)]) + good + b"\xff"), to)
        elif mode == "overlong":
            # The option claims 12 bytes where 8 arrived: nothing of it may be taken.
            s.sendto(reply(xid, ack + bytes([code, 12]) + addresses("10.9.9.9", own)), to)
        elif mode == "stream":
            def spray():
                for _ in range(20):
                    s.sendto(reply(other, ack + bytes([code, 4]) + wrong + b"\xff"), to)
                    time.sleep(0.2)
            threading.Thread(target=spray, daemon=True).start()


if __name__ == "__main__":
    main()
