#!/usr/bin/python3
"""NTP server load: qvsyncd against chronyd, measured alike in the same run.

    bench/ntp_load.py [build-dir] [--seconds S] [--repeats N] [--max-rate R] [--time-limit T]

Each server runs alone in a network namespace of its own with nothing but lo (made here and
removed again), without CAP_SYS_TIME and without touching the clock (qvsyncd on the simulated
clock, chronyd with -x). One load generator (bench/ntp_loadgen.cpp, compiled into the build
folder) sends mode-3 requests to 127.0.0.1:123 at rising rates. At every rate each server is
measured a few times, the two taking turns, so that other work on the machine hits both alike;
the median loss of the repetitions counts. A server leaves the ramp after two rates in a row with
a median loss over 5 % (clearly overloaded). The report gives the median loss per rate, for each server the
highest rate answered with under 1 % loss, the ratio, the resident memory (VmRSS, VmHWM) after
the load, the receive queue of its NTP socket and the CPU time it spent per request.

Needs root (namespaces); without it the benchmark says so and ends. Every step is bounded in
time, and the whole run by --time-limit (what was measured until then is reported)."""
import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)

RATES = [5000, 10000, 15000, 20000, 30000, 40000, 50000, 60000, 70000, 80000, 100000, 120000,
         140000, 160000, 200000, 250000, 300000]
LOSS_LIMIT = 0.01
# A server leaves the ramp after two rates in a row above this median loss: clearly overloaded.
# Below it, loss on a shared machine comes and goes with the scheduling of the server (a server
# with a small receive queue loses 1-3 % at many rates), so the ramp goes on.
STOP_LOSS = 0.05
WAIT_MS = 500        # replies still in flight after the last request
SERVERS = ("qvsyncd", "chronyd")


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("build", nargs="?", default=os.path.join(SOURCE, "build-bench"))
    p.add_argument("--seconds", type=float, default=2.5, help="length of one step")
    p.add_argument("--repeats", type=int, default=3, help="measurements per server and rate")
    p.add_argument("--max-rate", type=int, default=RATES[-1])
    p.add_argument("--time-limit", type=float, default=1500, help="seconds for the whole run")
    return p.parse_args()


class Stop(Exception):
    pass


def on_signal(signum, _frame):
    raise Stop("signal %d" % signum)


# ---- what the kernel and /proc say about a server ----------------------------------------

def proc_status(pid):
    out = {}
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(("VmRSS:", "VmHWM:")):
                    out[line.split(":")[0]] = int(line.split()[1])
    except OSError:
        pass
    return out


