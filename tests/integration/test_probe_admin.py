#!/usr/bin/python3
"""qvprobe's administration commands with the real programs in a temporary root: -backup and
-restore (folder rules, the questions, links planted in a user's folder, a stale pid file, the
daemon running, stopped or unknown to a systemctl stand-in), -authorize / -revokeAuth /
-authList against the scripted QV2 responder, and -setpassword with the daemon, over a pipe and
on a terminal (tmux)."""
import hashlib
import os
import pwd
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import qv2lib  # noqa: E402
import qv2_responder  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
BASE = "ptp:enabled = false\nloop:checkInterval = 600\nloop:errorInterval = 600\n"
FILES = {"etc/opt/quorvan/qvsyncd.conf": 0o664, "etc/opt/quorvan/qvsyncd.keys": 0o660,
         "var/opt/quorvan/qvsyncd.dat": 0o664}
NOBODY = 65534
INVALID = ("Please specify the full path to your backup directory. The name must begin\nwith \"/\" or \"~/\" "
           "(relative paths are not supported). You may not use \"/\"\nby itself, or have a \"//\", \"..\", or "
           "\"\\\" in the path.\n")
PRODUCT = "Please specify a path outside the /opt/quorvan hierarchy. The point of the\n"

STANDIN = """#!/bin/sh
# systemctl stand-in: records its arguments; is-active answers with the status in %(root)s/systemctl.answer.
echo "$*" >> %(root)s/systemctl.calls
case "$*" in *is-active*) exit "$(cat %(root)s/systemctl.answer 2>/dev/null || echo 3)";; esac
exit 0
"""


def read(path, mode="r"):
    try:
        with open(path, mode) as f:
            return f.read()
    except FileNotFoundError:
        return None


def write(path, data, mode="w"):
    with open(path, mode) as f:
        f.write(data)


class ProbeRoot:
    """A daemon's temporary root (started or not) with a systemctl stand-in first in PATH."""

    def __init__(self, d):
        self.d = d
        os.makedirs(d.path("usr/bin"), exist_ok=True)
        write(d.path("usr/bin/systemctl"), STANDIN % {"root": d.root})
        os.chmod(d.path("usr/bin/systemctl"), 0o755)
        self.answer(3)

    def answer(self, status):
        write(self.d.path("systemctl.answer"), "%d\n" % status)

    def calls(self):
        text = read(self.d.path("systemctl.calls")) or ""
        os.unlink(self.d.path("systemctl.calls")) if text else None
        return text.splitlines()

    def probe(self, *args, stdin=subprocess.DEVNULL, user=None, env=None, timeout=20):
        e = self.d.env()
        e["PATH"] = self.d.path("usr/bin") + ":" + e.get("PATH", "/usr/bin:/bin")
        e.update(env or {})
        priv = [] if user is None else ["setpriv", "--reuid", str(user), "--regid", str(user), "--clear-groups", "--"]
        # A user cannot enter the root's 0700 folder: that run starts the build's copy.
        prog = self.d.path("opt/quorvan/bin/qvprobe") if user is None else os.path.join(harness.BUILD_DIR, "qvprobe")
        if isinstance(stdin, str):
            r = subprocess.run(self.d.netns.exec_prefix() + priv + [prog] + list(args), env=e, input=stdin,
                               capture_output=True, text=True, timeout=timeout)
        else:
            r = subprocess.run(self.d.netns.exec_prefix() + priv + [prog] + list(args), env=e, stdin=stdin,
                               capture_output=True, text=True, timeout=timeout)
        return r


