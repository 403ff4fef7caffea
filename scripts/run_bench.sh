#!/bin/bash
# Runs every benchmark: the Google Benchmark programs and the scripts under bench/.
set -uo pipefail
BUILD=${1:-build-bench}
cd "$(dirname "$0")/.."
for b in "$BUILD"/*_bench; do [ -x "$b" ] && "$b"; done
for s in bench/*.sh bench/*.py; do
  [ -e "$s" ] || continue
  echo "== $s"
  case "$s" in *.py) /usr/bin/python3 "$s" "$BUILD" ;; *) bash "$s" "$BUILD" ;; esac
done
