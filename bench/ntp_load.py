#!/usr/bin/python3
"""NTP server load: client requests at rising rates to qvsyncd and, in the same run, to chronyd,
each alone in a private network namespace on 127.0.0.1:123. For each server it reports the
highest rate answered with under 1 % loss and its resident memory; then the ratio.

    bench/ntp_load.py [build-dir] [--seconds S] [--max-rate R] [--tries N]

Needs root (namespaces). The load generator (bench/ntp_loadgen.cpp) is compiled into the build
folder. Every request loop is bounded in count and time and only reaches 127.0.0.1 inside the
namespace."""
import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)

RATES = [1000, 2000, 5000, 10000, 20000, 40000, 60000, 80000, 100000, 130000, 160000, 200000, 250000, 300000]
LOSS_LIMIT = 0.01


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("build", nargs="?", default=os.path.join(SOURCE, "build-bench"))
    p.add_argument("--seconds", type=float, default=3.0)
    p.add_argument("--max-rate", type=int, default=RATES[-1])
    p.add_argument("--tries", type=int, default=3)
    return p.parse_args()


def rss_kib(pid):
    out = {}
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(("VmRSS:", "VmHWM:")):
                    out[line.split(":")[0]] = int(line.split()[1])
    except OSError:
        pass
    return out


def udp_counters(ns):
    lines = [line.split() for line in ns.run(["cat", "/proc/net/snmp"]).stdout.splitlines()
             if line.startswith("Udp:")]
    return dict(zip(lines[0][1:], map(int, lines[1][1:])))


def loadgen(ns, binary, rate, seconds):
    before = udp_counters(ns)
    r = ns.run([binary, "127.0.0.1", "123", str(rate), str(seconds), "500"], check=False, timeout=seconds + 30)
    after = udp_counters(ns)
    fields = dict(kv.split("=") for kv in r.stdout.split())
    if not fields:
        raise RuntimeError("load generator failed: %s" % r.stderr)
    res = {k: float(v) for k, v in fields.items()}
    # Datagrams the kernel dropped because a receive queue was full (the server's: the load
    # generator's own queue is made large enough).
    res["rcvbuf_drops"] = after.get("RcvbufErrors", 0) - before.get("RcvbufErrors", 0)
    return res


def answers(ns, binary):
    try:
        return loadgen(ns, binary, 20, 0.5)["received"] > 0
    except Exception:
        return False


def ramp(servers, binary, args):
    """Rising rates, each server in turn at every rate (so that other load on the machine hits
    both alike); a server drops out after two rates in a row over the loss limit."""
    for srv in servers.values():
        srv.update(best=0, failures=0, steps=[])
    for rate in [r for r in RATES if r <= args.max_rate]:
        for name, srv in servers.items():
            if srv["failures"] >= 2:
                continue
            # Other work on the machine causes short bursts of loss: a rate counts as handled
            # when one of a few tries stays under the limit.
            for attempt in range(args.tries):
                res = loadgen(srv["ns"], binary, rate, args.seconds)
                res["offered"] = rate
                res["try"] = attempt + 1
                srv["steps"].append(res)
                ok = res["loss"] < LOSS_LIMIT and res["rate"] >= 0.95 * rate
                if ok:
                    break
            print("  %-8s %7d/s offered  %9.0f/s sent  loss %6.2f %% (receive-queue drops %d)  %s (try %d)" % (
                name, rate, res["rate"], 100 * res["loss"], res["rcvbuf_drops"], "ok" if ok else "over",
                res["try"]), flush=True)
            if ok:
                srv["best"], srv["failures"] = rate, 0
            else:
                srv["failures"] += 1
        if all(srv["failures"] >= 2 for srv in servers.values()):
            break


def main():
    args = parse_args()
    os.environ.setdefault("QV_BUILD_DIR", os.path.abspath(args.build))
    sys.path.insert(0, os.path.join(SOURCE, "tests", "integration"))
    import harness  # noqa: E402  (reads QV_BUILD_DIR when imported)

    if os.geteuid() != 0:
        print("ntp_load: needs root (network namespaces); skipped")
        return 0
    binary = os.path.join(os.path.abspath(args.build), "ntp_loadgen")
    subprocess.run(["c++", "-O2", "-std=c++17", "-pthread", "-o", binary, os.path.join(HERE, "ntp_loadgen.cpp")],
                   check=True)
    report, servers, closers = {}, {}, []
    try:
        # A veth pair gives the namespace a multicast-capable interface, which the daemon's
        # listeners need; both servers get the same kind of namespace.
        pair = harness.VethPair()
        closers.append(pair.close)
        ns = pair.b
        try:
            daemon = harness.Daemon("ptp:enabled = false\nnetwork:ntpServerEnabled = true\n", netns=ns)
            closers.insert(0, daemon.close)
            daemon.start()
            if answers(ns, binary):
                servers["qvsyncd"] = {"ns": ns, "pid": daemon.pid}
            else:
                report["qvsyncd"] = {"best": 0, "error": "qvsyncd does not answer NTP in this build"}
        except Exception as e:  # report it and still measure the peer
            report["qvsyncd"] = {"best": 0, "error": "qvsyncd failed: %s" % e}

        pair = harness.VethPair()
        closers.append(pair.close)
        ns = pair.b
        try:
            chrony = harness.Chronyd(ns, bind="127.0.0.1")
            closers.insert(0, chrony.close)
            harness.wait_for(lambda: answers(ns, binary), 10, interval=0.5, what="chronyd")
            servers["chronyd"] = {"ns": ns, "pid": chrony.proc.pid}
        except Exception as e:
            report["chronyd"] = {"best": 0, "error": "chronyd failed: %s" % e}

        for name in report:
            print("  %s: %s" % (name, report[name]["error"]), flush=True)
        ramp(servers, binary, args)
        for name, srv in servers.items():
            report[name] = {"best": srv["best"], "steps": srv["steps"], "memory_kib": rss_kib(srv["pid"])}
    finally:
        for close in closers:
            close()

    print()
    for name in ("qvsyncd", "chronyd"):
        r = report[name]
        mem = r.get("memory_kib", {})
        print("%-8s highest rate under 1 %% loss: %7d/s   RSS %s KiB (peak %s KiB)%s" % (
            name, r["best"], mem.get("VmRSS", "?"), mem.get("VmHWM", "?"),
            "   [%s]" % r["error"] if "error" in r else ""))
    if report["chronyd"]["best"]:
        report["ratio"] = report["qvsyncd"]["best"] / report["chronyd"]["best"]
        print("ratio qvsyncd/chronyd: %.2f" % report["ratio"])
    with open(os.path.join(os.path.abspath(args.build), "ntp_load.json"), "w") as f:
        json.dump(report, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
