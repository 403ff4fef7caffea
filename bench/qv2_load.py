#!/usr/bin/python3
"""QV2 server load and qvprobe latency.

    bench/qv2_load.py [build-dir] [--seconds S] [--repeats N] [--probes N] [--time-limit T]

One qvsyncd (simulated clock, NTP server on) runs alone in a namespace with only lo. The load
generator (bench/qv2_loadgen.cpp, compiled into the build folder) sends, at rising rates, QV2
Noop, the 568-byte QV2 Stats and, for comparison in the same run, NTP mode-3 requests; the
kinds take turns at every rate and the median loss of the repetitions counts. Reported: the
highest rate each kind is answered at under 1 % loss. Then `qvprobe -stats` wall-clock latency
(process start included; median and p99) against the idle daemon, and again while the daemon
is in a long time check (a timesource that never answers) and a peer sends Sync twice a second.
Needs root (namespaces)."""
import argparse
import json
import os
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
RATES = [5000, 10000, 20000, 30000, 40000, 60000, 80000, 100000, 120000, 140000, 160000, 200000]
KINDS = ("noop", "stats", "ntp")
LOSS_LIMIT = 0.01
CONF = ("ptp:enabled = false\nnetwork:ntpServerEnabled = true\nlog:logLevel = Info\n"
        "loop:checkInterval = 600\nloop:errorInterval = 600\n")
# A check that takes long: samples from a server behind a veth end of the namespace whose peer
# is down, with a fixed neighbour entry, so every request vanishes (time-outs; a closed port
# would fail at once).
LONG_CHECK = "timesource = 10.231.251.2 proto ntp samples 8\n"


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("build", nargs="?", default=os.path.join(SOURCE, "build-bench"))
    p.add_argument("--seconds", type=float, default=2.0)
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--probes", type=int, default=100)
    p.add_argument("--time-limit", type=float, default=600)
    p.add_argument("--no-ramp", action="store_true", help="only the qvprobe latencies")
    return p.parse_args()


def loadgen(ns, binary, kind, rate, seconds):
    port = "123" if kind == "ntp" else "9909"
    r = ns.run([binary, "127.0.0.1", port, str(rate), str(seconds), "500", kind], check=False,
               timeout=seconds + 30)
    fields = dict(kv.split("=", 1) for kv in r.stdout.split() if "=" in kv)
    if r.returncode != 0 or "loss" not in fields:
        raise RuntimeError("load generator failed: %s" % r.stderr.strip())
    return {k: float(v) for k, v in fields.items()}


def ramp(ns, binary, args, deadline):
    best, table, out = {k: None for k in KINDS}, [], set()
    for rate in RATES:
        if time.monotonic() > deadline or len(out) == len(KINDS):
            break
        row = {"rate": rate}
        for kind in KINDS:
            if kind in out:
                continue
            losses = []
            for _ in range(args.repeats):
                res = loadgen(ns, binary, kind, rate, args.seconds)
                losses.append(res["loss"] if res["rate"] >= 0.95 * rate else 1.0)
            loss = statistics.median(losses)
            row[kind] = loss
            if loss < LOSS_LIMIT:
                best[kind] = rate
            elif loss > 0.05:
                out.add(kind)
        table.append(row)
        print("  %7d/s  " % rate + "  ".join("%s %6s" % (k, "-" if k not in row else "%.2f%%" % (100 * row[k]))
                                            for k in KINDS), flush=True)
    return best, table


def probe_latency(d, n):
    prog = d.path("opt/quorvan/bin/qvprobe")
    times = []
    for _ in range(n):
        t0 = time.monotonic()
        r = subprocess.run(d.netns.exec_prefix() + [prog, "-stats"], env=d.env(), capture_output=True)
        times.append((time.monotonic() - t0) * 1000)
        if r.returncode != 0:
            raise RuntimeError("qvprobe -stats failed: %s" % r.stderr)
    times.sort()
    return {"median_ms": round(statistics.median(times), 2), "p99_ms": round(times[int(0.99 * (len(times) - 1))], 2),
            "max_ms": round(times[-1], 2)}