class Backups(harness.DaemonTestCase):
    def setUp(self):
        super().setUp()
        self.d = self.daemon(BASE)
        self.r = ProbeRoot(self.d)
        write(self.d.path("etc/opt/quorvan/qvsyncd.keys"), "1 M plain-secret\n")
        write(self.d.path("var/opt/quorvan/qvsyncd.dat"), "currentRevision=5100000000\nserialNumber=0x12345678\n"
                                                         "lastLogRollDate=2026-12-01\n")
        self.originals = {rel: read(self.d.path(rel)) for rel in FILES}
        self.out = tempfile.mkdtemp(prefix="qvbackup-")
        self.addCleanup(shutil.rmtree, self.out, True)

    def user_folder(self, name):
        """A folder the unprivileged user owns and may fill with anything."""
        f = os.path.join(self.out, name)
        os.mkdir(f)
        os.chmod(self.out, 0o755)
        os.chown(f, NOBODY, NOBODY)
        return f

    def assert_copies(self, folder, expect=None):
        for rel, mode in FILES.items():
            p = os.path.join(folder, os.path.basename(rel))
            st = os.lstat(p)
            self.assertTrue(stat.S_ISREG(st.st_mode), p)
            self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid), (mode, 0, 0), p)
            self.assertEqual(read(p), (expect or self.originals)[rel], p)
        self.assertEqual(sorted(os.listdir(folder)), ["qvsyncd.conf", "qvsyncd.dat", "qvsyncd.keys"])

    def test_folder_arguments_and_rights(self):
        a_file = os.path.join(self.out, "plain")
        write(a_file, "x")
        missing = os.path.join(self.out, "missing")
        cases = [
            (("-backup", "/"), 22, "Invalid folder: /\n\n" + INVALID),
            (("-backup", "/tmp//x"), 22, "Invalid folder: /tmp//x\n\n" + INVALID),
            (("-backup", "/tmp/a/../b"), 22, INVALID),
            (("-backup", "relative/x"), 22, "Invalid folder: relative/x\n\n" + INVALID),
            (("-backup", "/opt/quorvan/x"), 22, "Invalid folder: /opt/quorvan/x\n\n" + PRODUCT),
            (("-backup", self.d.path("opt/quorvan/etc")), 22, PRODUCT),
            (("-backup", missing), 2, "Folder %s does not exist\nSuggested use:\n\n  mkdir -p ~/mybackups/qvsyncd\n"
                                      "  qvprobe -backup ~/mybackups/qvsyncd\n" % missing),
            (("-backup", a_file), 20, "%s is a file, not a folder.\n" % a_file),
            (("-restore", missing), 2, "Folder %s does not exist\n" % missing),
            (("-restore", a_file), 20, "%s is a file, not a folder.\n" % a_file),
            (("-restore", self.out), 2, "Backup not found. Nothing to restore.\n"),
            (("-restore",), 2, "Backup not found. Nothing to restore.\n"),  # default folder absent
            # "~/" is the home of the user who ran sudo, from the password database.
            (("-backup", "~/qvb"), 2, "Folder %s/qvb does not exist\n" % pwd.getpwuid(NOBODY).pw_dir),
        ]
        for args, code, message in cases:
            r = self.r.probe(*args, env={"SUDO_UID": str(NOBODY), "HOME": "/root"})
            self.assertEqual(r.returncode, code, (args, r.stdout, r.stderr))
            self.assertIn(message, r.stderr, args)
            self.assertIn("\nError %d: " % code, r.stderr)
        # A link to the product's tree is refused like the tree itself.
        os.symlink(self.d.path("opt/quorvan"), os.path.join(self.out, "sneaky"))
        r = self.r.probe("-backup", os.path.join(self.out, "sneaky"))
        self.assertEqual(r.returncode, 22)
        self.assertIn(PRODUCT, r.stderr)
        # Not root: nothing is touched.
        for cmd, word in (("-backup", "Backup"), ("-restore", "Restore")):
            r = self.r.probe(cmd, user=NOBODY)
            self.assertEqual(r.returncode, 13, r.stderr)
            self.assertIn("%s configuration\n" % word, r.stdout)
            self.assertIn("%s requires root or sudo\n" % word, r.stderr)
        self.assertEqual(sorted(os.listdir(self.out)), ["plain", "sneaky"])
        self.assertFalse(os.path.exists(self.d.path("var/opt/quorvan/backup")))
        self.assertEqual(self.r.calls(), [])

    def test_backup_questions_links_and_restore(self):
        # The default folder is made 0770 root:root; a stale pid file (a process that does not
        # catch SIGUSR2 or SIGHUP) gets no signal: the stand-in is asked instead.
        sleeper = subprocess.Popen(["sleep", "60"])
        self.addCleanup(lambda: (sleeper.kill(), sleeper.wait()))
        os.makedirs(self.d.path("var/run/quorvan"), exist_ok=True)
        write(self.d.pid_path, "%d\n" % sleeper.pid)
        r = self.r.probe("-backup")
        self.assertEqual(r.returncode, 0, r.stderr)
        default = self.d.path("var/opt/quorvan/backup/")
        self.assertIn("Backup successful. 3 files copied to %s\n" % default, r.stdout)
        self.assert_copies(default)
        st = os.stat(default)
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid), (0o770, 0))
        self.assertEqual(self.r.calls(), ["-q reload qvsyncd.service"])

        # Into a user's folder, twice: the question, answered n, at end of input, then yes.
        folder = self.user_folder("mine")
        r = self.r.probe("-backup", folder)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Backup successful. 3 files copied to %s/\n" % folder, r.stdout)
        self.assert_copies(folder)
        write(self.d.path("etc/opt/quorvan/qvsyncd.conf"), BASE + "# changed\n")
        changed = dict(self.originals, **{"etc/opt/quorvan/qvsyncd.conf": BASE + "# changed\n"})
        question = "  You already have a backup in %s/\n  Backup created on " % folder
        for answer in ("n\n", "No thanks\n", ""):
            r = self.r.probe("-backup", folder, stdin=answer)
            self.assertEqual(r.returncode, 125, (answer, r.stderr))
            self.assertIn(question, r.stdout)
            self.assertIn(".\n\n  Do you want to overwrite it? [Y/N]: ", r.stdout)
            self.assert_copies(folder)  # nothing copied
        r = self.r.probe("-backup", folder, stdin="maybe\ny\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Sorry. Please type either Y or N: ", r.stdout)
        self.assert_copies(folder, changed)

        # Links planted by the folder's owner: replaced by the copies, their targets untouched.
        victim = os.path.join(self.out, "victim")
        write(victim, "precious\n")
        for name in ("qvsyncd.keys", "qvsyncd.dat"):
            os.unlink(os.path.join(folder, name))
            os.symlink(victim, os.path.join(folder, name))
        r = self.r.probe("-backup", "-yes", folder)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("Do you want", r.stdout)
        self.assertEqual(read(victim), "precious\n")
        self.assert_copies(folder, changed)

        # Three backups flushed (no daemon holds the pid file: through the stand-in); the
        # questions answered No came before any flush.
        self.assertEqual(self.r.calls(), ["-q reload qvsyncd.service"] * 3)

        # Restore from the default folder: the question, then the files and the state file's
        # revision; the stand-in says the service is stopped.
        r = self.r.probe("-restore", stdin="n\n")
        self.assertEqual(r.returncode, 125)
        self.assertIn("  Backup was created on ", r.stdout)
        self.assertIn(". If you continue, all\n  changes since that time will be overwritten with the backup data."
                      "\n\n  Do you want to continue? [Y/N]: ", r.stdout)
        self.assertEqual(read(self.d.path("etc/opt/quorvan/qvsyncd.conf")), BASE + "# changed\n")
        write(self.d.state_path, "currentRevision=5220260302\nserialNumber=0x87654321\nlastLogRollDate=2026-12-10\n")
        r = self.r.probe("-restore", "-y")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Restore successful. 3 files copied from %s.\n" % default, r.stdout)
        self.assertIn("\nEither qvsyncd is not installed, or is not running. Your restored settings\n"
                      "will take effect the next time the qvsyncd service is started.", r.stdout)
        for rel, mode in FILES.items():
            st = os.lstat(self.d.path(rel))
            self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid), (mode, 0), rel)
        self.assertEqual(read(self.d.path("etc/opt/quorvan/qvsyncd.conf")), self.originals["etc/opt/quorvan/qvsyncd.conf"])
        self.assertEqual(read(self.d.path("etc/opt/quorvan/qvsyncd.keys")), self.originals["etc/opt/quorvan/qvsyncd.keys"])
        self.assertEqual(self.d.state()["currentRevision"], "5220260302")
        self.assertEqual(self.d.state()["serialNumber"], "0x12345678")
        self.assertEqual(self.d.state()["lastLogRollDate"], "2026-12-10")  # the logs as they are now
        self.assertEqual(self.r.calls(), ["-q is-active qvsyncd.service"])

        # Active per systemctl but no daemon holds the pid file: reload through systemctl, the
        # stale pid's process lives on. An unknown status is reported and returned.
        self.r.answer(0)
        r = self.r.probe("-restore", "-y", folder)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Restored settings applied successfully.", r.stdout)
        self.assertEqual(self.r.calls(), ["-q is-active qvsyncd.service", "-q reload qvsyncd.service"])
        self.assertEqual(read(self.d.path("etc/opt/quorvan/qvsyncd.conf")), BASE + "# changed\n")
        self.r.answer(4)
        r = self.r.probe("-restore", "-y", folder)
        self.assertEqual(r.returncode, 4)
        self.assertIn("\nCould not determine the status of qvsyncd service.\nMake sure qvsyncd is installed, "
                      "and then start it.\n", r.stderr)
        self.assertIsNone(sleeper.poll())

        # A link in the backup folder is never read into the key ring; nothing is restored.
        write(self.d.path("etc/opt/quorvan/qvsyncd.conf"), "current\n")
        os.unlink(os.path.join(folder, "qvsyncd.keys"))
        os.symlink(victim, os.path.join(folder, "qvsyncd.keys"))
        r = self.r.probe("-restore", "-y", folder)
        self.assertEqual(r.returncode, 40, r.stderr)  # ELOOP
        self.assertIn("Restore failed.", r.stderr)
        self.assertEqual(read(self.d.path("etc/opt/quorvan/qvsyncd.conf")), "current\n")
        self.assertEqual(read(self.d.path("etc/opt/quorvan/qvsyncd.keys")), self.originals["etc/opt/quorvan/qvsyncd.keys"])

        # Killed while a copy is written: the backup's file is the old one, whole.
        before = read(os.path.join(folder, "qvsyncd.conf"))
        r = self.r.probe("-backup", "-yes", folder, env={"QUORVAN_CRASH_POINT": "probe-replace"})
        self.assertEqual(r.returncode, -signal.SIGKILL)
        self.assertEqual(read(os.path.join(folder, "qvsyncd.conf")), before)

    def test_running_daemon(self):
        self.d.write_conf(BASE)
        os.unlink(self.d.state_path)
        self.d.start()
        self.r.answer(0)
        r = self.r.probe("-backup", "-yes")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.d.wait_log("Flush signal received")
        default = self.d.path("var/opt/quorvan/backup/")
        saved = read(default + "qvsyncd.dat")
        self.assertIn("serialNumber", saved)
        self.d.write_conf(BASE + "# edited after the backup\n")
        self.d.mark()
        r = self.r.probe("-restore", "-yes")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Restored settings applied successfully.", r.stdout)
        self.d.wait_log("Reload parameters signal received")
        self.assertEqual(read(self.d.path("etc/opt/quorvan/qvsyncd.conf")), BASE)
        self.assertEqual(self.r.calls(), ["-q is-active qvsyncd.service"])  # signalled, not reloaded
        self.assertEqual(self.d.stop(), 0)


