#!/usr/bin/python3
"""Prints the clock-discipline convergence table from the convergence_bench program.

For each starting offset and oscillator error: did start-up step the clock, the checks and
simulated seconds until the true offset stays within 1 ms and within 100 us, the RMS of the
true offset over the 10 minutes after reaching 100 us, and the frequency learnt for NTP.
Usage: convergence.py [build-dir]   (default build-bench)
"""
import json
import os
import subprocess
import sys


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build-bench"
    prog = os.path.join(build, "convergence_bench")
    if not os.access(prog, os.X_OK):
        print("convergence: %s not built (make bench builds it)" % prog, file=sys.stderr)
        return 1
    out = subprocess.run([prog, "--benchmark_filter=BM_Convergence", "--benchmark_format=json"],
                         capture_output=True, text=True)
    if out.returncode != 0:
        print(out.stderr, file=sys.stderr)
        return out.returncode
    try:
        runs = json.loads(out.stdout)["benchmarks"]
    except (ValueError, KeyError) as e:
        print("convergence: unreadable benchmark output: %s" % e, file=sys.stderr)
        return 1

    def arg(name, key):
        for part in name.split("/"):
            if part.startswith(key + ":"):
                return int(part.split(":", 1)[1])
        return 0

    def num(v, fmt):
        return "never" if v is None or v < 0 else fmt % v

    print("Clock discipline convergence (simulated kernel clock, 3 h run). time<1ms/time<100us:"
          " from then on the true offset stays below the bound until the end of the run;"
          " max>30min and >100us: largest true offset and share of seconds at 100 us or more"
          " from 30 minutes on")
    head = ("interval", "ptp", "noise", "offset", "freq err", "fast slew", "stepped", "checks<1ms", "time<1ms",
            "checks<100us", "time<100us", "RMS 10 min",
            "max>30min", ">100us", "learned freq", "sim time")
    rows = []
    for r in runs:
        name = r["name"]
        rows.append((
            "%d s" % arg(name, "interval_s"),
            "on" if arg(name, "ptp") else "off",
            "%d us" % arg(name, "noise_us"),
            "%+.3f s" % (arg(name, "offset_ms") / 1000.0),
            "%+d ppm" % arg(name, "freq_ppm"),
            "on" if arg(name, "fastslew") else "off",
            "yes" if r.get("stepped") else "no",
            num(r.get("checks_1ms"), "%d"),
            num(r.get("seconds_1ms"), "%.0f s"),
            num(r.get("checks_100us"), "%d"),
            num(r.get("seconds_100us"), "%.0f s"),
            num(r.get("rms_us"), "%.1f us"),
            num(r.get("max_30min_us"), "%.0f us"),
            num(r.get("over_100us_30min_pct"), "%.1f %%"),
            "%+.3f ppm" % r.get("learned_ppm", 0.0),
            "%.0f ms" % r.get("real_time", 0.0),
        ))
    widths = [max(len(h), *(len(row[i]) for row in rows)) for i, h in enumerate(head)]
    line = "  ".join(h.rjust(w) for h, w in zip(head, widths))
    print(line)
    print("-" * len(line))
    for row in rows:
        print("  ".join(c.rjust(w) for c, w in zip(row, widths)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
