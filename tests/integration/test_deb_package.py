"""The Debian package: built by scripts/build_deb.sh, installed with dpkg on this machine,
upgraded, removed and purged, and the machine left as it was.

No service starts: postinst never starts the daemon on a first install, an upgrade only
restarts a running one, and a policy-rc.d that refuses every start is in place throughout.
Files of an earlier `make install` are moved aside for the test and put back afterwards.
"""
import gzip
import hashlib
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

PACKAGE = "qvsyncd"
UPGRADE_SUFFIX = "+t1"
POLICY_RC = "/usr/sbin/policy-rc.d"
CONF = "/etc/opt/quorvan/qvsyncd.conf"
KEYS = "/etc/opt/quorvan/qvsyncd.keys"
STATE = "/var/opt/quorvan/qvsyncd.dat"
ENABLED_LINK = "/etc/systemd/system/multi-user.target.wants/qvsyncd.service"
# Everything the package, its scripts or the daemon may create, and what dpkg and
# deb-systemd-helper record about it.
PRODUCT_PATHS = ["/opt/quorvan", "/etc/opt/quorvan", "/var/opt/quorvan", "/var/log/quorvan",
                 "/run/quorvan", "/tmp/quorvan", "/usr/bin/qvsyncd", "/usr/bin/qvprobe",
                 "/usr/bin/qvsyncd-update", "/lib/systemd/system/qvsyncd.service",
                 "/usr/lib/tmpfiles.d/qvsyncd.conf", "/usr/share/man/man8/qvsyncd.8.gz",
                 "/usr/share/man/man8/qvprobe.8.gz", "/usr/share/doc/qvsyncd",
                 "/usr/share/lintian/overrides/qvsyncd"]
WATCHED_TREES = ["/etc/systemd/system", "/var/lib/systemd/deb-systemd-helper-enabled",
                 "/var/lib/systemd/deb-systemd-helper-masked"]
# In the package but not installed by `make install`: Debian's own files and the marker that
# tells the daemon a .deb installed it.
DEBIAN_ONLY = {"usr/share/doc/qvsyncd", "usr/share/doc/qvsyncd/copyright",
               "usr/share/doc/qvsyncd/changelog.gz", "usr/share/lintian",
               "usr/share/lintian/overrides", "usr/share/lintian/overrides/qvsyncd",
               "opt/quorvan/.deb", "usr/share/doc"}


def run(cmd, check=True, **kw):
    return subprocess.run(cmd, check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, **kw)


