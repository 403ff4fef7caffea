#!/bin/bash
# Runs every test: unit and integration tests of the normal build, the unit tests under
# AddressSanitizer/UBSan, and each fuzz target for a bounded time.
set -uo pipefail
BUILD=${1:-build}; ASAN=${2:-build-asan}; FUZZ=${3:-build-fuzz}; FUZZ_SECONDS=${4:-20}
cd "$(dirname "$0")/.."
passed=0; failed=0; failures=()

note() { if [ "$1" = 0 ]; then passed=$((passed+1)); else failed=$((failed+1)); failures+=("$2"); fi; }

echo "== unit and integration tests"
(cd "$BUILD" && ctest --output-on-failure -j2)
rc=$?; note $rc "ctest ($BUILD)"

echo "== unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
for t in "$ASAN"/test_*; do
  [ -x "$t" ] || continue
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    QV_TEST_DATA="$PWD/tests" "$t" --gtest_brief=1 >"$t.log" 2>&1
  rc=$?; tail -3 "$t.log"; note $rc "$(basename "$t") (sanitizers)"
done

echo "== fuzz targets (${FUZZ_SECONDS}s each)"
for f in "$FUZZ"/*_fuzz; do
  # Only the fuzz programs: their corpus folders end in _fuzz too.
  [ -f "$f" ] && [ -x "$f" ] || continue
  corpus="$FUZZ/corpus-$(basename "$f")"; mkdir -p "$corpus"
  seeds="tests/fuzz/seeds/$(basename "$f")"
  args=("$corpus"); [ -d "$seeds" ] && args+=("$seeds")
  "$f" -max_total_time="$FUZZ_SECONDS" -max_len=4096 -rss_limit_mb=2048 "${args[@]}" >"$f.log" 2>&1
  rc=$?; tail -1 "$f.log"; note $rc "$(basename "$f")"
done

echo
if [ ${#failures[@]} -gt 0 ]; then printf 'FAILED: %s\n' "${failures[@]}"; fi
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
