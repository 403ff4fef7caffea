#!/usr/bin/python3
"""A stand-in for the upstream web server of qvprobe's update check, run inside a test
namespace. Usage: update_server.py DOCROOT CERT KEY OTHER_CERT OTHER_KEY

Listens on 0.0.0.0:
  8443  HTTPS with CERT (the test CA's server certificate)
  9443  HTTPS with OTHER_CERT (signed by a CA nobody trusts)
  8080  plain HTTP
  7443  accepts TCP connections and never sends a byte
Files come from DOCROOT; a few paths are special (see Handler). Every accepted connection and
every request (request line and User-Agent) is printed as one line, flushed at once.
"""
import http.server
import socket
import ssl
import sys
import threading
import time

DOCROOT, CERT, KEY, OTHER_CERT, OTHER_KEY = sys.argv[1:6]
lock = threading.Lock()


def say(*words):
    with lock:
        print(*words, flush=True)


class Handler(http.server.BaseHTTPRequestHandler):
    # Close-delimited replies unless a Content-Length is sent.
    protocol_version = "HTTP/1.0"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        say("request", self.server.server_address[1], repr(self.requestline), repr(self.headers.get("User-Agent")),
            repr(self.headers.get("Host")))
        path = self.path
        if path.startswith("/moved/"):
            self.send_response(301)
            self.send_header("Location", "https://new.example/qv/" + path.split("/")[-1])
            self.end_headers()
            return
        if path.startswith("/broken/"):
            self.send_response(500)
            self.end_headers()
            self.wfile.write(b"x")
            return
        if path.startswith("/big/"):  # no length: the client has to count
            self.send_response(200)
            self.end_headers()
            chunk = b"Version: 5.3.a.20270101\n" * 4096
            for _ in range(16):  # 1.5 MiB
                self.wfile.write(chunk)
            return
        if path.startswith("/chunked/"):  # the file in HTTP/1.1 chunks, then a trailer
            with open(DOCROOT + path, "rb") as f:
                text = f.read()
            chunks = b"".join(b"%x\r\n%s\r\n" % (len(text[i:i + 7]), text[i:i + 7]) for i in range(0, len(text), 7))
            self.wfile.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Check\r\n"
                             b"Connection: close\r\n\r\n" + chunks + b"0\r\nX-Check: done\r\n\r\n")
            self.close_connection = True
            return
        if path.startswith("/bigcl/"):  # announced length over the limit
            body = b"x" * (1024 * 1024 + 1)
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        try:
            with open(DOCROOT + path, "rb") as f:
                body = f.read()
        except OSError:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def get_request(self):
        conn, addr = super().get_request()
        say("accept", self.server_address[1])
        return conn, addr


def https(port, cert, key):
    server = Server(("0.0.0.0", port), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    # The handshake happens in the request's thread, so one stuck client holds up nobody.
    server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    return server


def silent(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", port))
    s.listen(8)
    held = []
    while True:
        conn, _ = s.accept()
        say("accept", port)
        held.append(conn)  # kept open, never answered


servers = [https(8443, CERT, KEY), https(9443, OTHER_CERT, OTHER_KEY), Server(("0.0.0.0", 8080), Handler)]
for srv in servers:
    threading.Thread(target=srv.serve_forever, daemon=True).start()
threading.Thread(target=silent, args=(7443,), daemon=True).start()
say("ready")
while True:
    time.sleep(3600)
