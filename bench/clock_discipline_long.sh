#!/bin/bash
# The long clock-discipline runs against chronyd on the simulated clock (about 40 minutes): the
# review's four cases at the default settings for 10 minutes each (side by side) and two runs of
# 140 checks at 5 s. make test runs only the short ones.
BUILD=$(realpath "${1:-build-bench}")
cd "$(dirname "$0")/.."
if [ ! -x "$BUILD/qvsyncd" ]; then
  echo "clock discipline: $BUILD/qvsyncd not built" >&2
  exit 1
fi
QV_LONG_TESTS=1 QV_BUILD_DIR="$BUILD" QV_SOURCE_DIR="$PWD" /usr/bin/python3 tests/integration/test_clock_discipline.py
