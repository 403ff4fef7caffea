"""Runs the real qvsyncd (and third-party peers) for integration tests.

Every daemon gets a temporary QUORVAN_ROOT and runs in a private network namespace without
CAP_SYS_TIME, so tests use the real ports and can never move the machine's clock. Everything
started here is stopped and removed again, also when a test fails.
"""
import ctypes
import ctypes.util
import itertools
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

SOURCE_DIR = os.environ.get("QV_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BUILD_DIR = os.environ.get("QV_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
PEERS_ROOT = os.path.join(SOURCE_DIR, "build", "peers", "root")
NOCLK = ["setpriv", "--bounding-set", "-sys_time", "--inh-caps", "-sys_time", "--"]

_counter = itertools.count()


def run(cmd, check=True, **kw):
    return subprocess.run(cmd, check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def stop_process(proc, timeout=5):
    """SIGTERM, then SIGKILL if the process is still there after `timeout` seconds."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def wait_for(predicate, timeout, interval=0.1, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %.1fs waiting for %s" % (timeout, what))
        time.sleep(interval)


def require_root(testcase):
    if os.geteuid() != 0:
        raise unittest.SkipTest("integration tests need root (network namespaces)")


class Netns:
    """A private network namespace with lo up; `exec_prefix` runs a command inside it."""

    def __init__(self, name=None):
        self.name = name or "qvt%d-%d" % (os.getpid(), next(_counter))
        run(["ip", "netns", "add", self.name])
        run(["ip", "-n", self.name, "link", "set", "lo", "up"])

    def exec_prefix(self):
        return ["ip", "netns", "exec", self.name]

    def run(self, cmd, **kw):
        return run(self.exec_prefix() + cmd, **kw)

    def close(self):
        run(["ip", "netns", "del", self.name], check=False)


class VethPair:
    """Two namespaces joined by a veth pair: a=10.231.<n>.1, b=10.231.<n>.2."""

    def __init__(self):
        n = next(_counter) % 200 + 20
        self.a, self.b = Netns(), Netns()
        # The pair is created in the root namespace: names carry the pid so that test programs
        # running side by side never collide.
        ia, ib = "qa%d_%d" % (os.getpid() % 100000, n), "qb%d_%d" % (os.getpid() % 100000, n)
        run(["ip", "link", "add", ia, "type", "veth", "peer", "name", ib])
        run(["ip", "link", "set", ia, "netns", self.a.name])
        run(["ip", "link", "set", ib, "netns", self.b.name])
        self.addr_a, self.addr_b = "10.231.%d.1" % n, "10.231.%d.2" % n
        self.if_a, self.if_b = ia, ib
        run(["ip", "-n", self.a.name, "addr", "add", self.addr_a + "/24", "dev", ia])
        run(["ip", "-n", self.b.name, "addr", "add", self.addr_b + "/24", "dev", ib])
        run(["ip", "-n", self.a.name, "link", "set", ia, "up"])
        run(["ip", "-n", self.b.name, "link", "set", ib, "up"])

    def close(self):
        self.a.close()
        self.b.close()


class Daemon:
    """One qvsyncd in its own temporary root and (unless given one) its own namespace."""

    def __init__(self, conf="", netns=None, clock="sim:offset=0,freq=0", root=None, env=None):
        self.root = root or tempfile.mkdtemp(prefix="qvroot-")
        self.own_ns = netns is None
        self.netns = netns or Netns()
        self.clock = clock
        self.extra_env = env or {}
        self.proc = None
        self._log_offset = 0
        for d in ("etc/opt/quorvan", "var/opt/quorvan", "opt/quorvan/bin", "opt/quorvan/etc", "var/log/quorvan",
                  "usr/bin"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        for prog in ("qvsyncd", "qvprobe"):
            src = os.path.join(BUILD_DIR, prog)
            if os.path.exists(src):
                shutil.copy2(src, self.path("opt/quorvan/bin/" + prog))
        sample = os.path.join(SOURCE_DIR, "packaging", "qvsyncd.conf.sample")
        if os.path.exists(sample):
            shutil.copy2(sample, self.path("opt/quorvan/etc/qvsyncd.conf.sample"))
        self.write_conf(conf)

    # -- files ---------------------------------------------------------------------------
    def path(self, rel):
        return os.path.join(self.root, rel.lstrip("/"))

    def write_conf(self, text):
        with open(self.path("etc/opt/quorvan/qvsyncd.conf"), "w") as f:
            f.write(text)

    @property
    def log_path(self):
        return self.path("var/log/quorvan/qvsyncd.log")

    @property
    def startup_log_path(self):
        return self.path("var/log/quorvan/qvsyncd.startup.log")

    @property
    def state_path(self):
        return self.path("var/opt/quorvan/qvsyncd.dat")

    @property
    def pid_path(self):
        return self.path("var/run/quorvan/qvsyncd.pid")

    def read(self, rel_or_abs):
        p = rel_or_abs if rel_or_abs.startswith(self.root) else self.path(rel_or_abs)
        try:
            with open(p, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def log(self):
        return self.read(self.log_path)

    def state(self):
        """The state file as a dict of name -> first word of the value."""
        out = {}
        for line in self.read(self.state_path).splitlines():
            if "=" in line:
                k, v = line.split("=", 1)
                out[k.strip()] = v.strip().split(" ")[0]
        return out

    # -- process -------------------------------------------------------------------------
    def env(self):
        e = dict(os.environ)
        e["QUORVAN_ROOT"] = self.root
        if self.clock:
            e["QUORVAN_CLOCK"] = self.clock
        e.update(self.extra_env)
        return e

    def command(self, args=(), user=None):
        prog = self.path("opt/quorvan/bin/qvsyncd")
        priv = NOCLK if user is None else ["setpriv", "--reuid", str(user), "--regid", str(user), "--clear-groups",
                                           "--bounding-set", "-sys_time", "--inh-caps", "-sys_time", "--"]
        return self.netns.exec_prefix() + priv + [prog] + list(args)

    def start(self, wait_started=True):
        self._log_offset = len(self.log())
        self._close_pipes()
        self._stderr = open(self.path("qvsyncd.stderr"), "w")
        self.proc = subprocess.Popen(self.command(), env=self.env(), stdout=subprocess.DEVNULL,
                                     stderr=self._stderr)
        if wait_started:
            self.wait_log(r"Next timecheck due in|Timecheck|Listening on:", timeout=20, whole=True)
        return self

    def run_option(self, *args, user=None, timeout=30):
        return subprocess.run(self.command(args, user=user), env=self.env(), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=timeout)

    @property
    def pid(self):
        return self.proc.pid

    def signal(self, sig):
        os.kill(self.proc.pid, sig)

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def wait_log(self, pattern, timeout=10, whole=False, count=1):
        """Waits until `pattern` (a regex) appears `count` times in the log written since the last
        start (or in the whole log, or the start-up log, when whole is set)."""
        rx = re.compile(pattern)

        def found():
            text = self.log() if whole else self.log()[self._log_offset:]
            if whole:
                text += self.read(self.startup_log_path)
            hits = rx.findall(text)
            if len(hits) >= count:
                return hits
            if self.proc is not None and self.proc.poll() is not None:
                raise AssertionError("qvsyncd exited with %s while waiting for %r; stderr: %s\nlog:\n%s" % (
                    self.proc.returncode, pattern, self.read("qvsyncd.stderr"), self.log()[-3000:]))
            return None

        try:
            return wait_for(found, timeout, what="log line %r" % pattern)
        except AssertionError as e:
            if self.proc is not None and self.proc.poll() is not None:
                raise  # the exit report already carries the log
            tail = (self.log() if whole else self.log()[self._log_offset:])[-3000:]
            raise AssertionError("%s; log since the mark:\n%s" % (e, tail)) from None

    def reload(self, tries=5):
        """SIGHUP until the reload shows: the signal thread skips a SIGHUP while the main loop
        is busy."""
        for _ in range(tries):
            self.mark()
            self.signal(signal.SIGHUP)
            try:
                return self.wait_log("Reload parameters signal received", timeout=4)
            except AssertionError:
                continue
        raise AssertionError("no reload after %d SIGHUPs" % tries)

    def mark(self):
        """Later wait_log calls only look at lines written after this point."""
        self._log_offset = len(self.log())

    def stop(self, timeout=20):
        if not self.alive():
            return self.proc.returncode if self.proc else None
        self.signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("qvsyncd did not stop within %ds" % timeout)

    def _close_pipes(self):
        if getattr(self, "_stderr", None):
            self._stderr.close()
            self._stderr = None

    def close(self, keep_root=False):
        try:
            if self.alive():
                self.proc.kill()
                self.proc.wait()
        finally:
            self._close_pipes()
            if self.own_ns:
                self.netns.close()
            if not keep_root:
                shutil.rmtree(self.root, ignore_errors=True)


class Chronyd:
    """chronyd from the unpacked peers tree, as an NTP server (or client) in a namespace. It
    runs with -x (no clock driver) and without CAP_SYS_TIME."""

    def __init__(self, netns, bind="127.0.0.1", extra="", keys=None, port=123):
        self.netns = netns
        self.dir = tempfile.mkdtemp(prefix="qvchrony-")
        os.chmod(self.dir, 0o700)
        conf = ["local stratum 8", "allow all", "bindaddress %s" % bind, "port %d" % port,
                "pidfile %s/chronyd.pid" % self.dir, "bindcmdaddress %s/chronyd.sock" % self.dir, "cmdport 0"]
        if keys:
            with open(os.path.join(self.dir, "keys"), "w") as f:
                f.write(keys)
            os.chmod(os.path.join(self.dir, "keys"), 0o600)
            conf.append("keyfile %s/keys" % self.dir)
        conf.append(extra)
        with open(os.path.join(self.dir, "chrony.conf"), "w") as f:
            f.write("\n".join(conf) + "\n")
        binary = os.path.join(PEERS_ROOT, "usr/sbin/chronyd")
        self.log = open(os.path.join(self.dir, "log"), "w")
        self.proc = subprocess.Popen(netns.exec_prefix() + NOCLK + [binary, "-x", "-d", "-u", "root", "-f",
                                     os.path.join(self.dir, "chrony.conf")], stdout=self.log, stderr=self.log)
        time.sleep(0.5)

    def close(self):
        stop_process(self.proc)
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Capture:
    """tshark in a namespace on one interface, written to a pcap in its own folder; `lua` names a
    dissector script that reading the capture loads (tshark has none for QV2)."""

    def __init__(self, ns, ifname, bpf, lua=None):
        if shutil.which("tshark") is None:
            raise unittest.SkipTest("tshark is not installed")
        self.lua = lua
        self.dir = tempfile.mkdtemp(prefix="qvcap-")
        self.pcap = os.path.join(self.dir, "cap.pcap")
        self.err_path = os.path.join(self.dir, "stderr")
        self.err = open(self.err_path, "w")
        self.proc = subprocess.Popen(ns.exec_prefix() + ["tshark", "-i", ifname, "-f", bpf, "-w", self.pcap],
                                     stdout=subprocess.DEVNULL, stderr=self.err)
        wait_for(lambda: "Capturing on" in self.messages() or self.proc.poll() is not None, 20,
                 what="tshark to start")
        if self.proc.poll() is not None:
            raise AssertionError("tshark could not capture: " + self.messages())
        # The message can come before the capture socket is bound to the interface: wait for the
        # file's header and a little longer, or the first packets of a test may be missed.
        wait_for(lambda: os.path.exists(self.pcap) and os.path.getsize(self.pcap) >= 24, 10,
                 what="tshark's capture file")
        time.sleep(0.5)

    def messages(self):
        with open(self.err_path) as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            time.sleep(0.5)  # let the last packets reach the file
            self.proc.terminate()
            self.proc.wait(timeout=10)

    def read(self, *args):
        lua = ["-X", "lua_script:" + self.lua] if self.lua else []
        return run(["tshark", "-r", self.pcap] + lua + list(args), check=False).stdout

    def problems(self, display_filter=None):
        """Packets that are malformed or carry an expert entry of warning severity or worse."""
        f = "_ws.malformed || _ws.expert.severity >= warning"
        if display_filter:
            f = "(%s) && (%s)" % (display_filter, f)
        return self.read("-Y", f).strip()

    def fields(self, display_filter, *names):
        """One tuple of the named fields per packet that matches the filter."""
        args = ["-Y", display_filter, "-T", "fields", "-E", "separator=|"]
        for n in names:
            args += ["-e", n]
        return [tuple(line.split("|")) for line in self.read(*args).splitlines() if line.strip()]

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.err.close()
        shutil.rmtree(self.dir, ignore_errors=True)


# -- the machine's clock: read-only check -------------------------------------------------------
class _Timeval(ctypes.Structure):
    _fields_ = [("tv_sec", ctypes.c_long), ("tv_usec", ctypes.c_long)]


class _Timex(ctypes.Structure):
    _fields_ = [("modes", ctypes.c_uint), ("offset", ctypes.c_long), ("freq", ctypes.c_long),
                ("maxerror", ctypes.c_long), ("esterror", ctypes.c_long), ("status", ctypes.c_int),
                ("constant", ctypes.c_long), ("precision", ctypes.c_long), ("tolerance", ctypes.c_long),
                ("time", _Timeval), ("tick", ctypes.c_long), ("ppsfreq", ctypes.c_long), ("jitter", ctypes.c_long),
                ("shift", ctypes.c_int), ("stabil", ctypes.c_long), ("jitcnt", ctypes.c_long),
                ("calcnt", ctypes.c_long), ("errcnt", ctypes.c_long), ("stbcnt", ctypes.c_long), ("tai", ctypes.c_int),
                ("_pad", ctypes.c_int * 11)]


def machine_clock_state():
    """The machine clock's offset, freq, tick and tai (adjtimex with modes 0: reads only)."""
    libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
    t = _Timex()
    t.modes = 0
    if libc.adjtimex(ctypes.byref(t)) < 0:
        raise OSError(ctypes.get_errno(), "adjtimex")
    return {"offset": t.offset, "freq": t.freq, "tick": t.tick, "tai": t.tai}


class DaemonTestCase(unittest.TestCase):
    """Base class: self.cleanup(obj) closes obj (Daemon, Netns, ...) after the test."""

    def setUp(self):
        require_root(self)
        if not os.path.exists(os.path.join(BUILD_DIR, "qvsyncd")):
            self.fail("qvsyncd not built in %s" % BUILD_DIR)

    def cleanup(self, obj):
        self.addCleanup(obj.close)
        return obj

    def check_machine_clock_unchanged(self):
        """Reads the machine clock's state now and compares it again after the test, once every
        later cleanup (daemons, peers) has run: nothing a test starts may change it."""
        before = machine_clock_state()
        what = "the machine's clock state (adjtimex offset, freq, tick, tai) changed"
        self.addCleanup(lambda: self.assertEqual(machine_clock_state(), before, what))

    def daemon(self, conf="", **kw):
        d = Daemon(conf, **kw)
        self.addCleanup(self._close_daemon, d)
        return d

    def _close_daemon(self, d):
        failed = False
        outcome = getattr(self, "_outcome", None)
        if outcome is not None:
            if hasattr(outcome, "errors"):
                failed = any(err for _, err in outcome.errors if err)
            elif getattr(outcome, "result", None) is not None:  # Python 3.11 reports failures at once
                r = outcome.result
                failed = any(t is self for t, _ in r.errors + r.failures)
        if failed and d.log():
            print("\n--- qvsyncd log (%s) ---\n%s" % (d.root, d.log()[-4000:]))
        d.close()


def main():
    unittest.main(verbosity=2)
