#!/bin/bash
# The PTP slave integration tests at full length (QV_PTP_LONG=1): 5 minutes of tracking instead of
# about one, and the slower variants that `make test` leaves out (also the Telecom Sync flow over
# five lease periods).
BUILD=${1:-build-bench}
cd "$(dirname "$0")/.."
QV_PTP_LONG=1 QV_BUILD_DIR="$(realpath "$BUILD")" QV_SOURCE_DIR="$PWD" /usr/bin/python3 tests/integration/test_ptp_slave.py
QV_PTP_LONG=1 QV_BUILD_DIR="$(realpath "$BUILD")" QV_SOURCE_DIR="$PWD" /usr/bin/python3 tests/integration/test_ptp_telecom.py \
  TelecomTest.test_sync_flow_without_gap_over_five_leases
