#!/usr/bin/python3
"""NTP server load: qvsyncd, chronyd and ntpsec's ntpd under the same generator.

    bench/ntp_load.py [build-dir] [--quick] [--seconds S] [--repeats N] [--rates R,R,...]
                      [--loopback-rates R,...] [--time-limit T] [--servers a,b,c] [--pin]

Each server runs alone in a network namespace of its own, behind a veth pair whose other end
(another namespace) holds the load generator (bench/ntp_loadgen.cpp, compiled into the build
folder). Nothing touches the clock: every process runs without CAP_SYS_TIME, qvsyncd on the
simulated clock (synchronised from a chronyd in the generator's namespace, so that its replies
carry the origin timestamp the generator checks), chronyd with -x, ntpd with "disable ntp" and
"disable kernel" in orphan mode. All servers use their default receive buffers.

At every rate each server is measured --repeats times, the servers taking turns in a rotating
order so that other work on the machine hits them alike; the median of the repetitions counts.
The ramp goes past saturation: from 150 k/s on, a server leaves it after two rates in a row
with a median loss over STOP_LOSS. Then the same is done once over loopback (generator in the server's namespace).

Reported per server: highest rate with < 1 % median loss, replies per second at saturation
(the highest median of valid replies per second over the rates), CPU per reply of the server
process alone (/proc/<pid>/stat, utime+stime) at 100 k/s, 150 k/s and at saturation, median and
99th-percentile reply time at those rates and at the highest rate measured, and the idle VmRSS
(before any load). The generator counts its own socket's drops apart from the server's loss and
checks every reply (48 bytes, mode 4, origin = a request it sent, each answered once).

With --pin each server (all its threads) runs alone on the last CPU and the generator on the
first, so that neither preempts the other (the replies' delivery otherwise wakes the generator on
the server's CPU); on a 2-core machine the generator then has one core and its sending rate, not
the server, may set the highest figures (the sent rate is printed beside every step).

Needs root (namespaces); without it the benchmark says so and ends. Every step is bounded in
time, and the whole run by --time-limit (what was measured until then is reported)."""
import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)

# On the 2-core machines this runs on, every server saturates between 50 and 150 k/s.
RATES = [25000, 50000, 75000, 100000, 125000, 150000, 200000, 250000]
QUICK_RATES = [50000, 100000, 150000, 200000]
LOSS_LIMIT = 0.01
STOP_LOSS = 0.25     # two rates in a row above this median loss: well past saturation
WAIT_MS = 300        # replies still in flight after the last request
SERVERS = ("qvsyncd", "chronyd", "ntpd")
CPU_AT = (100000, 150000)


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("build", nargs="?", default=os.path.join(SOURCE, "build-bench"))
    p.add_argument("--quick", action="store_true", help="fewer rates, one run per rate")
    p.add_argument("--seconds", type=float, default=None, help="length of one step")
    p.add_argument("--repeats", type=int, default=3, help="measurements per server and rate")
    p.add_argument("--rates", default=None, help="comma-separated offered rates (veth)")
    p.add_argument("--loopback-rates", default=None, help="rates of the loopback pass ('' skips it)")
    p.add_argument("--servers", default=",".join(SERVERS))
    p.add_argument("--pin", action="store_true",
                   help="server alone on the last CPU, generator on the first")
    p.add_argument("--time-limit", type=float, default=420, help="seconds for the whole run")
    a = p.parse_args()
    if a.seconds is None:
        a.seconds = 1.0
    if a.quick:
        a.repeats = 1
    rates = QUICK_RATES if a.quick else RATES
    a.rates = [int(r) for r in a.rates.split(",")] if a.rates else rates
    if a.loopback_rates is None:
        a.loopback_rates = a.rates
    else:
        a.loopback_rates = [int(r) for r in a.loopback_rates.split(",") if r]
    a.servers = [s for s in a.servers.split(",") if s in SERVERS]
    return a


class Stop(Exception):
    pass


def on_signal(signum, _frame):
    raise Stop("signal %d" % signum)


# ---- what /proc says about a server ---------------------------------------------------------

