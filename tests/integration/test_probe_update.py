#!/usr/bin/python3
"""qvprobe -update and -changelog against a local upstream in a private namespace: HTTPS with
a test CA (given to qvprobe as the CA bundle below its root), HTTPS with a certificate of an
unknown CA, plain HTTP on 8080, and a port that accepts and stays silent. Terminal output is
taken through `script` (a pseudo-terminal); redirected output directly. The 10-second silence
runs beside the other cases.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
NEWER = "Version: 5.3.a.20270101\nDistributor: Example Distribution\nDEB: qvsyncd_5.3.a.deb\nFilename: qvsyncd-5.3.a.tgz\n"
CHANGELOG = ("Quorvan for Linux\r\n\r\n5.2.b.20260302 Clock monitor\r\n  * fixed \x1b[2J\x1b]0;pwned\x07screen\n"
             "  * link \x1b]8;;http://evil/\x1b\\here\x1b]8;;\x1b\\\n")


def openssl(*args, cwd):
    harness.run(["openssl"] + list(args), cwd=cwd)


def make_pki(d):
    """ca.pem + server.pem/key (SAN 127.0.0.1, localhost) and other-ca + other.pem/key."""
    for ca in ("ca", "other-ca"):
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", ca + ".key", "-out", ca + ".pem", "-days", "2", "-subj", "/CN=qvtest " + ca, cwd=d)
    with open(os.path.join(d, "san.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    for name, ca in (("server", "ca"), ("other", "other-ca")):
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                name + ".key", "-out", name + ".csr", "-subj", "/CN=localhost", cwd=d)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key", "-CAcreateserial",
                "-out", name + ".pem", "-days", "2", "-extfile", "san.ext", cwd=d)


class ProbeUpdate(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        harness.require_root(cls)
        cls.probe = os.path.join(harness.BUILD_DIR, "qvprobe")
        if not os.path.exists(cls.probe):
            raise AssertionError("qvprobe not built in %s" % harness.BUILD_DIR)
        cls.dir = tempfile.mkdtemp(prefix="qvupdate-")
        cls.ns = None
        cls.server = None
        cls.capture = None
        try:
            cls._set_up()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def _set_up(cls):
        make_pki(cls.dir)
        docs = os.path.join(cls.dir, "docs")
        files = {
            "ok/VERSION.txt": NEWER,
            "loc/VERSION.txt": "Version: 5.3.a.20270101\nDistributor: E\nLocation: https://example.invalid/get\n",
            "same/VERSION.txt": "Version=5.2.b.20260302\nDistributor=Example\nFilename=qvsyncd.tgz\n",
            "missing/VERSION.txt": "Version: 5.3.a.20270101\nDEB: x.deb\n",
            "empty/VERSION.txt": "",
            "cl/CHANGELOG.txt": CHANGELOG,
            "chunked/VERSION.txt": NEWER,
            "chunked/CHANGELOG.txt": CHANGELOG,
        }
        for rel, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(docs, rel)), exist_ok=True)
            with open(os.path.join(docs, rel), "w") as f:
                f.write(text)
        # qvprobe's root: the test CA is the CA bundle there.
        cls.root = os.path.join(cls.dir, "root")
        os.makedirs(os.path.join(cls.root, "etc/ssl/certs"))
        os.makedirs(os.path.join(cls.root, "etc/opt/quorvan"))
        shutil.copy(os.path.join(cls.dir, "ca.pem"), os.path.join(cls.root, "etc/ssl/certs/ca-certificates.crt"))
        # Without a target on the command line, the configured upstream is asked.
        with open(os.path.join(cls.root, "etc/opt/quorvan/qvsyncd.conf"), "w") as f:
            f.write("misc:updateURL = https://localhost:8443/same\n")
        cls.ns = harness.Netns()
        # `ip netns exec` lays /etc/netns/<name>/hosts over /etc/hosts: a name with two addresses.
        cls.etc = "/etc/netns/" + cls.ns.name
        os.makedirs(cls.etc)
        with open(os.path.join(cls.etc, "hosts"), "w") as f:
            f.write("127.0.0.1 localhost\n::1 qvupstream\n127.0.0.1 qvupstream\n")
        cls.server_out = open(os.path.join(cls.dir, "server.out"), "w+")
        d = cls.dir
        cls.server = subprocess.Popen(cls.ns.exec_prefix() + harness.NOCLK + [
            sys.executable, os.path.join(HERE, "update_server.py"), docs, d + "/server.pem", d + "/server.key",
            d + "/other.pem", d + "/other.key"], stdout=cls.server_out, stderr=subprocess.STDOUT)
        harness.wait_for(lambda: "ready" in cls.server_text() or cls.server.poll() is not None, 10,
                         what="the upstream server")
        if cls.server.poll() is not None:
            raise AssertionError("server failed: " + cls.server_text())
        # The silent upstream takes 10 s: it runs while the other cases do.
        cls.silent_started = time.monotonic()
        cls.silent = cls.start_probe(["-update", "https://127.0.0.1:7443/s/"])
        cls.pcap = os.path.join(cls.dir, "http.pcap")
        cls.tshark_err = open(os.path.join(cls.dir, "tshark.err"), "w+")
        cls.capture = subprocess.Popen(cls.ns.exec_prefix() + ["tshark", "-i", "lo", "-f", "tcp port 8080", "-w",
                                                               cls.pcap], stdout=subprocess.DEVNULL,
                                       stderr=cls.tshark_err)
        harness.wait_for(lambda: "Capturing on" in cls.read(cls.tshark_err.name) or cls.capture.poll() is not None,
                         20, what="tshark")

    @classmethod
    def tearDownClass(cls):
        for p in (getattr(cls, "silent", None), cls.capture, cls.server):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()
        if cls.ns is not None:
            cls.ns.close()
            shutil.rmtree(cls.etc, ignore_errors=True)
        for f in ("server_out", "tshark_err"):
            if getattr(cls, f, None):
                getattr(cls, f).close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    @staticmethod
    def read(path):
        with open(path, errors="replace") as f:
            return f.read()

    @classmethod
    def server_text(cls):
        return cls.read(cls.server_out.name)

    @classmethod
    def env(cls):
        e = dict(os.environ)
        e["QUORVAN_ROOT"] = cls.root
        for k in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"):
            e.pop(k, None)
        return e

    @classmethod
    def start_probe(cls, args):
        return subprocess.Popen(cls.ns.exec_prefix() + harness.NOCLK + [cls.probe] + args, env=cls.env(),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def probe_run(self, *args):
        """Redirected output: (exit status, stdout, stderr)."""
        p = self.start_probe(list(args))
        out, err = p.communicate(timeout=60)
        return p.returncode, out.decode(errors="replace"), err.decode(errors="replace")

    def probe_terminal(self, *args):
        """Output on a pseudo-terminal (stdout and stderr together): (exit status, text)."""
        cmd = " ".join(self.ns.exec_prefix() + harness.NOCLK + [self.probe] + list(args))
        p = subprocess.run(["script", "-qec", cmd, "/dev/null"], env=self.env(), stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        return p.returncode, p.stdout.decode(errors="replace").replace("\r\n", "\n")

    def requests_for(self, path):
        return [line for line in self.server_text().splitlines() if line.startswith("request") and path in line]

    # -- cases -------------------------------------------------------------------------------
    def test_newer_version_on_a_terminal(self):
        code, text = self.probe_terminal("-update", "https://127.0.0.1:8443/ok")
        self.assertEqual(code, 0, text)
        self.assertIn("Checking for update\n", text)
        self.assertIn("Using alternate upstream: https://127.0.0.1:8443\n/ok/\n", text)
        self.assertIn("Connecting to 127.0.0.1 (127.0.0.1)\n", text)
        self.assertIn("Connected. Retrieving file VERSION.txt.\n\n", text)
        self.assertIn("Installed version: 5.2.b.20260302\nUpstream version:  5.3.a.20270101\n"
                      "Distributor:       Example Distribution\nUpdate available:  Yes\n"
                      "Download link:     https://127.0.0.1:8443/ok/qvsyncd_5.3.a.deb\n"
                      "Download link:     https://127.0.0.1:8443/ok/qvsyncd-5.3.a.tgz\n", text)

    def test_redirected_output(self):
        cases = [
            # (arguments, exit status, stdout, stderr)
            (["-update", "https://127.0.0.1:8443/ok/"], 0, "https://127.0.0.1:8443/ok/qvsyncd-5.3.a.tgz\n", ""),
            (["-update", "-deb", "https://localhost:8443/ok/"], 0, "https://localhost:8443/ok/qvsyncd_5.3.a.deb\n", ""),
            (["-update", "https://127.0.0.1:8443/chunked/"], 0, "https://127.0.0.1:8443/chunked/qvsyncd-5.3.a.tgz\n", ""),
            (["-update", "https://127.0.0.1:8443/same/"], 0, "", "You already have the latest version.\n"),
            (["-update"], 0, "", "You already have the latest version.\n"),
            (["-update", "https://127.0.0.1:8443/loc/"], 0, "",
             "A newer version (5.3.a.20270101) is available, but cannot be automatically\n"
             "downloaded or installed. Please visit:\nhttps://example.invalid/get\n"),
            (["-update", "https://127.0.0.1:8443/missing/"], 42, "",
             "File VERSION.txt does not contain all required fields.\n  Distributor name not present\n"
             "  Filename and location not present\n\nError 42: No message of desired type\n"),
            (["-update", "-deb", "https://127.0.0.1:8443/empty/"], 42, "",
             "Malformed HTTP response: No body after headers.\n\nError 42: No message of desired type\n"),
            (["-update", "ftp://127.0.0.1/"], 22, "",
             "Was expecting http://server[:port]/path/\n\nError 22: Invalid argument\n"),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                code, o, e = self.probe_run(*args)
                self.assertEqual((code, o, e), (status, out, err))
        # The configured upstream was the one asked when no target was given.
        self.assertTrue([r for r in self.requests_for("/same/VERSION.txt") if "'localhost:8443'" in r])

    def test_same_version_on_a_terminal(self):
        code, text = self.probe_terminal("-update", "https://127.0.0.1:8443/same/")
        self.assertEqual(code, 0, text)
        self.assertIn("Update available:  No\nYou already have the latest version.\n", text)

    def test_replies_that_are_not_a_file(self):
        cases = [
            ("/gone/", 42, ["Unexpected response code 404 from 127.0.0.1: \n  File VERSION.txt not found.\n\n",
                            "  HTTP/1.0 404 Not Found\n", "  Server: ", "  Content-Type: text/html"]),
            ("/moved/", 42, ["Unexpected response code 301 from 127.0.0.1: \n"
                             "  File VERSION.txt has moved. See Location: below.\n\n",
                             "  Location: https://new.example/qv/VERSION.txt\n"]),
            ("/broken/", 42, ["Unexpected response code 500 from 127.0.0.1: \n  File VERSION.txt server error\n\n"]),
            ("/big/", 105, ["File VERSION.txt is too large\n", "Error 105: No buffer space available"]),
            ("/bigcl/", 105, ["File VERSION.txt is too large\n"]),
        ]
        for path, status, pieces in cases:
            with self.subTest(path=path):
                code, out, err = self.probe_run("-update", "https://127.0.0.1:8443" + path)
                self.assertEqual(code, status, err)
                self.assertEqual(out, "")
                for piece in pieces:
                    self.assertIn(piece, err)
        # The redirect was reported, not followed.
        self.assertEqual(len(self.requests_for("/moved/")), 1)
        self.assertNotIn("new.example", "".join(self.requests_for("")).replace("/moved/", ""))

    def test_certificate_checks(self):
        cases = [
            # An unknown CA, and a name the certificate does not carry.
            ("https://127.0.0.1:9443/unknown/", 9443),
            ("https://127.0.0.2:8443/wrongname/", 8443),
        ]
        for url, port in cases:
            with self.subTest(url=url):
                before = self.server_text().count("accept %d" % port)
                code, out, err = self.probe_run("-update", url)
                self.assertEqual(code, 20007 & 0xFF, err)
                self.assertIn("Secure connection to %s failed: " % url.split("/")[2].split(":")[0], err)
                self.assertIn("Error 20007: Authentication failed", err)
                self.assertEqual(out, "")
                # One connection, no request over it, and never a plain retry anywhere.
                self.assertEqual(self.server_text().count("accept %d" % port) - before, 1)
                path = url.split(":")[-1].split("/", 1)[1]
                self.assertEqual(self.requests_for(path), [])
        code, out, err = self.probe_run("-update", "https://127.0.0.1:8443/ok/")
        self.assertEqual(code, 0, err)  # the same server with the trusted certificate works

    def test_plain_http_on_8080(self):
        code, text = self.probe_terminal("-update", "http://127.0.0.1:8080/ok/")
        self.assertEqual(code, 0, text)
        self.assertIn("Download link:     http://127.0.0.1:8080/ok/qvsyncd-5.3.a.tgz\n", text)
        reqs = self.requests_for("/ok/VERSION.txt")
        self.assertIn("request 8080 'GET /ok/VERSION.txt HTTP/1.1' 'qvprobe/5.2.b.20260302'", "\n".join(reqs))
        # tshark's HTTP dissection of the same request.
        time.sleep(0.5)
        self.capture.terminate()
        self.capture.wait(timeout=10)
        fields = harness.run(["tshark", "-r", self.pcap, "-Y", "http.request", "-T", "fields", "-E", "separator=|",
                              "-e", "http.request.method", "-e", "http.request.uri", "-e", "http.request.version",
                              "-e", "http.user_agent", "-e", "http.connection"], check=False).stdout
        self.assertIn("GET|/ok/VERSION.txt|HTTP/1.1|qvprobe/5.2.b.20260302|close", fields.splitlines())

    def test_each_address_in_turn(self):
        # The server listens on IPv4 only: ::1 refuses, 127.0.0.1 answers.
        code, text = self.probe_terminal("-update", "http://qvupstream:8080/ok/")
        self.assertEqual(code, 0, text)
        self.assertIn("Connecting to qvupstream (::1)\nConnection attempt failed: Connection refused\n", text)
        self.assertIn("Connecting to qvupstream (127.0.0.1)\nConnected. Retrieving file VERSION.txt.\n", text)
        self.assertIn("Download link:     http://qvupstream:8080/ok/qvsyncd-5.3.a.tgz\n", text)
        code, text = self.probe_terminal("-update", "-4", "http://qvupstream:8080/ok/")
        self.assertEqual(code, 0, text)
        self.assertNotIn("(::1)", text)
        code, out, err = self.probe_run("-update", "-6", "http://qvupstream:8080/ok/")
        self.assertEqual((code, out), (64, ""))
        self.assertIn("Could not connect to qvupstream on port 8080.\n", err)

    def test_silent_server_times_out(self):
        out, err = self.silent.communicate(timeout=40)
        elapsed = time.monotonic() - self.silent_started
        self.assertEqual(self.silent.returncode, 110, err)
        self.assertIn("Failure getting response from 127.0.0.1.", err.decode())
        self.assertIn("Error 110: Connection timed out", err.decode())
        self.assertGreater(elapsed, 9.5)
        self.assertLess(elapsed, 25)

    def test_no_server(self):
        code, out, err = self.probe_run("-update", "http://127.0.0.1:8081/")
        self.assertEqual(code, 64, err)
        self.assertIn("Could not connect to 127.0.0.1 on port 8081.\n", err)
        code, out, err = self.probe_run("-update", "http://no-such-host.invalid/")
        self.assertNotEqual(code, 0)
        self.assertIn("Could not resolve no-such-host.invalid. Make sure this machine has Internet available.\n", err)

    def test_changelog(self):
        code, text = self.probe_terminal("-changelog", "https://localhost:8443/cl/")
        self.assertEqual(code, 0, text)
        self.assertIn("Checking upstream changelog\n", text)
        self.assertRegex(text, r"Downloaded %d bytes from localhost on \w{3} \w{3} \d\d \d{4} \d\d:\d\d:\d\d\n\n"
                         % len(CHANGELOG.encode()))
        body = text[text.index("bytes from localhost"):]
        self.assertIn("\x1b[1mQuorvan for Linux\x1b[0m\n\n\x1b[1m5.2.b.20260302\x1b[0m Clock monitor\n"
                      "  * fixed screen\n  * link here\n---End of File---\n", body)
        for bad in ("\x1b[2J", "\x1b]", "\x07", "pwned", "evil"):
            self.assertNotIn(bad, body)
        # Redirected: the text exactly as served, also when it came in chunks with a trailer.
        for path in ("/cl/", "/chunked/"):
            code, out, err = self.probe_run("-changelog", "https://localhost:8443" + path)
            self.assertEqual(code, 0, err)
            self.assertEqual(out, CHANGELOG + "\n\n---End of File---\n")


if __name__ == "__main__":
    harness.main()
