#!/bin/sh
# The long crash run: kills the tool at every counted call of several spools
# (plain kills and simulated power failures; with records and ombra.d planted
# in the inbound; with the records outside it, --state), and kills the
# recovering run in turn at calls spread over its phases; recovers crash
# states on another loop device than the one they were killed on, and power
# loss states of btrfs (its image cloned while the run works) after btrfs has
# replayed its log; after each, a complete run must have lost and repeated
# nothing. Prints the figures of each part. The loop device and btrfs parts
# need root (and btrfs-progs), and skip themselves otherwise.
#
#   tests/crash/long_crash_test.sh [build directory]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
binary=$build/tests/crash/ombra_crash_tests
if [ ! -x "$binary" ]; then
  echo "no $binary: build the tests first (ninja -C $build)" >&2
  exit 2
fi
OMBRA_CRASH_LONG=1 TZ=UTC exec "$binary" --gtest_filter='Crash.*'
