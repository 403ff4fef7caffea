"""linuxptp peers for the PTP tests and the accuracy benchmark.

Every ptp4l runs in a namespace of its own link, under the no-CAP_SYS_TIME prefix and with
free_running 1, so it never touches a clock: a grandmaster's time is the machine's clock, and a
`ptp4l -s` reference slave only measures. Config files, logs and sockets live in the link's
folder, which is removed again with the link.
"""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

import harness

PTP4L = shutil.which("ptp4l") or "/usr/sbin/ptp4l"
PMC = shutil.which("pmc") or "/usr/sbin/pmc"


def have_linuxptp():
    return os.path.exists(PTP4L) and os.path.exists(PMC)


# -- networks ---------------------------------------------------------------------------------
class PtpLink:
    """The grandmaster's namespace (`m`) and the slave's (`s`) joined by one bare veth pair:
    master 10.231.<n>.1, slave 10.231.<n>.2. `folder` holds every peer's files."""

    def __init__(self):
        self.pair = harness.VethPair()
        self.m, self.s = self.pair.a, self.pair.b
        self.if_m, self.if_s = self.pair.if_a, self.pair.if_b
        self.addr_m, self.addr_s = self.pair.addr_a, self.pair.addr_b
        self.folder = tempfile.mkdtemp(prefix="qvptp-")

    def masters(self):
        return [(self.m, self.if_m, self.addr_m)]

    def link_local(self, ns, ifname, timeout=10):
        return wait_link_local(ns, ifname, timeout)

    def close(self):
        self.pair.close()
        shutil.rmtree(self.folder, ignore_errors=True)


class PtpBridge:
    """A bridge (multicast snooping off) in a namespace of its own, with `count` grandmaster
    namespaces (10.231.<n>.1, .3, .4 ...) and the slave's namespace (10.231.<n>.2) on it."""

    def __init__(self, count=2):
        self.folder = tempfile.mkdtemp(prefix="qvptp-")
        self.br = harness.Netns()
        n = next(harness._counter) % 200 + 20
        tag = "%d_%d" % (os.getpid() % 100000, n)
        self.br.run(["ip", "link", "add", "br0", "type", "bridge", "mcast_snooping", "0"])
        self.br.run(["ip", "link", "set", "br0", "up"])
        self.nets = []
        hosts = [2] + [1] + list(range(3, 2 + count))
        for i, host in enumerate(hosts):
            ns = harness.Netns()
            inner, outer = "qp%s%d" % (tag, i), "qr%s%d" % (tag, i)
            harness.run(["ip", "link", "add", inner, "type", "veth", "peer", "name", outer])
            harness.run(["ip", "link", "set", inner, "netns", ns.name])
            harness.run(["ip", "link", "set", outer, "netns", self.br.name])
            self.br.run(["ip", "link", "set", outer, "master", "br0"])
            self.br.run(["ip", "link", "set", outer, "up"])
            addr = "10.231.%d.%d" % (n, host)
            ns.run(["ip", "addr", "add", addr + "/24", "dev", inner])
            ns.run(["ip", "link", "set", inner, "up"])
            self.nets.append((ns, inner, addr))
        self.s, self.if_s, self.addr_s = self.nets[0]
        self.m, self.if_m, self.addr_m = self.nets[1]

    def masters(self):
        return self.nets[1:]

    def close(self):
        for ns, _, _ in self.nets:
            ns.close()
        self.br.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def wait_link_local(ns, ifname, timeout=10):
    """The interface's IPv6 link-local address once duplicate address detection is over."""
    def ready():
        out = ns.run(["ip", "-6", "-o", "addr", "show", "dev", ifname, "scope", "link"], check=False).stdout
        if "tentative" in out:
            return None
        m = re.search(r"inet6 (fe80::[0-9a-f:]+)/", out)
        return m.group(1) if m else None
    return harness.wait_for(ready, timeout, interval=0.2, what="a link-local address on " + ifname)


