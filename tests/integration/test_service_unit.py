"""The confinement of packaging/qvsyncd.service, applied without systemd: the daemon runs with
the unit's capability bounding set (less CAP_SYS_TIME, as every test daemon), its real-time
priority limit and no new privileges, on a file system that is read-only except for the unit's
writable folders (ReadWritePaths=, RuntimeDirectory=, LogsDirectory=, ConfigurationDirectory=),
and must start, serve its ports, reload, save its state and stop as it does unconfined.
"""
import os
import re
import shlex
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

UNIT = os.path.join(harness.SOURCE_DIR, "packaging", "qvsyncd.service")
CAP_NUMBERS = {"CAP_CHOWN": 0, "CAP_DAC_OVERRIDE": 1, "CAP_DAC_READ_SEARCH": 2, "CAP_FOWNER": 3,
               "CAP_FSETID": 4, "CAP_KILL": 5, "CAP_SETGID": 6, "CAP_SETUID": 7, "CAP_SETPCAP": 8,
               "CAP_NET_BIND_SERVICE": 10, "CAP_NET_BROADCAST": 11, "CAP_NET_ADMIN": 12,
               "CAP_NET_RAW": 13, "CAP_IPC_LOCK": 14, "CAP_SYS_ADMIN": 21, "CAP_SYS_NICE": 23,
               "CAP_SYS_RESOURCE": 24, "CAP_SYS_TIME": 25}


def unit_settings():
    """Service-section settings of the unit: name -> list of values (repeats appended)."""
    out = {}
    section = None
    with open(UNIT) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("["):
                section = line
                continue
            if section == "[Service]" and "=" in line:
                k, v = line.split("=", 1)
                out.setdefault(k, []).append(v)
    return out


def writable_folders(s):
    """Absolute paths the unit lets the daemon write ('-' prefixes dropped)."""
    dirs = []
    for v in s.get("ReadWritePaths", []):
        dirs += [p.lstrip("-") for p in v.split()]
    dirs += ["/run/" + p for v in s.get("RuntimeDirectory", []) for p in v.split()]
    dirs += ["/var/log/" + p for v in s.get("LogsDirectory", []) for p in v.split()]
    dirs += ["/etc/" + p for v in s.get("ConfigurationDirectory", []) for p in v.split()]
    # The daemon names its run folder /var/run/quorvan; /var/run links to /run.
    return [re.sub(r"^/run/", "/var/run/", d) for d in dirs]


class ConfinedDaemon(harness.Daemon):
    def __init__(self, conf, settings, rtprio):
        super().__init__(conf)
        self.settings = settings
        self.rtprio = rtprio
        self.writable = writable_folders(settings)
        for d in self.writable:
            os.makedirs(self.path(d), mode=0o775, exist_ok=True)

    def command(self, args=(), user=None):
        caps = [c for v in self.settings["CapabilityBoundingSet"] for c in v.split()]
        bounding = ",".join(["-all"] + ["+" + c[4:].lower() for c in caps if c != "CAP_SYS_TIME"])
        mounts = ["mount --bind %s %s" % (shlex.quote(self.root), shlex.quote(self.root)),
                  "mount -o remount,bind,ro %s" % shlex.quote(self.root)]
        for d in self.writable:
            p = shlex.quote(self.path(d))
            mounts += ["mount --bind %s %s" % (p, p), "mount -o remount,bind,rw %s" % p]
        launch = (["prlimit", "--rtprio=%s" % self.settings["LimitRTPRIO"][0]] if self.rtprio else []) + [
                  "setpriv", "--bounding-set", bounding, "--inh-caps", "-all"]
        if self.settings.get("NoNewPrivileges") == ["yes"]:
            launch.append("--no-new-privs")
        launch += ["--", self.path("opt/quorvan/bin/qvsyncd")] + list(args)
        script = " && ".join(mounts) + " && exec " + " ".join(shlex.quote(a) for a in launch)
        return self.netns.exec_prefix() + ["unshare", "-m", "--propagation", "private", "sh", "-c", script]


CONF = "log:logLevel = Debug\nnetwork:ntpServerEnabled = true\n"
PROBLEM = re.compile(r"ERROR|WARNING|Could not|Unable to|failed|Read-only file system")


class ServiceUnitConfinement(harness.DaemonTestCase):
    def exercise(self, d, rtprio):
        """Start, serve, reload, stop; the log's error and warning lines without time stamps."""
        d.start()
        for port in (123, 319, 320, 9909):
            d.wait_log(r"Started \S+ IPv4 service on \S+:%d/udp" % port, timeout=20, whole=True)
        if rtprio:
            d.wait_log(r"Set PTP Handler priority to SCHED_FIFO", timeout=10, whole=True)
        status = self.proc_status(d.pid)
        d.mark()
        d.signal(signal.SIGHUP)
        d.wait_log("Reload parameters signal received", timeout=10)
        d.wait_log("Next timecheck due in", timeout=20)
        os.unlink(d.state_path)  # the final save must write it again
        self.assertEqual(d.stop(), 0)
        self.assertIn("serialNumber", d.read(d.state_path).replace(" ", ""))
        self.assertFalse(os.path.exists(d.pid_path))
        log = d.log() + d.read(d.startup_log_path)
        problems = {" ".join(line.split()[5:]) for line in log.splitlines() if PROBLEM.search(line)}
        return status, problems

    @staticmethod
    def proc_status(pid):
        with open("/proc/%d/status" % pid) as f:
            return dict(line.split(":\t", 1) for line in f.read().splitlines() if ":\t" in line)

    def test_daemon_works_inside_the_units_confinement(self):
        s = unit_settings()
        self.assertEqual(s.get("ProtectSystem"), ["strict"])
        self.assertEqual(s.get("NoNewPrivileges"), ["yes"])
        # Raising the real-time limit needs CAP_SYS_RESOURCE, which systemd has and some test
        # containers lack; without it the PTP Handler's SCHED_FIFO cannot be checked here.
        rtprio = harness.run(["prlimit", "--rtprio=%s" % s["LimitRTPRIO"][0], "true"], check=False).returncode == 0
        if not rtprio:
            print("\nno CAP_SYS_RESOURCE here: SCHED_FIFO under LimitRTPRIO not checked", file=sys.stderr)

        # The same run unconfined: what this machine's namespaces make the daemon complain of.
        _, expected = self.exercise(self.daemon(CONF), False)

        d = ConfinedDaemon(CONF, s, rtprio)
        self.addCleanup(self._close_daemon, d)
        status, problems = self.exercise(d, rtprio)
        wanted = sum(1 << CAP_NUMBERS[c] for v in s["CapabilityBoundingSet"] for c in v.split()
                     if c != "CAP_SYS_TIME")
        self.assertEqual(int(status["CapBnd"], 16), wanted)
        self.assertEqual(int(status["CapEff"], 16), wanted)
        self.assertEqual(status["NoNewPrivs"].strip(), "1")
        # The file system really was read-only outside the writable folders.
        self.assertFalse(os.path.exists(d.path("usr/bin/qvsyncd")), "a link was made in a read-only /usr/bin")
        if not rtprio:
            expected |= {p for p in problems if "PTP Handler priority" in p}
        self.maxDiff = None
        self.assertEqual(sorted(problems - expected), [])


if __name__ == "__main__":
    harness.main()