def cpu_seconds(pid):
    """User plus system time of every thread of the process."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return 0.0


def port_drops(pid, port=123):
    """Datagrams the kernel dropped on the UDP sockets bound to the port in the server's
    namespace (a full receive queue): the drops column of its /proc/<pid>/net/udp and udp6."""
    total = 0
    for table in ("udp", "udp6"):
        try:
            with open("/proc/%d/net/%s" % (pid, table)) as f:
                lines = f.read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if len(fields) > 12 and fields[1].endswith(":%04X" % port):
                total += int(fields[-1])
    return total


def receive_queue_bytes(ns, port=123):
    """The receive buffer (skmem rb) of the socket on 127.0.0.1:port or the wildcard address."""
    r = ns.run(["ss", "-H", "-uanm", "sport = :%d" % port], check=False)
    for token in r.stdout.replace("(", " ").replace(")", " ").replace(",", " ").split():
        if token.startswith("rb") and token[2:].isdigit():
            return int(token[2:])
    return 0


def load_average():
    """The one-minute load average: other work on the machine shows in every figure."""
    try:
        with open("/proc/loadavg") as f:
            return f.read().split()[0]
    except OSError:
        return "?"


# ---- one measurement ----------------------------------------------------------------------

def loadgen(srv, binary, rate, seconds):
    ns = srv["ns"]
    drops, cpu, t0 = port_drops(srv["pid"]), cpu_seconds(srv["pid"]), time.monotonic()
    r = ns.run([binary, "127.0.0.1", "123", str(rate), str(seconds), str(WAIT_MS)], check=False,
               timeout=seconds + WAIT_MS / 1000 + 30)
    wall = time.monotonic() - t0
    fields = dict(kv.split("=", 1) for kv in r.stdout.split() if "=" in kv)
    if r.returncode != 0 or "loss" not in fields:
        raise RuntimeError("load generator failed (%d): %s" % (r.returncode, r.stderr.strip()))
    res = {k: float(v) for k, v in fields.items()}
    res["queue_drops"] = port_drops(srv["pid"]) - drops
    used = cpu_seconds(srv["pid"]) - cpu
    res["cpu_percent"] = round(100 * used / wall, 1)
    res["cpu_us_per_request"] = round(1e6 * used / res["received"], 2) if res["received"] else None
    res["offered"] = rate
    res["ok"] = res["loss"] < LOSS_LIMIT and res["rate"] >= 0.95 * rate
    return res


def answers(srv, binary):
    try:
        return loadgen(srv, binary, 20, 0.5)["received"] > 0
    except Exception:
        return False


def ramp(servers, binary, args, deadline):
    """Rising rates. At each rate every server still in the ramp is measured `repeats` times,
    the servers taking turns (first one, then the other) so that other work on the machine hits
    both alike; the median loss of the repetitions decides. A server leaves after two rates in a
    row with a median loss over STOP_LOSS. Returns {server: {rate: [step, ...]}} and whether the
    ramp ran to its end (not cut short by the time limit)."""
    steps = {name: {} for name in servers}
    failures = {name: 0 for name in servers}
    for i, rate in enumerate(r for r in RATES if r <= args.max_rate):
        active = [name for name in servers if failures[name] < 2]
        if not active:
            break
        for rep in range(args.repeats):
            order = active if (i + rep) % 2 == 0 else list(reversed(active))
            for name in order:
                if time.monotonic() + args.seconds + 5 > deadline:
                    print("  time limit reached at %d/s" % rate, flush=True)
                    return steps, False
                res = loadgen(servers[name], binary, rate, args.seconds)
                steps[name].setdefault(rate, []).append(res)
                print("  %-8s %7d/s offered %8.0f/s sent  loss %6.2f %%  queue drops %6d  "
                      "cpu %5.1f %%" % (name, rate, res["rate"], 100 * res["loss"],
                                       res["queue_drops"], res["cpu_percent"]), flush=True)
        for name in active:
            ok = handled(steps[name][rate], rate)
            failures[name] = failures[name] + 1 if overloaded(steps[name][rate], rate) else 0
            print("  %-8s %7d/s: median loss %.2f %% -> %s" % (
                name, rate, 100 * median_loss(steps[name][rate]), "ok" if ok else "over"), flush=True)
    return steps, True


def median_loss(runs):
    return statistics.median(r["loss"] for r in runs)


def offered_short(runs, rate):
    """The load generator could not send the rate (the machine is too busy)."""
    return statistics.median(r["rate"] for r in runs) < 0.95 * rate


def overloaded(runs, rate):
    return median_loss(runs) > STOP_LOSS or offered_short(runs, rate)


def handled(runs, rate):
    """Under 1 % loss in the median of the repetitions, with the load actually offered."""
    return median_loss(runs) < LOSS_LIMIT and not offered_short(runs, rate)


# ---- servers ------------------------------------------------------------------------------

def start_servers(harness, binary, closers, report):
    servers = {}
    ns = harness.Netns()
    closers.append(ns.close)
    try:
        daemon = harness.Daemon("ptp:enabled = false\nnetwork:ntpServerEnabled = true\n", netns=ns)
        closers.insert(0, daemon.close)
        daemon.start()
        srv = {"ns": ns, "pid": daemon.pid}
        harness.wait_for(lambda: answers(srv, binary), 10, interval=0.5, what="qvsyncd")
        servers["qvsyncd"] = srv
    except Exception as e:  # report it and still measure the peer
        report["qvsyncd"] = {"error": "qvsyncd failed: %s" % e}

    ns = harness.Netns()
    closers.append(ns.close)
    try:
        chrony = harness.Chronyd(ns, bind="127.0.0.1")
        closers.insert(0, chrony.close)
        srv = {"ns": ns, "pid": chrony.proc.pid}
        harness.wait_for(lambda: answers(srv, binary), 10, interval=0.5, what="chronyd")
        servers["chronyd"] = srv
    except Exception as e:
        report["chronyd"] = {"error": "chronyd failed: %s" % e}
    return servers


def summarise(srv, steps):
    rates = sorted(steps)
    best = max([rate for rate in rates if handled(steps[rate], rate)], default=0)
    cpu = [r["cpu_us_per_request"] for r in steps.get(best, []) if r["cpu_us_per_request"]]
    return {"best": best, "memory_kib": proc_status(srv["pid"]),
            "receive_buffer_bytes": receive_queue_bytes(srv["ns"]),
            "cpu_us_per_request": statistics.median(cpu) if cpu else None,
            "median_loss": {rate: median_loss(steps[rate]) for rate in rates},
            "steps": {rate: steps[rate] for rate in rates}}


def print_tables(report, repeats):
    measured = [name for name in SERVERS if "best" in report.get(name, {})]
    rates = sorted({rate for name in measured for rate in report[name]["median_loss"]})
    print()
    print("median loss of %d repetition%s per rate" % (repeats, "" if repeats == 1 else "s"))
    print("%9s" % "rate/s" + "".join("%12s" % name for name in measured))
    for rate in rates:
        cells = []
        for name in measured:
            loss = report[name]["median_loss"].get(rate)
            cells.append("%12s" % ("-" if loss is None else "%.2f %%" % (100 * loss)))
        print("%9d" % rate + "".join(cells))
    print()
    head = "%-8s %22s %10s %10s %11s %11s" % (
        "server", "highest rate < 1 % loss", "VmRSS KiB", "VmHWM KiB", "rcvbuf KiB", "CPU us/req")
    print(head)
    print("-" * len(head))
    for name in SERVERS:
        r = report.get(name, {})
        if "best" not in r:
            print("%-8s %s" % (name, r.get("error", "not measured")))
            continue
        mem, cpu = r["memory_kib"], r["cpu_us_per_request"]
        print("%-8s %20d/s %10s %10s %11d %11s" % (
            name, r["best"], mem.get("VmRSS", "?"), mem.get("VmHWM", "?"),
            r["receive_buffer_bytes"] // 1024, "-" if cpu is None else "%.1f" % cpu))
    if "ratio" in report:
        print("ratio qvsyncd/chronyd: %.2f" % report["ratio"])
    print("load average %s before, %s after%s" % (
        report.get("load_before", "?"), report.get("load_after", "?"),
        "" if report.get("complete") else "; the ramp was cut short"))


def main():
    args = parse_args()
    os.environ.setdefault("QV_BUILD_DIR", os.path.abspath(args.build))
    sys.path.insert(0, os.path.join(SOURCE, "tests", "integration"))
    import harness  # noqa: E402  (reads QV_BUILD_DIR when imported)

    if os.geteuid() != 0:
        print("ntp_load: needs root (network namespaces); skipped")
        return 0
    deadline = time.monotonic() + args.time_limit
    binary = os.path.join(os.path.abspath(args.build), "ntp_loadgen")
    subprocess.run(["c++", "-O2", "-std=c++17", "-pthread", "-o", binary,
                    os.path.join(HERE, "ntp_loadgen.cpp")], check=True)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    report, closers = {"load_before": load_average(), "complete": False}, []
    try:
        servers = start_servers(harness, binary, closers, report)
        for name in SERVERS:
            if name in report:
                print("  %s" % report[name]["error"], flush=True)
        if servers:
            steps, report["complete"] = ramp(servers, binary, args, deadline)
            for name, srv in servers.items():
                report[name] = summarise(srv, steps[name])
    except Stop as e:
        print("ntp_load: stopped by %s" % e)
    finally:
        for close in closers:
            try:
                close()
            except Exception as e:  # keep cleaning up
                print("ntp_load: cleanup: %s" % e)

    report["load_after"] = load_average()
    q, c = report.get("qvsyncd", {}).get("best"), report.get("chronyd", {}).get("best")
    if q is not None and c:
        report["ratio"] = q / c
    print_tables(report, args.repeats)
    with open(os.path.join(os.path.abspath(args.build), "ntp_load.json"), "w") as f:
        json.dump(report, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