# -- ptp4l --------------------------------------------------------------------------------------
GM_BASE = {
    "priority1": 10,
    "domainNumber": 0,
    "network_transport": "UDPv4",
    "delay_mechanism": "E2E",
    "time_stamping": "software",
    "free_running": 1,
    "kernel_leap": 0,
    "logSyncInterval": -2,
    "logMinDelayReqInterval": -2,
}

SLAVE_BASE = {
    "slaveOnly": 1,
    "domainNumber": 0,
    "network_transport": "UDPv4",
    "delay_mechanism": "E2E",
    "time_stamping": "software",
    "free_running": 1,
    "kernel_leap": 0,
    "summary_interval": -10,
    "freq_est_interval": 0,
}


def gm_config(mechanism="E2E", **over):
    cfg = dict(GM_BASE, delay_mechanism=mechanism)
    if mechanism == "P2P":
        del cfg["logMinDelayReqInterval"]
        cfg["logMinPdelayReqInterval"] = -2
    cfg.update(over)
    return cfg


def slave_config(mechanism="E2E", **over):
    cfg = dict(SLAVE_BASE, delay_mechanism=mechanism)
    cfg.update(over)
    return cfg


class Ptp4l:
    """One ptp4l in `ns` on `ifname`; its config is `cfg` (a dict for [global]) plus the UDS
    socket `<folder>/<name>.sock`; its output goes to `<folder>/<name>.log`."""

    def __init__(self, ns, ifname, folder, cfg, name="gm", args=(), extra=""):
        self.ns, self.ifname, self.folder, self.name = ns, ifname, folder, name
        self.sock = os.path.join(folder, name + ".sock")
        self.cfg_path = os.path.join(folder, name + ".cfg")
        self.log_path = os.path.join(folder, name + ".log")
        cfg = dict(cfg, uds_address=self.sock)
        self.domain = int(cfg.get("domainNumber", 0))
        with open(self.cfg_path, "w") as f:
            f.write("[global]\n")
            for k, v in cfg.items():
                f.write("%-24s %s\n" % (k, v))
            f.write(extra)  # further sections (a unicast master table, per-port settings)
        self._out = open(self.log_path, "w")
        # ip netns exec and setpriv both exec, so the pid is ptp4l's own (kill -STOP reaches it).
        self.proc = subprocess.Popen(ns.exec_prefix() + harness.NOCLK + [PTP4L, "-f", self.cfg_path, "-i", ifname,
                                                                          "-m"] + list(args),
                                     stdout=self._out, stderr=subprocess.STDOUT)
        self.started = time.monotonic()

    @property
    def pid(self):
        return self.proc.pid

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def wait_log(self, pattern, timeout=20):
        rx = re.compile(pattern)

        def found():
            if self.proc.poll() is not None:
                raise AssertionError("ptp4l %s exited (%s):\n%s" % (self.name, self.proc.returncode, self.log()[-2000:]))
            return rx.search(self.log())
        return harness.wait_for(found, timeout, interval=0.1, what="ptp4l %s log %r" % (self.name, pattern))

    def wait_master(self, timeout=30):
        """Waits until the port announces as master; returns when that happened on
        CLOCK_MONOTONIC (ptp4l stamps its lines with it, as Python's time.monotonic reads it)."""
        m = self.wait_log(r"ptp4l\[(\d+\.\d+)\]: [^\n]*(assuming the grand master role|to MASTER on)", timeout)
        return float(m.group(1))

    def stop_process(self):
        os.kill(self.proc.pid, signal.SIGSTOP)

    def continue_process(self):
        os.kill(self.proc.pid, signal.SIGCONT)

    def pmc(self, *commands, timeout=10):
        return pmc(self.sock, *commands, domain=self.domain, timeout=timeout)

    def set_priority1(self, value):
        return self.pmc("SET PRIORITY1 %d" % value)

    def set_grandmaster_settings(self, **fields):
        """SET GRANDMASTER_SETTINGS_NP with every field (defaults: what a free-running ptp4l announces)."""
        values = dict(clockClass=248, clockAccuracy="0xfe", offsetScaledLogVariance="0xffff", currentUtcOffset=37,
                      leap61=0, leap59=0, currentUtcOffsetValid=0, ptpTimescale=0, timeTraceable=0,
                      frequencyTraceable=0, timeSource="0xa0")
        values.update(fields)
        text = " ".join("%s %s" % kv for kv in values.items())
        return self.pmc("SET GRANDMASTER_SETTINGS_NP " + text)

    def close(self):
        if self.proc.poll() is None:
            try:
                os.kill(self.proc.pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._out.close()


def pmc(sock, *commands, domain=0, timeout=10):
    """Runs pmc over the UNIX socket of a ptp4l (sockets work across namespaces)."""
    cmd = [PMC, "-u", "-b", "0", "-d", str(domain), "-s", sock] + list(commands)
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=timeout).stdout


