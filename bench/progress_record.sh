#!/usr/bin/env bash
# What the progress record costs: two builds of ombra, one without the
# record and one with it, run in turn on fresh copies of the spool corpus
# (the same parameters as bench/run.sh's "spool"), with medians of the wall
# time and their ratio.
#
#   bench/progress_record.sh BEFORE AFTER [--ext4-image]
#
#   BEFORE, AFTER  the two ombra binaries (Release builds)
#   --ext4-image   runs in a journalled ext4 made for the purpose in a 1 GiB
#                  image under BENCH_DIR, mounted by loop (needs root)
#
# Environment: BENCH_DIR (default /tmp/ombra-bench-record), BENCH_RUNS
# (rounds, default 15; each runs both binaries once, in alternating order),
# BENCH_SCALE (default 1), MAKE_CORPUS (default build-bench's generator).
set -euo pipefail
export LC_ALL=C

(($# >= 2)) || { sed -n '2,/^set -euo/p' "$0" | sed '$d' | cut -c3-; exit 2; }
before=$(realpath "$1")
after=$(realpath "$2")
image=0
[[ ${3:-} == --ext4-image ]] && image=1
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=${BENCH_DIR:-/tmp/ombra-bench-record}
runs=${BENCH_RUNS:-15}
scale=${BENCH_SCALE:-1}
make_corpus=${MAKE_CORPUS:-$repo/build-bench/tools/ombra-make-corpus}
for f in "$before" "$after" "$make_corpus"; do [[ -x $f ]] || { echo "no executable $f" >&2; exit 1; }; done

mkdir -p "$work"
if ((image)); then
  ((EUID == 0)) || { echo "--ext4-image needs root" >&2; exit 1; }
  img=$work/ext4.img
  [[ -f $img ]] || { truncate -s 1G "$img" && mkfs.ext4 -q -F "$img"; }
  mnt=$work/ext4
  mkdir -p "$mnt"
  mountpoint -q "$mnt" || mount -o loop "$img" "$mnt"
  trap 'umount "$mnt"' EXIT
  work=$mnt
fi

packets=$(awk -v s="$scale" 'BEGIN { n = int(3000 * s); print n < 1 ? 1 : n }')
params="--seed 1 --packets $packets --messages 20-60 --groups 6 --areas 300 --body 280-1400"
corpus=$work/spool
if [[ ! -f $corpus.params || $(<"$corpus.params") != "$params" ]]; then
  rm -rf "$corpus"
  # shellcheck disable=SC2086 # the parameters are words
  "$make_corpus" --dir "$corpus" $params >"$corpus.info"
  printf '%s' "$params" >"$corpus.params"
fi

one_run() { # binary -> ns
  local run=$work/run t0 t1
  rm -rf "$run"
  cp -a "$corpus" "$run"
  sync
  t0=$(date +%s%N)
  (cd "$run" && setsid -w "$1" >/dev/null 2>"$work/console") || { echo "$1 failed" >&2; exit 1; }
  t1=$(date +%s%N)
  echo $((t1 - t0))
}

median() {
  local sorted n
  mapfile -t sorted < <(printf '%s\n' "$@" | sort -n)
  n=${#sorted[@]}
  echo "${sorted[n / 2]}"
}

echo "work directory $work on $(df -T "$work" | tail -n 1 | tr -s ' ' | cut -d' ' -f2), $runs rounds, $packets packets" >&2
t_before=() t_after=()
for ((round = 1; round <= runs; round++)); do
  if ((round % 2)); then
    t_before+=("$(one_run "$before")")
    t_after+=("$(one_run "$after")")
  else
    t_after+=("$(one_run "$after")")
    t_before+=("$(one_run "$before")")
  fi
  printf 'round %d  before %d ms  after %d ms\n' "$round" $((t_before[-1] / 1000000)) $((t_after[-1] / 1000000)) >&2
done
flushes=$(tr '\r' '\n' <"$work/console" | grep -c 'msgs: Sorting' || true)
rm -rf "$work/run"
mb=$(median "${t_before[@]}")
ma=$(median "${t_after[@]}")
echo "median before: $((mb / 1000000)).$(printf '%03d' $(((mb / 1000) % 1000))) ms"
echo "median after:  $((ma / 1000000)).$(printf '%03d' $(((ma / 1000) % 1000))) ms"
echo "after/before:  $(awk -v a="$ma" -v b="$mb" 'BEGIN { printf "%.4f", a / b }')"
echo "flushes per run: $flushes"