class Managers(harness.DaemonTestCase):
    LIST = "opt/quorvan/authorized.managers"

    def responder(self, ns, mode, address):
        tmp = tempfile.mkdtemp(prefix="qvresp-")
        self.addCleanup(shutil.rmtree, tmp, True)
        ready = os.path.join(tmp, "ready")
        p = subprocess.Popen(ns.exec_prefix() + [sys.executable, os.path.join(HERE, "qv2_responder.py"), mode, ready,
                                                 address])
        self.addCleanup(lambda: (p.kill(), p.wait()))
        harness.wait_for(lambda: os.path.exists(ready), 10, what="responder")
        return p

    def entries(self, d):
        text = read(d.path(self.LIST))
        return None if text is None else [l for l in text.splitlines() if l and not l.startswith("#")]

    def test_authorize_revoke_list(self):
        d = self.daemon(BASE)
        r = ProbeRoot(d)
        self.responder(d.netns, "server", "127.0.0.1")
        self.responder(d.netns, "client", "127.0.0.2")
        serial_text = "%04X-%04X" % (qv2_responder.OWN_SERIAL >> 16, qv2_responder.OWN_SERIAL & 0xFFFF)
        expect = lambda a: hashlib.sha256((a + serial_text).encode()).hexdigest()

        res = r.probe("-authList")
        self.assertEqual(res.returncode, 2)
        self.assertIn("Could not open %s" % d.path(self.LIST), res.stderr)
        for args, code, message in ((("-authList", "10.0.0.1"), 22, "Authlist takes no parameters.\n"),
                                    (("-authorize",), 22, "Authorize requires a name or IP address\n"),
                                    (("-revokeAuth",), 22, "Revoke requires a name or IP address\n"),
                                    (("-authorize", "::1"), 22, "\"::1\" is not a properly formed IP address.\n")):
            res = r.probe(*args)
            self.assertEqual(res.returncode, code, args)
            self.assertIn(message, res.stderr)
        for args, word in ((("-authorize", "127.0.0.1"), "Authorize"), (("-revokeAuth", "127.0.0.1"), "Revoke"),
                           (("-authList",), "Authorize")):
            res = r.probe(*args, user=NOBODY)
            self.assertEqual(res.returncode, 13)
            self.assertIn("%s requires root or sudo\n" % word, res.stderr)

        res = r.probe("-authorize", "127.0.0.1")
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertIn("127.0.0.1 added\n", res.stdout)
        self.assertEqual(self.entries(d), ["127.0.0.1=" + expect("127.0.0.1")])
        text = read(d.path(self.LIST))
        self.assertTrue(text.startswith("#\n# qvsyncd authorized.managers\n#\n# This file limits which Quorvan"))
        self.assertIn("# for changes to take effect.\n#\n\n127.0.0.1=", text)
        st = os.stat(d.path(self.LIST))
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid), (0o660, 0))
        res = r.probe("-authorize", "127.0.0.1")
        self.assertIn("127.0.0.1 already in list\n", res.stdout)
        self.assertEqual(os.stat(d.path(self.LIST)).st_mtime_ns, st.st_mtime_ns)

        # A client role, and silence: refused, the file unchanged.
        res = r.probe("-authorize", "127.0.0.2")
        self.assertEqual(res.returncode, 40011 & 255)
        self.assertIn("Cannot authorize 127.0.0.2\n", res.stderr)
        self.assertIn("Error 40011: Machine is not QVServer/QVManager", res.stderr)
        res = r.probe("-authorize", "127.0.0.3")
        self.assertEqual(res.returncode, 40010 & 255)
        self.assertIn("No reply from 127.0.0.3.\n", res.stderr)
        self.assertIn("Error 40010: Missing serial number", res.stderr)
        self.assertEqual(read(d.path(self.LIST)), text)

        # A name with two addresses (a hosts file in a private mount namespace): two entries.
        hosts = d.path("hosts")
        write(hosts, "127.0.0.1 localhost\n127.0.0.5 qvmanager\n127.0.0.1 qvmanager\n")
        e = d.env()
        e["PATH"] = d.path("usr/bin") + ":" + e["PATH"]
        cmd = d.netns.exec_prefix() + ["unshare", "-m", "--", "sh", "-c",
                                       "mount --bind %s /etc/hosts && exec %s -authorize qvmanager"
                                       % (hosts, d.path("opt/quorvan/bin/qvprobe"))]
        res = subprocess.run(cmd, env=e, capture_output=True, text=True, timeout=20)
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertIn("Found 2 IP addresses for \"qvmanager\"\n", res.stdout)
        self.assertIn("127.0.0.5 added\n", res.stdout)
        self.assertIn("127.0.0.1 already in list\n", res.stdout)
        self.assertEqual(self.entries(d), ["127.0.0.1=" + expect("127.0.0.1"), "127.0.0.5=" + expect("127.0.0.5")])

        res = r.probe("-authList")
        self.assertEqual(res.returncode, 0)
        self.assertEqual(res.stdout, "File /opt/quorvan/authorized.managers: 2 entries.\n\n127.0.0.1\n127.0.0.5\n")

        # A kill during the rewrite leaves the old file whole.
        before = read(d.path(self.LIST))
        res = r.probe("-revokeAuth", "127.0.0.5", env={"QUORVAN_CRASH_POINT": "probe-replace"})
        self.assertEqual(res.returncode, -signal.SIGKILL)
        self.assertEqual(read(d.path(self.LIST)), before)

        res = r.probe("-revokeAuth", "127.0.0.9")
        self.assertIn("127.0.0.9 not in list; cannot revoke it\n", res.stdout)
        self.assertEqual(read(d.path(self.LIST)), before)
        res = r.probe("-revokeAuth", "127.0.0.5")
        self.assertEqual(res.returncode, 0)
        self.assertIn("127.0.0.5 revoked\n", res.stdout)
        self.assertEqual(self.entries(d), ["127.0.0.1=" + expect("127.0.0.1")])
        # Lines the tool cannot use are reported (and not carried over when it rewrites).
        write(d.path(self.LIST), read(d.path(self.LIST)) + "manager.example=abc\n")
        res = r.probe("-authList")
        self.assertIn("Warning: Non-IP address \"manager.example\" found in file; ignoring\n", res.stderr)
        self.assertEqual(res.stdout, "File /opt/quorvan/authorized.managers: 1 entry.\n\n127.0.0.1\n")

    def test_daemon_checks_the_written_hash(self):
        d = self.daemon(BASE + "qv2Security:managerRestart = true\n")
        r = ProbeRoot(d)
        responder = self.responder(d.netns, "server", "127.0.0.1")
        res = r.probe("-authorize", "127.0.0.1")
        self.assertEqual(res.returncode, 0, res.stderr)
        responder.kill()
        responder.wait()
        d.start()
        # The daemon itself is a client role: it cannot be authorised.
        res = r.probe("-authorize", "127.0.0.1")
        self.assertEqual(res.returncode, 40011 & 255)
        # A restart from 127.0.0.1 needs the serial the entry was made with.
        own = qv2_responder.OWN_SERIAL
        self.assertEqual(self.signed(d, action=2, manager=own ^ 0x10000), 13837)  # status of 129
        d.mark()
        self.assertEqual(self.signed(d, action=2, manager=own), 0)
        d.wait_log("Service restarting", timeout=20)
        d.wait_log(r"Next timecheck due in|Started QV2 IPv4 service", timeout=30)
        self.assertEqual(d.stop(), 0)

    def signed(self, d, password=None, action=-1, manager=0):
        serial = int(d.state()["serialNumber"], 16)
        req = qv2lib.reload_request(7, action, serial, password=password, manager=manager)
        code = ("import qv2lib\nc = qv2lib.Client('127.0.0.1')\nr = c.request(0, raw=bytes.fromhex(%r))\n"
                "print(r.hex() if r else 'none')" % req.hex())
        out = harness.run(d.netns.exec_prefix() + [sys.executable, "-c", "import sys; sys.path.insert(0, %r)\n" % HERE
                                                   + code]).stdout.strip()
        self.assertNotEqual(out, "none")
        return struct.unpack_from("<I", bytes.fromhex(out), 8)[0]

    def test_setpassword_with_the_daemon(self):
        d = self.daemon(BASE + "log:logLevel = Spew\n")
        r = ProbeRoot(d)
        d.start()
        path = d.path("opt/quorvan/manager.password")
        res = r.probe("-setpassword", user=NOBODY)
        self.assertEqual(res.returncode, 13)
        self.assertIn("SetPassword requires root or sudo\n", res.stderr)

        # Entries that differ three times: 45001, nothing written.
        res = r.probe("-setp", stdin="a\nb\nc\nd\ne\nf\n")
        self.assertEqual(res.returncode, 45001 & 255)
        self.assertEqual(res.stderr.count("You must enter the same password twice. Try again.\n\n"), 3)
        self.assertFalse(os.path.exists(path))

        d.mark()
        res = r.probe("-setp", stdin="  correct horse \n\tcorrect horse\n")
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertIn("Passwords may be up to 71 characters in length", res.stdout)
        self.assertIn("Enter password:  ", res.stdout)
        self.assertIn("\nPassword set successfully.", res.stdout)
        image = read(path, "rb")
        self.assertEqual(len(image), 80)
        seed, check = struct.unpack_from("<II", image)
        self.assertEqual(check, ~seed & 0xFFFFFFFF)
        self.assertEqual(qv2lib.scramble(seed, image[8:]), b"correct horse".ljust(72, b"\0"))
        st = os.stat(path)
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid), (0o660, 0))
        self.assertEqual(self.signed(d, "correct horse"), 0)
        d.wait_log("Manager password set")
        self.assertEqual(self.signed(d), 1347)  # the built-in key no longer does

        # Changing needs the old password; three wrong ones give 45001 and keep the file.
        res = r.probe("-setp", stdin="wrong\ncorrect\nhorse\n")
        self.assertEqual(res.returncode, 45001 & 255)
        self.assertIn("Before you can change or clear the password, you must first enter the\nexisting password.\n",
                      res.stdout)
        self.assertEqual(res.stderr.count("Incorrect. Try again\n\n"), 3)
        self.assertEqual(read(path, "rb"), image)
        # A kill during the rewrite leaves the old file whole.
        res = r.probe("-setp", stdin="correct horse\nnew one\nnew one\n", env={"QUORVAN_CRASH_POINT": "probe-replace"})
        self.assertEqual(res.returncode, -signal.SIGKILL)
        self.assertEqual(read(path, "rb"), image)

        # Two empty entries clear it.
        d.mark()
        res = r.probe("-setp", stdin="correct horse\n\n\n")
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertIn("\nPassword cleared successfully.", res.stdout)
        self.assertFalse(os.path.exists(path))
        self.assertEqual(self.signed(d), 0)
        d.wait_log("Manager password cleared")
        self.assertEqual(d.stop(), 0)