def pmc_field(text, name):
    m = re.search(r"^\s*%s\s+(\S+)" % re.escape(name), text, re.M)
    return m.group(1) if m else None


OFFSET_LINE = re.compile(r"ptp4l\[(\d+\.\d+)\]: master offset\s+(-?\d+) s(\d) freq\s+([+-]?\d+) path delay\s+(-?\d+)")


class ReferenceSlave(Ptp4l):
    """`ptp4l -s` with free_running 1 in the slave's namespace: its clock is the master's
    clock, so every offset it prints is measurement error. samples() parses the printed
    offsets and path delays (ns)."""

    def __init__(self, link, mechanism="E2E", name="ref", extra="", **over):
        super().__init__(link.s, link.if_s, link.folder, slave_config(mechanism, **over), name=name, args=("-s",),
                         extra=extra)

    def settle(self, timeout=40):
        """free_running keeps the port UNCALIBRATED until told the local sync is certain."""
        def slave():
            self.pmc("SET SYNCHRONIZATION_UNCERTAIN_NP 0")
            return "SLAVE" in (pmc_field(self.pmc("GET PORT_DATA_SET"), "portState") or "")
        harness.wait_for(slave, timeout, interval=1, what="the reference slave's port to be SLAVE")

    def samples(self, since=0.0):
        """[(ptp4l time, offset ns, servo state, freq, path delay ns)] of lines after `since`."""
        out = []
        for m in OFFSET_LINE.finditer(self.log()):
            t = float(m.group(1))
            if t >= since:
                out.append((t, int(m.group(2)), int(m.group(3)), int(m.group(4)), int(m.group(5))))
        return out

    def wait_samples(self, count, timeout=60):
        return harness.wait_for(lambda: len(self.samples()) >= count and self.samples(), timeout, interval=0.5,
                                what="%d reference offsets" % count)


def median(values):
    v = sorted(values)
    if not v:
        return None
    k = len(v) // 2
    return v[k] if len(v) % 2 else (v[k - 1] + v[k]) / 2


# -- tshark -----------------------------------------------------------------------------------
class Capture(harness.Capture):
    """tshark in a namespace on one interface, PTP event and general ports by default."""

    def __init__(self, ns, ifname, bpf="udp port 319 or udp port 320"):
        super().__init__(ns, ifname, bpf)


# -- what the daemon logs at Spew once per Sync: the servo's input before any filtering --------
RAW = re.compile(r"PTP raw offset ([+-]?\d+) ns, mean path delay (-?\d+) ns")


# -- the simulated clock's status file -----------------------------------------------------------
def read_sim_status(path):
    values = {}
    try:
        with open(path) as f:
            for line in f:
                if "=" in line:
                    k, v = line.strip().split("=", 1)
                    try:
                        values[k] = float(v)
                    except ValueError:
                        values[k] = v
    except OSError:
        return None
    return values if "offset" in values else None
