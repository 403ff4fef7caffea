"""qvsyncd.conf changed only through templates, with the real daemon: a template dropped where
the reload reads it, --add-missing beside a running daemon, --restore-comments, and a crash
between the temporary file and its rename."""
import difflib
import os
import re
import shutil
import signal
import subprocess
import time

import harness

SAMPLE = os.path.join(harness.SOURCE_DIR, "packaging", "qvsyncd.conf.sample")


def sample_text():
    with open(SAMPLE) as f:
        return f.read()


def settings(text):
    """Key -> value of every setting line, read the way the daemon reads them (lists apart)."""
    out, lists = {}, []
    for line in text.splitlines():
        if not line or line[0] in " \t/#';[\\]{}" or "=" not in line:
            continue
        key, value = line.split("=", 1)
        key = key.split()[0] if key.split() else ""
        value = value.strip()
        if key.lower() in ("timesource", "ptp:telecommaster"):
            value = re.split(r"[#;']", value)[0].strip()
            lists.append((key.lower(), value))
            continue
        value = re.split(r"[ \t#;']", value)[0]
        if key.lower() in ("ptp:multicastmaster", "qv2security:allow"):
            lists.append((key.lower(), value))
        elif value:
            out[key.lower()] = value
    return out, lists


class ConfTemplates(harness.DaemonTestCase):
    def conf(self, d):
        return d.read("etc/opt/quorvan/qvsyncd.conf")

    def put_template(self, d, text):
        os.makedirs(d.path("tmp/quorvan"), exist_ok=True)
        with open(d.path("tmp/quorvan/~template"), "w") as f:
            f.write(text)

    def test_template_and_reload_change_one_line(self):
        d = self.daemon(sample_text())
        d.start()
        before = self.conf(d)
        d.mark()
        self.put_template(d, "loop:checkInterval = 300 ; five minutes\n")
        d.signal(signal.SIGHUP)
        d.wait_log(r"Template successfully applied; 1 change\b")
        d.wait_log(r"Reloading parameters")
        after = self.conf(d)
        diff = [l for l in difflib.ndiff(before.splitlines(), after.splitlines()) if l[:1] in "+-"]
        self.assertEqual(diff, [
            "- loop:checkInterval        = 120                ; seconds between time checks, 5-86400",
            "+ loop:checkInterval        = 300                ; five minutes"])
        self.assertEqual(d.read("etc/opt/quorvan/qvsyncd.conf.bak"), before)
        self.assertFalse(os.path.exists(d.path("tmp/quorvan/~template")))
        st = os.stat(d.path("etc/opt/quorvan/qvsyncd.conf"))
        self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777), (0, 0, 0o664))

        # The same template again: no change, the file is not even rewritten.
        os.utime(d.path("etc/opt/quorvan/qvsyncd.conf"), (1000000000, 1000000000))
        d.mark()
        self.put_template(d, "loop:checkInterval = 300 ; five minutes\n")
        d.signal(signal.SIGHUP)
        d.wait_log(r"Template contained no changes to current settings")
        self.assertEqual(os.stat(d.path("etc/opt/quorvan/qvsyncd.conf")).st_mtime, 1000000000)
        self.assertEqual(self.conf(d), after)
        self.assertNotIn("Reloading parameters", d.log()[d._log_offset:])

    def test_template_in_a_folder_of_another_user_is_not_applied(self):
        # /tmp was cleaned and another user made /tmp/quorvan, with a template of theirs in it:
        # the reload must not merge it into root's configuration.
        d = self.daemon(sample_text())
        d.start()
        before = self.conf(d)
        tmpq = d.path("tmp/quorvan")
        self.put_template(d, "qv2Security:managerReadOnly = false\nloop:checkInterval = 300\n")
        os.chown(d.path("tmp/quorvan/~template"), 65534, 65534)
        os.chown(tmpq, 65534, 65534)
        os.chmod(tmpq, 0o755)
        # A SIGHUP during a time check is skipped: reload() sends it again until one is served.
        d.reload()
        self.assertEqual(self.conf(d), before)
        self.assertRegex(d.log()[d._log_offset:], r"Ignoring .*/tmp/quorvan/~template")
        self.assertTrue(os.path.exists(d.path("tmp/quorvan/~template")))

        # The folder is root's again and the template root's: it is applied.
        os.chown(tmpq, 0, 0)
        os.chmod(tmpq, 0o775)
        os.unlink(d.path("tmp/quorvan/~template"))
        self.put_template(d, "loop:checkInterval = 300\n")
        for _ in range(5):
            d.mark()
            d.signal(signal.SIGHUP)
            try:
                d.wait_log(r"Template successfully applied; 1 change\b", timeout=4)
                break
            except AssertionError:
                continue
        else:
            self.fail("the template was not applied after 5 SIGHUPs")
        self.assertIn("300", settings(self.conf(d))[0]["loop:checkinterval"])

    def test_add_missing_beside_a_running_daemon(self):
        text = sample_text()
        dropped = ["loop:checkAll", "network:ntpqEnabled", "misc:updateURL"]
        trimmed = "".join(l for l in text.splitlines(True) if not any(l.startswith(k) for k in dropped))
        d = self.daemon(trimmed)
        d.start()
        d.mark()
        r = d.run_option("--add-missing")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "1 of 3: network:ntpqEnabled=false\n"
                                   "2 of 3: loop:checkAll=true\n"
                                   "3 of 3: misc:updateURL={blank}\n"
                                   "3 changes applied.\n")
        d.wait_log(r"Reload parameters signal received")
        # The keys are back at the end of their sections, exactly as the sample writes them.
        self.assertEqual(sorted(self.conf(d).splitlines()), sorted(text.splitlines()))
        lines = self.conf(d).splitlines()
        for key, after in (("network:ntpqEnabled", "network:sourcePortUDP"), ("loop:checkAll", "loop:ptpStatsEnabled"),
                           ("misc:updateURL", "misc:KernelLeapSeconds")):
            at = [i for i, l in enumerate(lines) if l.startswith(key)]
            self.assertEqual(len(at), 1, key)
            self.assertTrue(lines[at[0] - 1].startswith(after), (key, lines[at[0] - 1]))

        d.mark()
        r = d.run_option("--add-missing")
        self.assertEqual((r.returncode, r.stdout), (0, "No missing entries found.\n"), r.stderr)
        time.sleep(1.5)
        self.assertNotIn("signal received", d.log()[d._log_offset:])

    def test_upgrade_at_start_up_adds_the_missing_settings(self):
        text = sample_text()
        trimmed = "".join(l for l in text.splitlines(True) if not l.startswith(("filter:Delay ", "clock:fastSlewEnabled")))
        d = self.daemon(trimmed)
        with open(d.state_path, "w") as f:
            f.write("serialNumber=0x12345678\ncurrentRevision=5220201231\n")
        d.start()
        d.wait_log(r"Upgrade from 5220201231 to 5220260302 added 2 new conf file settings", whole=True)
        d.wait_log(r"1 of 2: filter:Delay=false", whole=True)
        d.wait_log(r"2 of 2: clock:fastSlewEnabled=true", whole=True)
        self.assertEqual(sorted(self.conf(d).splitlines()), sorted(text.splitlines()))
        self.assertEqual(d.state()["currentRevision"], "5220260302")

    def test_crash_before_the_rename_leaves_the_old_file(self):
        d = self.daemon("log:logLevel = Info\n")
        before = self.conf(d)
        env = d.env()
        env["QUORVAN_CRASH_POINT"] = "conf-template-rename"
        r = subprocess.run(d.command(["--add-missing"]), env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, timeout=30)
        self.assertEqual(r.returncode, -signal.SIGKILL, r.stderr)
        self.assertEqual(self.conf(d), before)
        # The complete new text waits in the temporary file; the next run starts afresh.
        self.assertIn("loop:checkInterval", d.read("etc/opt/quorvan/~tmp"))
        r = d.run_option("--add-missing")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse(os.path.exists(d.path("etc/opt/quorvan/~tmp")))
        self.assertIn("loop:checkInterval", self.conf(d))

    def test_restore_comments_keeps_every_setting(self):
        conf = ("log:logLevel=Trace\nnetwork:adapterName = lo\nqv2Security:managerReadOnly = true\n"
                "timesource = 10.231.0.9 proto ntp samples 2\nqv2Security:allow = 10.231.0.0/16\n"
                "loop:checkInterval = 64\n")
        d = self.daemon(conf)
        r = d.run_option("--restore-comments")
        self.assertEqual((r.returncode, r.stdout), (0, "qvsyncd.conf comments restored\n"), r.stderr)
        restored = self.conf(d)
        self.assertIn("# qvsyncd configuration", restored)
        before, before_lists = settings(conf)
        after, after_lists = settings(restored)
        for key, value in before.items():
            self.assertEqual(after.get(key), value, key)
        self.assertEqual(after_lists, before_lists)
        self.assertEqual(d.read("etc/opt/quorvan/qvsyncd.conf.bak"), conf)


if __name__ == "__main__":
    harness.main()