def vm_rss(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def cpu_ticks(pid):
    """utime + stime of the server process (all its threads), in clock ticks."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except (OSError, IndexError, ValueError):
        return 0


def receive_buffer(ns, port=123):
    """skmem rb of the server's UDP sockets on the port (the largest, in bytes)."""
    r = ns.run(["ss", "-H", "-uanm", "sport = :%d" % port], check=False)
    best = 0
    for token in r.stdout.replace("(", " ").replace(")", " ").replace(",", " ").split():
        if token.startswith("rb") and token[2:].isdigit():
            best = max(best, int(token[2:]))
    return best


def load_average():
    try:
        with open("/proc/loadavg") as f:
            return " ".join(f.read().split()[:3])
    except OSError:
        return "?"


# ---- one measurement ------------------------------------------------------------------------

def loadgen(srv, binary, rate, seconds, loopback):
    ns, target = (srv["server_ns"], "127.0.0.1") if loopback else (srv["client_ns"], srv["address"])
    pid = srv["pid"]
    t0 = cpu_ticks(pid)
    pin = ["taskset", "-c", "0"] if srv.get("pinned") else []
    r = ns.run(pin + [binary, target, "123", str(rate), str(seconds), str(WAIT_MS)], check=False,
               timeout=seconds + WAIT_MS / 1000 + 30)
    used = (cpu_ticks(pid) - t0) / os.sysconf("SC_CLK_TCK")
    fields = dict(kv.split("=", 1) for kv in r.stdout.split() if "=" in kv)
    if r.returncode != 0 or "loss" not in fields:
        raise RuntimeError("load generator failed (%d): %s" % (r.returncode, r.stderr.strip()))
    res = {k: float(v) for k, v in fields.items()}
    res["offered_rate"] = rate
    send_seconds = res["sent"] / res["rate"] if res["rate"] else seconds
    res["replies_per_s"] = res["valid"] / send_seconds if send_seconds else 0
    res["cpu_s"] = used
    res["cpu_us_per_reply"] = 1e6 * used / res["valid"] if res["valid"] else None
    return res


def answers(srv, binary):
    try:
        return loadgen(srv, binary, 20, 0.5, False)["valid"] > 0
    except Exception:
        return False


def med(runs, key):
    vals = [r[key] for r in runs if r.get(key) is not None]
    return statistics.median(vals) if vals else None


def ramp(servers, binary, rates, args, deadline, loopback, repeats):
    """{server: {rate: [step, ...]}} and whether the ramp ran to its end."""
    steps = {name: {} for name in servers}
    failures = {name: 0 for name in servers}
    names = list(servers)
    turn = 0
    for rate in rates:
        active = [n for n in names if failures[n] < 2]
        if not active:
            break
        for rep in range(repeats):
            # Rotate who goes first, so that no server is always measured right after another.
            k = turn % len(active)
            order = active[k:] + active[:k]
            turn += 1
            for name in order:
                if time.monotonic() + args.seconds + 5 > deadline:
                    print("  time limit reached at %d/s" % rate, flush=True)
                    return steps, False
                res = loadgen(servers[name], binary, rate, args.seconds, loopback)
                steps[name].setdefault(rate, []).append(res)
                print("  %-8s %7d/s sent %7.0f/s  replies %7.0f/s  loss %6.2f %%  own drops %5d  "
                      "bad %d  cpu %5.2f us/reply  median %6d us  p99 %6d us" % (
                          name, rate, res["rate"], res["replies_per_s"], 100 * res["loss"],
                          res["own_drops"], res["bad_length"] + res["bad_mode"] + res["unmatched"]
                          + res["duplicate"], res["cpu_us_per_reply"] or 0, res["median_us"],
                          res["p99_us"]), flush=True)
        for name in active:
            # Every server is measured at the rates CPU per reply is compared at.
            if med(steps[name][rate], "loss") > STOP_LOSS and rate >= max(CPU_AT):
                failures[name] += 1
            else:
                failures[name] = 0
    return steps, True


def summarise(steps):
    rates = sorted(steps)
    out = {"per_rate": {}}
    for rate in rates:
        runs = steps[rate]
        out["per_rate"][rate] = {k: med(runs, k) for k in (
            "loss", "rate", "replies_per_s", "cpu_us_per_reply", "median_us", "p99_us",
            "own_drops")}
    pr = out["per_rate"]
    # Offered load actually sent (the generator shares the machine: at high rates it may fall
    # short, and then the rate does not count as handled).
    ok = [r for r in rates if pr[r]["loss"] < LOSS_LIMIT and pr[r]["rate"] >= 0.95 * r]
    out["best"] = max(ok, default=0)
    sat = max(rates, key=lambda r: pr[r]["replies_per_s"], default=None)
    out["saturation_rate"] = sat
    out["replies_at_saturation"] = pr[sat]["replies_per_s"] if sat else 0
    out["cpu_at"] = {r: pr[r]["cpu_us_per_reply"] for r in CPU_AT if r in pr}
    out["cpu_at_saturation"] = pr[sat]["cpu_us_per_reply"] if sat else None
    top = rates[-1] if rates else None
    out["top_rate"] = top
    out["time_at"] = {r: (pr[r]["median_us"], pr[r]["p99_us"]) for r in rates}
    return out


# ---- servers --------------------------------------------------------------------------------

NTPD_CONF = """tos orphan 8 orphanwait 0
disable ntp
disable kernel
restrict 10.231.0.0 mask 255.255.0.0 nomodify
restrict 127.0.0.1
driftfile {dir}/drift
"""


class Ntpd:
    def __init__(self, harness, ns):
        self.stop_process = harness.stop_process  # the harness is imported late, by path
        self.dir = tempfile.mkdtemp(prefix="qvntpd-")
        with open(os.path.join(self.dir, "ntp.conf"), "w") as f:
            f.write(NTPD_CONF.format(dir=self.dir))
        self.log = open(os.path.join(self.dir, "out"), "w")
        binary = os.path.join(harness.PEERS_ROOT, "usr/sbin/ntpd")
        self.proc = subprocess.Popen(ns.exec_prefix() + harness.NOCLK + [
            binary, "-n", "-c", os.path.join(self.dir, "ntp.conf"), "-p",
            os.path.join(self.dir, "ntpd.pid"), "-l", os.path.join(self.dir, "ntpd.log")],
            stdout=self.log, stderr=self.log)
        self.pid = self.proc.pid

    def close(self):
        self.stop_process(self.proc)
        self.log.close()
        subprocess.run(["rm", "-rf", self.dir])


def start_server(harness, name, binary, closers, pin=False):
    pair = harness.VethPair()
    closers.append(pair.close)
    srv = {"server_ns": pair.a, "client_ns": pair.b, "address": pair.addr_a}
    if name == "qvsyncd":
        # Synchronised from a chronyd beside the generator: an unsynchronised server answers
        # with a zero origin, which no client (and not the generator) can match.
        up = harness.Chronyd(pair.b, bind=pair.addr_b)
        closers.insert(0, up.close)
        conf = ("ptp:enabled = false\nnetwork:ntpServerEnabled = true\n"
                "loop:checkInterval = 64\nloop:errorInterval = 15\n"
                "timesource = %s proto ntp samples 2 delay 100\n" % pair.addr_b)
        daemon = harness.Daemon(conf, netns=pair.a)
        closers.insert(0, daemon.close)
        daemon.start()
        srv["pid"] = daemon.pid
        wait = 60
    elif name == "chronyd":
        chrony = harness.Chronyd(pair.a, bind="0.0.0.0")
        closers.insert(0, chrony.close)
        srv["pid"] = chrony.proc.pid
        wait = 15
    else:
        ntpd = Ntpd(harness, pair.a)
        closers.insert(0, ntpd.close)
        srv["pid"] = ntpd.pid
        wait = 30
    harness.wait_for(lambda: answers(srv, binary), wait, interval=1, what=name + " answering")
    if pin:
        # Every thread of the server, and any it starts later, on the last CPU.
        harness.run(["taskset", "-a", "-p", "-c", str(os.cpu_count() - 1), str(srv["pid"])])
        srv["pinned"] = True
    return srv


def fmt(v, pattern="%.2f"):
    return "-" if v is None else pattern % v


def print_report(report, names, title):
    print()
    print("== %s" % title)
    rates = sorted({r for n in names for r in report[n]["per_rate"]})
    print("median loss / replies per second / CPU us per reply / median, p99 reply time us")
    for rate in rates:
        cells = []
        for n in names:
            p = report[n]["per_rate"].get(rate)
            cells.append("%s %6.2f%% %7.0f/s %5s %6s/%-6s" % (
                n[:7], 100 * p["loss"], p["replies_per_s"], fmt(p["cpu_us_per_reply"]),
                fmt(p["median_us"], "%d"), fmt(p["p99_us"], "%d")) if p else "%s -" % n[:7])
        print("%7d  %s" % (rate, " | ".join(cells)))
    print()
    head = "%-8s %10s %12s %10s %9s %9s %9s %13s %9s %9s" % (
        "server", "<1% loss", "replies/s", "at rate", "cpu@100k", "cpu@150k", "cpu@sat",
        "med/p99@sat", "rcvbuf K", "idleRSS K")
    print(head)
    print("-" * len(head))
    for n in names:
        r = report[n]
        sat = r["saturation_rate"]
        t = r["time_at"].get(sat, (None, None))
        print("%-8s %10d %12.0f %10s %9s %9s %9s %13s %9s %9s" % (
            n, r["best"], r["replies_at_saturation"], sat, fmt(r["cpu_at"].get(100000)),
            fmt(r["cpu_at"].get(150000)), fmt(r["cpu_at_saturation"]),
            "%s/%s" % (fmt(t[0], "%d"), fmt(t[1], "%d")), r.get("rcvbuf", 0) // 1024,
            r.get("idle_rss", "?")))
    if "chronyd" in names:
        c = report["chronyd"]
        for n in names:
            if n == "chronyd":
                continue
            r = report[n]

            def ratio(a, b):
                return "-" if not a or not b else "%.2f" % (a / b)
            print("%s / chronyd: <1%%-loss rate %s, replies/s at saturation %s, CPU/reply at "
                  "100k %s, 150k %s, saturation %s, idle VmRSS %s" % (
                      n, ratio(r["best"], c["best"]),
                      ratio(r["replies_at_saturation"], c["replies_at_saturation"]),
                      ratio(r["cpu_at"].get(100000), c["cpu_at"].get(100000)),
                      ratio(r["cpu_at"].get(150000), c["cpu_at"].get(150000)),
                      ratio(r["cpu_at_saturation"], c["cpu_at_saturation"]),
                      ratio(r.get("idle_rss"), c.get("idle_rss"))))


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
    report = {"load_before": load_average(), "seconds": args.seconds, "repeats": args.repeats,
              "cpus": os.cpu_count(), "pinned": args.pin}
    closers, servers = [], {}
    try:
        for name in args.servers:
            try:
                servers[name] = start_server(harness, name, binary, closers, args.pin)
            except Exception as e:  # report it and still measure the others
                report[name] = {"error": str(e)}
                print("  %s failed to start: %s" % (name, e), flush=True)
        time.sleep(2)
        for name, srv in servers.items():
            srv["idle_rss"] = vm_rss(srv["pid"])
            srv["rcvbuf"] = receive_buffer(srv["server_ns"])
        names = list(servers)
        for loopback, rates, repeats in ((False, args.rates, args.repeats),
                                         (True, args.loopback_rates, 1)):
            if not rates:
                continue
            title = "loopback (generator in the server's namespace), 1 run per rate" if loopback \
                else "veth, %d runs per rate, servers in turns" % repeats
            if args.pin:
                title += ", server alone on CPU %d, generator on CPU 0" % (os.cpu_count() - 1)
            print("== %s" % title, flush=True)
            steps, complete = ramp(servers, binary, rates, args, deadline, loopback, repeats)
            key = "loopback" if loopback else "veth"
            report[key] = {}
            for name in names:
                s = summarise(steps[name])
                s["idle_rss"], s["rcvbuf"] = servers[name]["idle_rss"], servers[name]["rcvbuf"]
                report[key][name] = s
            report[key]["complete"] = complete
            print_report(report[key], names, title)
    except Stop as e:
        print("ntp_load: stopped by %s" % e)
    finally:
        for close in closers:
            try:
                close()
            except Exception as e:  # keep cleaning up
                print("ntp_load: cleanup: %s" % e)
    report["load_after"] = load_average()
    print("load average %s before, %s after; %s CPUs" % (
        report["load_before"], report["load_after"], report["cpus"]))
    with open(os.path.join(os.path.abspath(args.build), "ntp_load.json"), "w") as f:
        json.dump(report, f, indent=1, default=str)
    return 0


if __name__ == "__main__":
    sys.exit(main())
