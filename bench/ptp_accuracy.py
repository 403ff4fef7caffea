#!/usr/bin/python3
"""PTP accuracy: qvsyncd as a slave of a ptp4l grandmaster, against a ptp4l reference slave.

Two namespaces on one bare veth pair (a bridge adds noise), ptp4l 3.1.1 grandmaster with
free_running 1 (its time is the machine's clock), E2E and P2P, Sync 1/s and 8/s. For each case,
in alternating runs repeated QV_PTP_BENCH_REPS times:
  reference  `ptp4l -s` with free_running 1: its clock is the master's, so its printed offsets
             are pure measurement error.
  measure    qvsyncd with clock:testModeEnabled on sim:offset=0,freq=0 (true offset zero too):
             its per-Sync raw offset, before the 65-tap filter, from the Spew line
             "PTP raw offset <n> ns, mean path delay <n> ns".
  steer      qvsyncd steering the simulated clock from three starting points; the simulated
             clock's status file gives the true offset once a second. Beside the true offset's
             mean (bias) stands the mean of the raw offsets the slave measured over the same
             minute ("measured"): their difference is the run's measurement error, and a
             measured mean away from zero is an offset the servo has not yet corrected.
Medians over the repetitions are printed as tables, with the load average and CPU seconds.

What the figures do not claim: ptp4l never steers a clock here (every ptp4l runs free), so there
is no "ptp4l steering" figure; the simulated oscillator has no wander, so steady-state figures are
optimistic against real hardware; both slaves use the same kernel software stamps, so stamping
asymmetry shows as bias in both and is reported apart from RMS; p50/p95 stand beside RMS because
load spikes inflate RMS.

The unicast row (case "UC"): ptp4l as a Telecom unicast master in domain 4 (unicast_listen 1,
inhibit_multicast_service 1), our daemon under ptp:profile Telecom asking for Sync and Delay_Resp
at the case's interval; the reference is a `ptp4l -s` unicast client of the same master (its
unicast_master_table), E2E.

Environment: QV_PTP_BENCH_PARTS (default "reference,measure,steer"), QV_PTP_BENCH_REPS (3),
QV_PTP_BENCH_SECS (seconds per reference/measure run, 120), QV_PTP_BENCH_STEER_SECS (300),
QV_PTP_BENCH_CASES (default "E2E:0,E2E:-3,P2P:0,P2P:-3,UC:-3", mechanism:logSyncInterval),
QV_PTP_BENCH_STARTS (default "0.0005:50,2:-100,-0.3:10", offset s:frequency ppm of the
steering runs). `make bench` runs a short set (QV_PTP_BENCH_QUICK=1, the default there): E2E and
UC at 2^-3, one repetition, 60 s runs, 240 s of steering from +0.5 ms; QV_PTP_BENCH_QUICK=0 gives
the full tables. QV_PTP_BENCH_GAINS=software runs the software gain set on a virtual machine (a
stand-in systemd-detect-virt in the daemon's root answers "none"); the default is the set this
machine selects, which the tables name.
"""
import math
import os
import re
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))
if len(sys.argv) > 1:
    os.environ.setdefault("QV_BUILD_DIR", os.path.abspath(sys.argv[1]))
os.environ.setdefault("QV_SOURCE_DIR", os.path.abspath(os.path.join(HERE, "..")))

import harness  # noqa: E402
import ptp_peers  # noqa: E402

QUICK = os.environ.get("QV_PTP_BENCH_QUICK", "1") == "1"
PARTS = os.environ.get("QV_PTP_BENCH_PARTS", "reference,measure,steer").split(",")
REPS = int(os.environ.get("QV_PTP_BENCH_REPS", "1" if QUICK else "3"))
SECS = float(os.environ.get("QV_PTP_BENCH_SECS", "60" if QUICK else "120"))
STEER_SECS = float(os.environ.get("QV_PTP_BENCH_STEER_SECS", "240" if QUICK else "300"))
CASES = [(c.split(":")[0], int(c.split(":")[1]))
         for c in os.environ.get("QV_PTP_BENCH_CASES",
                                 "E2E:-3,UC:-3" if QUICK else "E2E:0,E2E:-3,P2P:0,P2P:-3,UC:-3").split(",")]
