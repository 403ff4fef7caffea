#!/usr/bin/python3
"""The Hyper-V time source with the real daemon: without a Hyper-V clock device the source
fails with 20009 and the check goes on to the next candidate; a device node the kernel cannot
read (a plain file) fails the same way; the simulated clock's device, 0.5 s ahead, brings the
clock into agreement with it."""
import os
import re
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness  # noqa: E402
from test_qv2_time_source import FiletimeResponder  # noqa: E402

BASE = "ptp:enabled = false\nlog:logLevel = Debug\nloop:checkInterval = 600\nloop:errorInterval = 600\n"
FAILED = r"WARNING: hyperv failed; No Hyper-V integration device found"


def add_device(d, n, name):
    folder = d.path("sys/class/ptp/ptp%d" % n)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "clock_name"), "w") as f:
        f.write(name + "\n")
    os.makedirs(d.path("dev"), exist_ok=True)
    open(d.path("dev/ptp%d" % n), "w").close()


class HyperVSource(harness.DaemonTestCase):
    def test_no_device_goes_on_to_the_next_candidate(self):
        ns = self.cleanup(harness.Netns())
        record = "/tmp/qvhv-%d.rec" % os.getpid()
        self.addCleanup(lambda: os.path.exists(record) and os.unlink(record))
        self.cleanup(FiletimeResponder(ns, {"127.0.0.2": "normal"}, record))
        d = self.daemon(BASE + "timesource = hyperv proto hyperv\ntimesource = 127.0.0.2 proto qv2\n", netns=ns)
        add_device(d, 0, "ptp_kvm")  # a clock device, but not Hyper-V's
        d.start()
        d.wait_log(r"Time sample from 127\.0\.0\.2 ", timeout=20)
        log = d.log()
        self.assertIn("Debug:   No Hyper-V pseudo-device found", log)
        self.assertRegex(log, FAILED + r"\n[\s\S]*Time sample from 127\.0\.0\.2 ")

    def test_unreadable_device_fails(self):
        d = self.daemon(BASE + "timesource = hyperv proto hyperv samples 4\n")
        add_device(d, 3, "hyperv")
        d.start()
        d.wait_log(FAILED, timeout=20)
        self.assertRegex(d.log(), r"PTP_SYS_OFFSET failed with %s; " % re.escape(d.path("dev/ptp3")))

    def test_simulated_device_brings_the_clock_into_agreement(self):
        folder = tempfile.mkdtemp(prefix="qvhvsim-")
        self.addCleanup(shutil.rmtree, folder, True)
        status = os.path.join(folder, "status")
        d = self.daemon(BASE.replace("600", "10") + "timesource = hyperv proto hyperv\n",
                        clock="sim:offset=0,freq=0,hyperv=0.5,status=%s" % status)
        add_device(d, 1, "hyperv")
        d.start()
        d.wait_log(r"Time sample from hyperv \(\) using HyperV \(Auth N/A\); delta \+0\.(?:49|50)\d+", timeout=20)
        d.wait_log(r"Local clock stepped \+0\.(?:49|50)\d+ seconds to match hyperv, protocol HyperV", timeout=20)

        def offset():
            try:
                with open(status) as f:
                    values = dict(line.strip().split("=", 1) for line in f if "=" in line)
                return float(values["offset"])
            except (OSError, ValueError, KeyError):
                return None

        # The simulated clock follows the device to within a millisecond.
        harness.wait_for(lambda: (offset() is not None and abs(offset() - 0.5) < 0.001), 40, interval=0.5,
                         what="the simulated clock 0.5 s ahead (now %s)" % offset())
        d.mark()
        d.wait_log(r"25 samples \(\d+ of 25\); delta [+-]0\.000\d+ seconds", timeout=30)


if __name__ == "__main__":
    harness.main()