def describe(path):
    """Type, mode, and link target or content digest of one path (None when absent)."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    if stat.S_ISLNK(st.st_mode):
        return ("link", os.readlink(path))
    if stat.S_ISDIR(st.st_mode):
        return ("dir", oct(st.st_mode & 0o7777))
    with open(path, "rb") as f:
        return ("file", oct(st.st_mode & 0o7777), hashlib.sha256(f.read()).hexdigest())


def tree(path):
    out = {}
    if describe(path) is None:
        return out
    out[path] = describe(path)
    if os.path.isdir(path) and not os.path.islink(path):
        for top, dirs, files in os.walk(path):
            for name in dirs + files:
                p = os.path.join(top, name)
                out[p] = describe(p)
    return out


def package_states():
    r = run(["dpkg-query", "-W", "-f", "${Package} ${Status} ${Version}\n"])
    return sorted(r.stdout.splitlines())


def snapshot():
    state = {}
    for p in PRODUCT_PATHS + WATCHED_TREES:
        state.update(tree(p))
    info = "/var/lib/dpkg/info"
    for name in os.listdir(info):
        if name.startswith(PACKAGE + "."):
            state[os.path.join(info, name)] = describe(os.path.join(info, name))
    return {"paths": state, "packages": package_states()}


def installed_version():
    r = run(["dpkg-query", "-W", "-f", "${Status} ${Version}", PACKAGE], check=False)
    if r.returncode != 0 or not r.stdout.startswith("install ok installed"):
        return None
    return r.stdout.split()[-1]


def listing(root_lines):
    """Paths of a `dpkg-deb -c` or `find` listing, relative, without './' and trailing '/'."""
    return {line.strip().lstrip(".").strip("/") for line in root_lines if line.strip(" ./")}


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        harness.require_root(cls)
        for tool in ("dpkg", "dpkg-deb", "dpkg-shlibdeps", "dpkg-query"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest("%s is missing (dpkg-dev)" % tool)
        cls.program = os.path.join(harness.BUILD_DIR, "qvsyncd")
        if not os.access(cls.program, os.X_OK):
            raise unittest.SkipTest("qvsyncd is not built in %s" % harness.BUILD_DIR)
        if installed_version() is not None:
            raise unittest.SkipTest("qvsyncd is installed on this machine; not touching it")

    def setUp(self):
        self.version = run([self.program, "-version"]).stdout.strip()
        self.tmp = tempfile.mkdtemp(prefix="qvdeb-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        # A service that a maintainer script asked to start would be refused.
        if not os.path.exists(POLICY_RC):
            with open(POLICY_RC, "w") as f:
                f.write("#!/bin/sh\nexit 101\n")
            os.chmod(POLICY_RC, 0o755)
            self.addCleanup(os.unlink, POLICY_RC)
        self.first = self.build("")
        self.second = self.build(UPGRADE_SUFFIX)
        # Files of an earlier `make install` go aside now and come back at the very end.
        self.aside = []
        self.addCleanup(self.put_back)
        for p in PRODUCT_PATHS:
            if os.path.lexists(p):
                parked = p + ".qvdeb-%d" % os.getpid()
                os.rename(p, parked)
                self.aside.append((p, parked))
        self.before = snapshot()
        self.addCleanup(self.purge_leftover)

    def build(self, suffix):
        out = os.path.join(self.tmp, "v" + suffix)
        os.mkdir(out)
        env = dict(os.environ, QV_DEB_SUFFIX=suffix)
        r = run(["bash", os.path.join(harness.SOURCE_DIR, "scripts", "build_deb.sh"),
                 harness.BUILD_DIR, out], env=env)
        deb = r.stdout.strip().splitlines()[-1]
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        self.assertEqual(os.path.basename(deb), "qvsyncd_%s%s_%s.deb" % (self.version, suffix, arch))
        return deb

    def purge_leftover(self):
        if run(["dpkg-query", "-W", PACKAGE], check=False).returncode == 0:
            run(["dpkg", "--purge", PACKAGE], check=False)

    def put_back(self):
        for p, parked in reversed(self.aside):
            if os.path.lexists(p):
                if os.path.isdir(p) and not os.path.islink(p):
                    shutil.rmtree(p)
                else:
                    os.unlink(p)
            os.rename(parked, p)

    def dpkg_install(self, deb):
        """dpkg -i. A time daemon already installed here is refused first (Conflicts:
        time-daemon), and nothing is installed by that attempt; then the conflict is forced,
        which leaves the other daemon installed and untouched."""
        r = run(["dpkg", "-i", deb], check=False)
        if r.returncode != 0 and "conflicting packages" in r.stderr:
            self.assertIn("time-daemon", r.stderr)
            self.assertEqual(installed_version(), self.installed_before_attempt)
            r = run(["dpkg", "--force-conflicts", "-i", deb], check=False)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r

    def test_install_upgrade_remove_purge(self):
        # Contents: what `make install` puts in place, plus Debian's own files.
        stage = os.path.join(self.tmp, "stage")
        run(["cmake", "--install", harness.BUILD_DIR, "--prefix", "/"], env=dict(os.environ, DESTDIR=stage))
        made = listing(run(["find", ".", "-mindepth", "1"], cwd=stage).stdout.splitlines())
        packaged = listing(line.split(None, 5)[5].split(" -> ")[0]
                           for line in run(["dpkg-deb", "-c", self.first]).stdout.splitlines())
        self.assertEqual(packaged - DEBIAN_ONLY, made)
        if shutil.which("lintian"):
            r = run(["lintian", "--fail-on", "error", self.first], check=False)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertNotRegex(r.stdout, r"(?m)^E:")
        if shutil.which("groff"):
            for page in ("qvsyncd.8", "qvprobe.8"):
                r = run(["groff", "-man", "-ww", "-z", os.path.join(harness.SOURCE_DIR, "packaging", "man", page)],
                        check=False)
                self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""), page)
        fields = run(["dpkg-deb", "-f", self.first, "Depends", "Conflicts", "Provides"]).stdout
        self.assertRegex(fields, r"Depends: .*libc6 \(>= ")
        # The daemon opens libcrypto by name at its first digest: the package must still pull it in.
        self.assertRegex(fields, r"Depends: .*\blibssl3\b")
        self.assertIn("Conflicts: time-daemon", fields)
        self.assertIn("Provides: time-daemon", fields)

        # First install.
        self.installed_before_attempt = None
        self.dpkg_install(self.first)
        self.assertEqual(installed_version(), self.version)
        self.assertEqual(run(["/usr/bin/qvsyncd", "-version"]).stdout, self.version + "\n")
        # /usr/bin/qvprobe runs the packaged program: the same answer as the build's own.
        probe = run(["/usr/bin/qvprobe", "-verString"], check=False)
        built = run([os.path.join(harness.BUILD_DIR, "qvprobe"), "-verString"], check=False)
        self.assertEqual(os.path.realpath("/usr/bin/qvprobe"), "/opt/quorvan/bin/qvprobe")
        self.assertEqual((probe.returncode, probe.stdout, probe.stderr),
                         (built.returncode, built.stdout, built.stderr))
        if "not built yet" not in probe.stderr:
            self.assertEqual((probe.returncode, probe.stdout), (0, self.version + "\n"))
        with open("/opt/quorvan/etc/qvsyncd.conf.sample", "rb") as f:
            sample = f.read()
        with open(CONF, "rb") as f:
            self.assertEqual(f.read(), sample)
        self.assertEqual(stat.S_IMODE(os.stat(CONF).st_mode), 0o664)
        for folder in ("/etc/opt/quorvan", "/var/opt/quorvan", "/var/log/quorvan",
                       "/opt/quorvan/archives", "/opt/quorvan/packages"):
            self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o775, folder)
        if shutil.which("deb-systemd-helper"):
            self.assertEqual(os.readlink(ENABLED_LINK), "/lib/systemd/system/qvsyncd.service")
        self.assertFalse(os.path.exists("/run/quorvan/qvsyncd.pid"), "a daemon was started")
        with gzip.open("/usr/share/man/man8/qvsyncd.8.gz", "rt") as f:
            self.assertIn(".TH QVSYNCD 8", f.read())
        if shutil.which("systemd-analyze"):
            # Checks the unit's programs and that man:qvsyncd(8) and man:qvprobe(8) resolve.
            r = run(["systemd-analyze", "verify", "/lib/systemd/system/qvsyncd.service"], check=False)
            self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))

        # The administrator edits the configuration and has keys and state.
        edited = sample + b"\n# changed by the administrator\nloop:checkInterval = 77\n"
        with open(CONF, "wb") as f:
            f.write(edited)
        os.chmod(CONF, 0o664)
        kept = {CONF: edited, KEYS: b"1 M 0123456789abcdef\n", STATE: b"serialNumber = 12345\n"}
        for path in (KEYS, STATE):
            with open(path, "wb") as f:
                f.write(kept[path])

        def assert_kept(stage):
            for path, content in kept.items():
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), content, "%s after %s" % (path, stage))

        # Upgrade to a rebuilt package.
        self.installed_before_attempt = self.version
        self.dpkg_install(self.second)
        self.assertEqual(installed_version(), self.version + UPGRADE_SUFFIX)
        assert_kept("upgrade")
        self.assertEqual(run(["/usr/bin/qvsyncd", "-version"]).stdout, self.version + "\n")

        # Remove: programs, links and unit go; what the administrator made stays.
        r = run(["dpkg", "--remove", PACKAGE], check=False)
        self.assertEqual(r.returncode, 0, r.stderr)
        for gone in ("/opt/quorvan/bin/qvsyncd", "/usr/bin/qvsyncd", "/usr/bin/qvprobe",
                     "/lib/systemd/system/qvsyncd.service", "/usr/share/man/man8/qvsyncd.8.gz"):
            self.assertFalse(os.path.lexists(gone), gone)
        assert_kept("remove")

        # Purge: everything goes, and the machine is as it was.
        r = run(["dpkg", "--purge", PACKAGE], check=False)
        self.assertEqual(r.returncode, 0, r.stderr)
        for gone in kept:
            self.assertFalse(os.path.exists(gone), gone)
        after = snapshot()
        self.assertEqual(after["packages"], self.before["packages"])
        extra = {p: d for p, d in after["paths"].items() if self.before["paths"].get(p) != d}
        missing = {p: d for p, d in self.before["paths"].items() if p not in after["paths"]}
        self.assertEqual((extra, missing), ({}, {}))


if __name__ == "__main__":
    unittest.main()