# "machine": the gain set this machine selects (systemd-detect-virt); "software": a stand-in
# systemd-detect-virt in the daemon's root answers "none", so the software set runs even in a VM.
GAIN_SET = os.environ.get("QV_PTP_BENCH_GAINS", "machine")
STARTS = [(float(c.split(":")[0]), float(c.split(":")[1]))
          for c in os.environ.get("QV_PTP_BENCH_STARTS",
                                  "0.0005:50" if QUICK else "0.0005:50,2:-100,-0.3:10").split(",")]

SLAVE = r"PTP is now a [mu]cast slave of"
LOCKED = r"PTP Servo Locked"
GAINS = re.compile(r"PTP servo uses the [^\n]*")


def cpu_seconds(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return float("nan")


def stats(values):
    """mean, RMS, p50 and p95 of |x|, max |x| (same unit as the input)."""
    if not values:
        return None
    a = sorted(abs(v) for v in values)

    def pct(p):
        return a[min(len(a) - 1, int(math.ceil(p / 100.0 * len(a))) - 1)]
    return {"n": len(values), "mean": sum(values) / len(values),
            "rms": math.sqrt(sum(v * v for v in values) / len(values)), "p50": pct(50), "p95": pct(95), "max": a[-1]}


def med(xs):
    xs = [x for x in xs if x is not None and not (isinstance(x, float) and math.isnan(x))]
    return ptp_peers.median(xs) if xs else None


def grandmaster(link, mech, log_sync):
    if mech == "UC":
        cfg = ptp_peers.gm_config("E2E", logSyncInterval=log_sync, logMinDelayReqInterval=log_sync, domainNumber=4,
                                  unicast_listen=1, inhibit_multicast_service=1)
        return ptp_peers.Ptp4l(link.m, link.if_m, link.folder, cfg, name="gm")
    cfg = ptp_peers.gm_config(mech, logSyncInterval=log_sync)
    if mech == "P2P":
        cfg["logMinPdelayReqInterval"] = log_sync
    else:
        cfg["logMinDelayReqInterval"] = log_sync
    return ptp_peers.Ptp4l(link.m, link.if_m, link.folder, cfg, name="gm")


def reference(link, mech, log_sync):
    if mech != "UC":
        return ptp_peers.ReferenceSlave(link, mech)
    table = ("[unicast_master_table]\ntable_id 1\nlogQueryInterval 0\nUDPv4 %s\n[%s]\nunicast_master_table 1\n"
             % (link.addr_m, link.if_s))
    return ptp_peers.ReferenceSlave(link, "E2E", domainNumber=4, logSyncInterval=log_sync,
                                    logMinDelayReqInterval=log_sync, extra=table)


def daemon_conf(mech, test_mode, link, log_sync):
    mode = "clock:testModeEnabled = %s\n" % ("true" if test_mode else "false")
    if mech == "UC":
        return ("log:logLevel = Spew\nptp:enabled = true\nptp:profile = Telecom\nptp:telecomMaster = %s,4\n"
                "ptp:telecomAnnounce = 0\nptp:telecomSync = %d\nptp:telecomDelay = %d\n" % (
                    link.addr_m, log_sync, max(0, log_sync))) + mode
    return ("log:logLevel = Spew\nptp:enabled = true\nptp:profile = %s\nptp:delayTransport = Multicast\n"
            "ptp:dynamicDomain = false\nptp:domainNumber = 0\n" % mech) + mode


def run_reference(mech, log_sync):
    link = ptp_peers.PtpLink()
    gm = ref = None
    try:
        load0 = os.getloadavg()[0]
        gm = grandmaster(link, mech, log_sync)
        ref = reference(link, mech, log_sync)
        started = time.monotonic()
        ref.wait_log(r"LISTENING to UNCALIBRATED", timeout=60)
        t_leave = time.monotonic() - started
        ref.settle()
        first = ref.wait_samples(1)[0][0]
        time.sleep(SECS)
        samples = [s for s in ref.samples() if s[0] >= first + 2]  # the first seconds still settle
        return {"offsets": [s[1] for s in samples], "delays": [s[4] for s in samples], "leave_listening": t_leave,
                "cpu_gm": cpu_seconds(gm.pid), "cpu_slave": cpu_seconds(ref.pid),
                "load": (load0, os.getloadavg()[0])}
    finally:
        for p in (ref, gm):
            if p:
                p.close()
        link.close()


class Ours:
    def __init__(self, link, mech, log_sync, offset, freq, test_mode):
        self.folder = tempfile.mkdtemp(prefix="qvptpbench-")
        self.status = os.path.join(self.folder, "status")
        self.d = harness.Daemon(daemon_conf(mech, test_mode, link, log_sync), netns=link.s,
                                clock="sim:offset=%+g,freq=%+g,status=%s" % (offset, freq, self.status))
        if GAIN_SET == "software":
            stand_in = self.d.path("usr/bin/systemd-detect-virt")
            with open(stand_in, "w") as f:
                f.write("#!/bin/sh\necho none\nexit 1\n")
            os.chmod(stand_in, 0o755)

    def close(self):
        self.d.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def run_measure(mech, log_sync):
    link = ptp_peers.PtpLink()
    gm = ours = None
    try:
        load0 = os.getloadavg()[0]
        gm = grandmaster(link, mech, log_sync)
        ours = Ours(link, mech, log_sync, 0, 0, True)
        ours.d.start()
        ours.d.wait_log(SLAVE, timeout=90)
        ours.d.wait_log(ptp_peers.RAW.pattern, timeout=30)
        mark = len(ours.d.log())
        time.sleep(SECS)
        raw = ptp_peers.RAW.findall(ours.d.log()[mark:])
        gains = GAINS.findall(ours.d.log())
        return {"offsets": [int(a) for a, _ in raw], "delays": [int(b) for _, b in raw],
                "cpu_gm": cpu_seconds(gm.pid), "cpu_slave": cpu_seconds(ours.d.pid),
                "load": (load0, os.getloadavg()[0]), "gains": gains[-1] if gains else "not logged"}
    finally:
        if ours:
            ours.close()
        if gm:
            gm.close()
        link.close()


def first_settled(series, bound_s, hold=60.0):
    """Seconds (from start) after which |true offset| stays within bound for `hold` seconds."""
    start = None
    for t, off in series:
        if abs(off) <= bound_s:
            if start is None:
                start = t
            if t - start >= hold:
                return start
        else:
            start = None
    return None


def run_steer(mech, log_sync, offset, freq):
    link = ptp_peers.PtpLink()
    gm = ours = None
    try:
        load0 = os.getloadavg()[0]
        gm = grandmaster(link, mech, log_sync)
        ours = Ours(link, mech, log_sync, offset, freq, False)
        t0 = time.monotonic()
        ours.d.start(wait_started=False)
        series, events, last, tail_mark = [], {}, None, None
        while time.monotonic() - t0 < STEER_SECS:
            if not ours.d.alive():
                raise AssertionError("qvsyncd exited: " + ours.d.read("qvsyncd.stderr")[-500:])
            now = time.monotonic() - t0
            st = ptp_peers.read_sim_status(ours.status)
            if st and st.get("offset") != last:
                last = st["offset"]
                series.append((now, st["offset"]))
            log = ours.d.log()
            if tail_mark is None and now >= STEER_SECS - 60:
                tail_mark = len(log)
            for name, pat in (("slave", SLAVE), ("locked", LOCKED)):
                if name not in events and re.search(pat, log):
                    events[name] = now
            time.sleep(0.25)
        tail = [off * 1e9 for t, off in series if t >= STEER_SECS - 60]
        # What the slave itself measured over the same minute (raw offsets, slave minus master
        # like the true offset): its mean less the true offset's is this run's measurement error,
        # and a mean far from zero is an offset the servo still sees and has not corrected.
        seen = [int(a) for a, _ in ptp_peers.RAW.findall(ours.d.log()[tail_mark or 0:])]
        return {"seen": stats(seen), "t_slave": events.get("slave"), "t_locked": events.get("locked"),
                "t_10us": first_settled(series, 10e-6), "t_2us": first_settled(series, 2e-6),
                "tail": stats(tail), "steps": len(re.findall(r"Local clock stepped \(servo\)", ours.d.log())),
                "cpu_gm": cpu_seconds(gm.pid), "cpu_slave": cpu_seconds(ours.d.pid),
                "load": (load0, os.getloadavg()[0])}
    finally:
        if ours:
            ours.close()
        if gm:
            gm.close()
        link.close()


def us(v):
    return "-" if v is None else "%.2f" % (v / 1000.0)


def secs(v):
    return "-" if v is None else "%.1f" % v


def guarded(fn, *args):
    try:
        return fn(*args)
    except Exception as e:  # one failed run must not lose the others' figures
        print("   failed: %s" % str(e).splitlines()[0][:300], flush=True)
        return None


def main():
    if os.geteuid() != 0 or not ptp_peers.have_linuxptp():
        print("ptp_accuracy: needs root and linuxptp; skipped")
        return 0
    print("PTP accuracy on a bare veth pair: cases %s, %d repetition(s), %g s per reference/measure run, "
          "%g s per steering run; parts %s; gain set: %s" % (CASES, REPS, SECS, STEER_SECS, ",".join(PARTS), GAIN_SET),
          flush=True)
    res = {}
    for rep in range(REPS):
        for mech, ls in CASES:
            key = (mech, ls)
            r = res.setdefault(key, {"ref": [], "meas": [], "steer": {s: [] for s in STARTS}})
            if "reference" in PARTS:
                print("rep %d %s Sync 2^%d: reference" % (rep + 1, mech, ls), flush=True)
                x = guarded(run_reference, mech, ls)
                if x:
                    r["ref"].append(x)
                    brief(x)
            if "measure" in PARTS:
                print("rep %d %s Sync 2^%d: ours measuring" % (rep + 1, mech, ls), flush=True)
                x = guarded(run_measure, mech, ls)
                if x:
                    r["meas"].append(x)
                    brief(x)
            if "steer" in PARTS:
                for s in STARTS:
                    print("rep %d %s Sync 2^%d: ours steering from offset=%+g,freq=%+g" % ((rep + 1, mech, ls) + s),
                          flush=True)
                    x = guarded(run_steer, mech, ls, *s)
                    if x:
                        r["steer"][s].append(x)
                        brief(x)
    report(res)
    return 0


def brief(x):
    """One line per run, so that the spread over repetitions shows and a cut-off run keeps its figures."""
    if "offsets" in x:
        s = stats(x["offsets"])
        if s:
            print("   %d samples: mean %s RMS %s p50|x| %s p95|x| %s max|x| %s us, delay p50 %s us, load %.2f/%.2f" % (
                s["n"], us(s["mean"]), us(s["rms"]), us(s["p50"]), us(s["p95"]), us(s["max"]),
                us(ptp_peers.median(x["delays"]) if x["delays"] else None), x["load"][0], x["load"][1]), flush=True)
        return
    t = x["tail"] or {}
    seen = (x.get("seen") or {}).get("mean")
    print("   Slave %s s, Locked %s s, 10us %s s, 2us %s s, steps %d; last 60 s: bias %s RMS %s max|x| %s us, "
          "measured mean %s us, load %.2f/%.2f" % (
              secs(x["t_slave"]), secs(x["t_locked"]), secs(x["t_10us"]), secs(x["t_2us"]), x["steps"],
              us(t.get("mean")), us(t.get("rms")), us(t.get("max")), us(seen), x["load"][0], x["load"][1]),
          flush=True)


def report(res):
    def summary(runs):
        st = [stats(x["offsets"]) for x in runs if x["offsets"]]
        return {k: med([s[k] for s in st]) for k in ("n", "mean", "rms", "p50", "p95", "max")} if st else None

    print("\n== Measurement error (ns figures shown in us; medians over repetitions)")
    print("%-14s %-9s %7s %8s %8s %8s %8s %8s %9s %7s %7s %7s %8s" % (
        "case", "slave", "samples", "mean", "RMS", "p50|x|", "p95|x|", "max|x|", "delay p50", "R_meas",
        "CPU gm", "CPU sl", "load"))
    for (mech, ls), r in res.items():
        ref, meas = summary(r["ref"]), summary(r["meas"])
        for name, s, runs in (("ptp4l -s", ref, r["ref"]), ("qvsyncd", meas, r["meas"])):
            if not s:
                print("%-14s %-9s %s" % ("%s 2^%d" % (mech, ls), name, "no data"))
                continue
            delay = med([ptp_peers.median(x["delays"]) for x in runs if x["delays"]])
            ratio = "%.2f" % (meas["rms"] / ref["rms"]) if name == "qvsyncd" and ref and ref["rms"] else "-"
            print("%-14s %-9s %7d %8s %8s %8s %8s %8s %9s %7s %7.2f %7.2f %8s" % (
                "%s 2^%d" % (mech, ls), name, s["n"], us(s["mean"]), us(s["rms"]), us(s["p50"]), us(s["p95"]),
                us(s["max"]), us(delay), ratio, med([x["cpu_gm"] for x in runs]), med([x["cpu_slave"] for x in runs]),
                "%.2f/%.2f" % (med([x["load"][0] for x in runs]), med([x["load"][1] for x in runs]))))
        if r["ref"]:
            print("%-14s ptp4l -s left LISTENING after %s s (median)" % (
                "", secs(med([x["leave_listening"] for x in r["ref"]]))))
        if r["meas"]:
            print("%-14s servo gains: %s" % ("", r["meas"][-1]["gains"]))

    if not any(any(v) for r in res.values() for v in r["steer"].values()):
        return
    print("\n== Steering the simulated clock (seconds from start; true offset over the last 60 s in us)")
    print("%-14s %-18s %6s %6s %6s %6s %5s %8s %8s %8s %8s %8s %7s %8s %8s" % (
        "case", "start", "Slave", "Locked", "10us", "2us", "steps", "bias", "measured", "RMS", "p95|x|", "max|x|",
        "R_ctl", "CPU sl", "load"))
    for (mech, ls), r in res.items():
        ref = summary(r["ref"])
        delay = med([ptp_peers.median(x["delays"]) for x in r["ref"] if x["delays"]])
        for s, runs in r["steer"].items():
            if not runs:
                continue
            tails = [x["tail"] for x in runs if x["tail"]]
            t = {k: med([x[k] for x in tails]) for k in ("mean", "rms", "p95", "max")} if tails else {}
            ratio = "%.2f" % (t["rms"] / ref["rms"]) if t and ref and ref["rms"] else "-"
            seen = med([x["seen"]["mean"] for x in runs if x.get("seen")])
            print("%-14s %-18s %6s %6s %6s %6s %5s %8s %8s %8s %8s %8s %7s %8.2f %8s" % (
                "%s 2^%d" % (mech, ls), "%+g s %+g ppm" % s, secs(med([x["t_slave"] for x in runs])),
                secs(med([x["t_locked"] for x in runs])), secs(med([x["t_10us"] for x in runs])),
                secs(med([x["t_2us"] for x in runs])), med([x["steps"] for x in runs]), us(t.get("mean")),
                us(seen), us(t.get("rms")), us(t.get("p95")), us(t.get("max")), ratio, med([x["cpu_slave"] for x in runs]),
                "%.2f" % med([x["load"][1] for x in runs])))
            if t and delay:
                print("%-14s %-18s |bias| %s a fifth of the reference's median path delay (%.2f us)" % (
                    "", "", "below" if abs(t["mean"]) < delay / 5 else "NOT below", delay / 1000.0))
            meas = summary(r["meas"])
            if t and delay and meas:
                # A slave that drives its measured offset to zero ends with a true offset of minus
                # its mean measurement error (the stamping asymmetry of the link, as our own
                # measuring run with a true offset of zero saw it); what is left beyond that is the
                # servo's own bias.
                own = t["mean"] + meas["mean"]
                print("%-14s %-18s bias beyond our measuring run's mean error (%s us): %s us, %s a fifth of "
                      "the path delay" % ("", "", us(meas["mean"]), us(own),
                                          "below" if abs(own) < delay / 5 else "NOT below"))


if __name__ == "__main__":
    sys.exit(main())
