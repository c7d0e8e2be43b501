#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a given time.
#
#   tests/fuzz/run.sh SECONDS [TARGET...]
#
# TARGET is one of reader, merge, areas, options, date (all when none is
# given). Environment:
#   OMBRA_FUZZ_BUILD  build directory (default: build-fuzz in the source tree)
#   OMBRA_FUZZ_JOBS   how many targets run at once (default 1)
# Inputs found along the way are kept in BUILD/fuzz-corpus/TARGET, inputs that
# fail in BUILD/fuzz-artifacts/TARGET. The exit status is 1 when any target
# failed.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
seconds="${1:?usage: run.sh SECONDS [TARGET...]}"
shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(reader merge areas options date)
build="${OMBRA_FUZZ_BUILD:-$root/build-fuzz}"
jobs="${OMBRA_FUZZ_JOBS:-1}"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DOMBRA_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target "${targets[@]/#/fuzz_}"

run_target() {
  local t="$1"
  local corpus="$build/fuzz-corpus/$t" artifacts="$build/fuzz-artifacts/$t" log="$build/fuzz-$t.log"
  mkdir -p "$corpus" "$artifacts"
  local status=0
  "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" "$here/seeds/$t" >"$log" 2>&1 || status=$?
  local runs
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  if [ "$status" -eq 0 ]; then
    echo "$t: ${runs:-?} executions in ${seconds}s, no failure"
  else
    echo "$t: FAILED after ${runs:-?} executions (exit $status); see $log and $artifacts"
    grep -E "CHECK FAILED|ERROR:|SUMMARY:" "$log" | head -5 | sed 's/^/  /'
  fi
  return "$status"
}

failed=0
pids=()
names=()
for t in "${targets[@]}"; do
  run_target "$t" &
  pids+=($!)
  names+=("$t")
  if [ ${#pids[@]} -ge "$jobs" ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
    names=("${names[@]:1}")
  fi
done
for p in "${pids[@]}"; do
  wait "$p" || failed=1
done
exit "$failed"