class MaskedTerminal(unittest.TestCase):
    """setpassword on a terminal: stars, backspace, escape sequences, the 71-character limit,
    and echo back on after Enter, Ctrl-C and SIGTERM."""

    ECHO = "import termios; print('ECHO-%s' % ('ON' if termios.tcgetattr(0)[3] & termios.ECHO else 'OFF'))"

    def setUp(self):
        harness.require_root(self)
        if shutil.which("tmux") is None:
            self.skipTest("tmux is not installed")
        self.root = tempfile.mkdtemp(prefix="qvroot-")
        self.addCleanup(shutil.rmtree, self.root, True)
        os.makedirs(os.path.join(self.root, "opt/quorvan"))
        self.path = os.path.join(self.root, "opt/quorvan/manager.password")
        # A server of our own: nothing else on this machine's tmux is touched.
        self.tmux = ["tmux", "-L", "qvadmin%d-%s" % (os.getpid(), self._testMethodName)]
        self.addCleanup(harness.run, self.tmux + ["kill-server"], check=False)

    def start(self, name):
        # The shell catches SIGINT (so it outlives qvprobe's Ctrl-C) without making qvprobe ignore it.
        cmd = "trap 'echo' INT; env QUORVAN_ROOT=%s %s -setpassword; %s -c \"%s\"; sleep 60" % (
            self.root, os.path.join(harness.BUILD_DIR, "qvprobe"), sys.executable, self.ECHO)
        r = harness.run(self.tmux + ["new-session", "-d", "-s", name, "-x", "200", "-y", "50", cmd], check=False)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.wait(name, "Enter password:")
        return name

    def keys(self, session, *keys):
        harness.run(self.tmux + ["send-keys", "-t", session] + list(keys))

    def line(self, session, prefix):
        for l in harness.run(self.tmux + ["capture-pane", "-p", "-t", session]).stdout.splitlines():
            if l.startswith(prefix):
                return l.rstrip()
        return None

    def wait(self, session, prefix, exact=None):
        return harness.wait_for(lambda: (lambda l: l if l is not None and (exact is None or l == exact) else None)(
            self.line(session, prefix)), 10, what="%r on the screen" % (exact or prefix))

    def stored(self):
        image = read(self.path, "rb")
        seed = struct.unpack_from("<I", image)[0]
        return qv2lib.scramble(seed, image[8:]).rstrip(b"\0").decode()

    def test_masked_entry(self):
        s = self.start("keys")
        self.keys(s, "-l", "abc")
        self.wait(s, "Enter password:", "Enter password:  ***")
        self.keys(s, "BSpace")
        self.wait(s, "Enter password:", "Enter password:  **")
        self.keys(s, "Up", "Left", "DC", "F1", "Home", "PageUp")
        self.keys(s, "-l", "d")
        self.wait(s, "Enter password:", "Enter password:  ***")
        self.keys(s, "Enter")
        self.wait(s, "Repeat password:")
        self.keys(s, "-l", "abd")
        self.keys(s, "Enter")
        self.wait(s, "Password set successfully.")
        self.wait(s, "ECHO-", "ECHO-ON")
        self.assertEqual(self.stored(), "abd")

        # 75 characters typed: 71 stars, 71 characters kept.
        os.unlink(self.path)
        s = self.start("long")
        typed = "".join(chr(ord("A") + i % 26) for i in range(75))
        self.keys(s, "-l", typed)
        self.wait(s, "Enter password:", "Enter password:  " + "*" * 71)
        self.keys(s, "Enter")
        self.wait(s, "Repeat password:")
        self.keys(s, "-l", typed)
        self.keys(s, "Enter")
        self.wait(s, "ECHO-", "ECHO-ON")
        self.assertEqual(self.stored(), typed[:71])

    def test_echo_back_after_ctrl_c_and_sigterm(self):
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        s = self.start("ctrlc")
        self.keys(s, "-l", "xy")
        self.wait(s, "Enter password:", "Enter password:  **")
        self.keys(s, "C-c")
        self.wait(s, "ECHO-", "ECHO-ON")
        self.assertFalse(os.path.exists(self.path))

        s = self.start("term")
        self.keys(s, "-l", "xy")
        self.wait(s, "Enter password:", "Enter password:  **")
        shell = int(harness.run(self.tmux + ["list-panes", "-t", s, "-F", "#{pane_pid}"]).stdout.split()[0])
        children = read("/proc/%d/task/%d/children" % (shell, shell)).split()
        self.assertEqual(len(children), 1)
        self.assertIn("qvprobe", read("/proc/%s/cmdline" % children[0]))
        os.kill(int(children[0]), signal.SIGTERM)
        self.wait(s, "ECHO-", "ECHO-ON")


if __name__ == "__main__":
    harness.main()
