#!/bin/bash
# Runs every benchmark: the Google Benchmark programs and the scripts under bench/. A second
# argument runs only the benchmarks whose file name contains it (e.g. ntp_load).
set -uo pipefail
BUILD=${1:-build-bench}
ONLY=${2:-}
cd "$(dirname "$0")/.."
for b in "$BUILD"/*_bench; do
  [ -x "$b" ] || continue
  [ -z "$ONLY" ] || [[ "$b" == *"$ONLY"* ]] || continue
  "$b"
done
for s in bench/*.sh bench/*.py; do
  [ -e "$s" ] || continue
  [ -z "$ONLY" ] || [[ "$s" == *"$ONLY"* ]] || continue
  echo "== $s"
  case "$s" in *.py) /usr/bin/python3 "$s" "$BUILD" ;; *) bash "$s" "$BUILD" ;; esac
done