def main():
    args = parse_args()
    os.environ.setdefault("QV_BUILD_DIR", os.path.abspath(args.build))
    sys.path.insert(0, os.path.join(SOURCE, "tests", "integration"))
    import harness  # noqa: E402
    import qv2lib  # noqa: E402
    if os.geteuid() != 0:
        print("qv2_load: needs root (network namespaces); skipped")
        return 0
    deadline = time.monotonic() + args.time_limit
    binary = os.path.join(os.path.abspath(args.build), "qv2_loadgen")
    subprocess.run(["c++", "-O2", "-std=c++17", "-pthread", "-o", binary, os.path.join(HERE, "qv2_loadgen.cpp")],
                   check=True)
    report = {}
    d = harness.Daemon(CONF)
    try:
        d.start()
        print("QV2 and NTP requests answered by one daemon (median loss of %d tries per rate):" % args.repeats)
        report["best"], report["table"] = ({k: None for k in KINDS}, []) if args.no_ramp else \
            ramp(d.netns, binary, args, deadline)
        report["idle_latency"] = probe_latency(d, args.probes)

        # A long time check, and a peer asking for Sync twice a second meanwhile.
        for cmd in (["link", "add", "qvd0", "type", "veth", "peer", "name", "qvd1"],
                    ["addr", "add", "10.231.251.1/24", "dev", "qvd0"], ["link", "set", "qvd0", "up"],
                    ["neigh", "add", "10.231.251.2", "lladdr", "02:00:00:00:00:02", "dev", "qvd0", "nud", "permanent"]):
            harness.run(["ip", "-n", d.netns.name] + cmd)
        d.write_conf(CONF + LONG_CHECK)
        d.mark()
        d.signal(1)
        d.wait_log("Reload parameters signal received", timeout=20)
        stop = threading.Event()

        def syncer():
            code = ("import sys, time; sys.path.insert(0, %r)\nimport qv2lib\nc = qv2lib.Client(timeout=0.4)\n"
                    "for _ in range(400):\n    c.request(qv2lib.SYNC)\n    time.sleep(0.5)\n"
                    % os.path.join(SOURCE, "tests", "integration"))
            p = subprocess.Popen(d.netns.exec_prefix() + [sys.executable, "-c", code])
            stop.wait()
            p.kill()
            p.wait()
        t = threading.Thread(target=syncer)
        t.start()
        try:
            time.sleep(4)  # the check is under way (16 s of unanswered samples)
            out = subprocess.run(d.netns.exec_prefix() + [d.path("opt/quorvan/bin/qvprobe"), "-stats"], env=d.env(),
                                 capture_output=True, text=True).stdout
            report["check_in_progress_before"] = "Sync in Progress            Yes" in out
            report["busy_latency"] = probe_latency(d, args.probes)
            out = subprocess.run(d.netns.exec_prefix() + [d.path("opt/quorvan/bin/qvprobe"), "-stats"], env=d.env(),
                                 capture_output=True, text=True).stdout
            report["check_in_progress_after"] = "Sync in Progress            Yes" in out
        finally:
            stop.set()
            t.join()
    finally:
        if os.environ.get("QV2_LOAD_LOG"):
            print(d.log()[-3000:])
        d.close()
    print("\nhighest rate under 1 %% loss: QV2 Noop %s/s, QV2 Stats (568 bytes) %s/s, NTP %s/s" % (
        report["best"]["noop"], report["best"]["stats"], report["best"]["ntp"]))
    print("qvprobe -stats latency, idle daemon:            median %(median_ms)s ms, p99 %(p99_ms)s ms" % report["idle_latency"])
    print("qvprobe -stats latency, long check + Sync 2/s:  median %(median_ms)s ms, p99 %(p99_ms)s ms" % report["busy_latency"]
          + " (check in progress before: %s, after: %s)" % tuple(
              "yes" if report.get(k) else "no" for k in ("check_in_progress_before", "check_in_progress_after")))
    with open(os.path.join(os.path.abspath(args.build), "qv2_load.json"), "w") as f:
        json.dump(report, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
