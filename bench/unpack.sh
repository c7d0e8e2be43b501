#!/usr/bin/env bash
# Measures ombra --unpack on a spool of ARCmail bundles against the floor of
# unpacking the same bundles with unzip into a directory and syncing it.
#
#   bench/unpack.sh           200 bundles of 15 packets each, five rounds
#   bench/unpack.sh --quick   one round
#
# Commands, each on a fresh copy of the spool, the copy never timed:
#   floor     unzip -qq -o of every bundle into an empty directory, then
#             sync -f of that directory's file system
#   physical  the physical floor: every member inflated and written to a
#             file of an empty directory (python3's zipfile, one thread),
#             then two syncs of the file system (the packets, then their
#             directory entries and the bundles' deletions)
#   merge     ombra on the packets that unzip gave (no bundles): the merge
#             alone, for comparison
#   unpack    ombra --unpack on the bundles: unpacking (on ext4, every
#             packet of a batch written under its name, one syncfs for the
#             batch, the record and the directory synced, the bundles
#             deleted; elsewhere each packet synced and named) and then the
#             same merge
#
# Environment:
#   BENCH_DIR       work directory (default /tmp/ombra-bench-unpack); its
#                   file system is what is measured
#   BENCH_BUNDLES   bundles (default 200)
#   BENCH_PER_BUNDLE packets per bundle (default 15)
#   BENCH_RUNS      rounds (default 5, 1 with --quick); medians are quoted
#   BUILD_DIR       build directory (default <repo>/build-bench), configured
#                   as Release and built before the run
#   OMBRA, MAKE_CORPUS  binaries to use instead; nothing is built when both
#                   are given
#   OMBRA_OLD       a binary to compare with, run the same way ("before")
#
# Needs bash, coreutils, python3 (to pack the bundles) and unzip (the floor);
# unzip is for this benchmark only: ombra itself runs no outside program.
set -euo pipefail
export LC_ALL=C

runs=${BENCH_RUNS:-5}
for arg in "$@"; do
  case "$arg" in
    --quick) runs=${BENCH_RUNS:-1} ;;
    -h | --help)
      sed -n '2,/^set -euo/p' "$0" | sed '$d' | cut -c3-
      exit 0
      ;;
    *)
      echo "unpack.sh: unknown argument $arg (try --help)" >&2
      exit 2
      ;;
  esac
done
die() {
  echo "unpack.sh: $*" >&2
  exit 1
}
command -v unzip >/dev/null || die "unzip is needed for the floor (apt-get install unzip)"
command -v python3 >/dev/null || die "python3 is needed to pack the bundles"

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=${BENCH_DIR:-/tmp/ombra-bench-unpack}
bundles=${BENCH_BUNDLES:-200}
per_bundle=${BENCH_PER_BUNDLE:-15}

if [[ -z ${OMBRA:-} || -z ${MAKE_CORPUS:-} ]]; then
  build=${BUILD_DIR:-$repo/build-bench}
  echo "building in $build (Release)" >&2
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DOMBRA_TESTS=OFF >/dev/null
  cmake --build "$build" --target ombra ombra-make-corpus -j "$(nproc)" >/dev/null
  OMBRA=${OMBRA:-$build/ombra}
  MAKE_CORPUS=${MAKE_CORPUS:-$build/tools/ombra-make-corpus}
fi
[[ -x $OMBRA ]] || die "no ombra binary at $OMBRA"
[[ -x $MAKE_CORPUS ]] || die "no corpus generator at $MAKE_CORPUS"

# ---------------------------------------------------------------- the spool

packets=$((bundles * per_bundle))
spool=$work/bundles-$bundles-$per_bundle
if [[ ! -f $spool.done ]]; then
  echo "writing $packets packets into $bundles bundles" >&2
  rm -rf "$spool" "$spool.packets"
  mkdir -p "$spool" "$spool.packets"
  "$MAKE_CORPUS" --dir "$spool.packets" --packets "$packets" --messages 5-25 --groups 4 --quiet
  python3 - "$spool.packets" "$spool" "$per_bundle" <<'PY'
import os, sys, zipfile
src, dst, per = sys.argv[1], sys.argv[2], int(sys.argv[3])
names = sorted(os.listdir(src), key=lambda n: (os.stat(os.path.join(src, n)).st_mtime, n))
days = ["MO", "TU", "WE", "TH", "FR", "SA", "SU"]
for b in range(0, len(names), per):
    k = b // per
    bundle = os.path.join(dst, "%08X.%s%d" % (0x10000 + k, days[k % 7], k % 10))
    with zipfile.ZipFile(bundle, "w", zipfile.ZIP_DEFLATED) as z:
        for n in names[b:b + per]:
            z.write(os.path.join(src, n), n.lower())
    first = os.stat(os.path.join(src, names[b]))
    os.utime(bundle, (first.st_mtime, first.st_mtime))
PY
  rm -rf "$spool.packets"
  touch "$spool.done"
fi
bytes=$(du -sb "$spool" | cut -f1)

# ---------------------------------------------------------------- the runs

run_dir=$work/run
fresh() {
  rm -rf "$run_dir"
  mkdir -p "$run_dir"
  cp -p "$spool"/* "$run_dir"/
  sync -f "$run_dir"
}
now() { date +%s.%N; }
seconds() { python3 -c "print('%.3f' % ($2 - $1))"; }

declare -a t_floor t_physical t_merge t_unpack t_old
for ((round = 1; round <= runs; round++)); do
  # the physical floor: inflate and write every member, two syncs
  fresh
  rm -rf "$work/inflated"
  mkdir -p "$work/inflated"
  sync -f "$work/inflated"
  start=$(now)
  python3 - "$run_dir" "$work/inflated" <<'PY'
import os, sys, zipfile
src, dst = sys.argv[1], sys.argv[2]
n = 0
for name in sorted(os.listdir(src)):
    with zipfile.ZipFile(os.path.join(src, name)) as z:
        for member in z.infolist():
            with open(os.path.join(dst, "%08X.PKT" % n), "wb") as out:
                out.write(z.read(member))
            n += 1
PY
  sync -f "$work/inflated"
  sync -f "$work/inflated"
  t_physical+=("$(seconds "$start" "$(now)")")
  rm -rf "$work/inflated"

  # floor: unzip every bundle, then one sync
  fresh
  mkdir -p "$work/unzipped"
  rm -rf "$work/unzipped"/*
  start=$(now)
  for b in "$run_dir"/*; do unzip -qq -o "$b" -d "$work/unzipped"; done
  sync -f "$work/unzipped"
  t_floor+=("$(seconds "$start" "$(now)")")

  # merge alone, on what unzip gave
  rm -rf "$run_dir"
  mv "$work/unzipped" "$run_dir"
  for f in "$run_dir"/*; do mv "$f" "$run_dir/$(basename "$f" | tr a-z A-Z)"; done
  sync -f "$run_dir"
  start=$(now)
  (cd "$run_dir" && setsid "$OMBRA" >/dev/null 2>&1) || die "ombra failed on the unzipped packets"
  t_merge+=("$(seconds "$start" "$(now)")")

  # unpack and merge
  fresh
  start=$(now)
  (cd "$run_dir" && setsid "$OMBRA" --unpack >"$work/unpack.out" 2>&1) || die "ombra --unpack failed"
  t_unpack+=("$(seconds "$start" "$(now)")")
  unpacked=$(grep -c '^Unpacked ' "$work/unpack.out" || true)
  [[ $unpacked == "$bundles" ]] || die "ombra --unpack unpacked $unpacked bundles of $bundles"
  ls "$run_dir" | grep -qiE '\.(mo|tu|we|th|fr|sa|su).$' && die "bundles left behind"

  if [[ -n ${OMBRA_OLD:-} ]]; then
    fresh
    start=$(now)
    (cd "$run_dir" && setsid "$OMBRA_OLD" --unpack >"$work/unpack-old.out" 2>&1) || die "$OMBRA_OLD --unpack failed"
    t_old+=("$(seconds "$start" "$(now)")")
  fi
  echo "round $round: floor ${t_floor[-1]} physical ${t_physical[-1]} merge ${t_merge[-1]} unpack ${t_unpack[-1]}${OMBRA_OLD:+ before ${t_old[-1]}}" >&2
done
rm -rf "$run_dir"

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
floor=$(median "${t_floor[@]}")
physical=$(median "${t_physical[@]}")
merge=$(median "${t_merge[@]}")
unpack=$(median "${t_unpack[@]}")
ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }
echo
echo "$bundles bundles of $per_bundle packets ($packets packets, $bytes bytes of bundles), $(df -T "$work" | awk 'NR == 2 { print $2 }') in $work, median of $runs"
echo
echo "| command | seconds | / floor | every round |"
echo "|---|---|---|---|"
echo "| floor: unzip of every bundle, sync | $floor | 1.00 | ${t_floor[*]} |"
echo "| ombra on the unzipped packets (merge only) | $merge | $(ratio "$merge" "$floor") | ${t_merge[*]} |"
echo "| physical floor: inflate, write, two syncs | $physical | $(ratio "$physical" "$floor") | ${t_physical[*]} |"
echo "| ombra --unpack on the bundles (unpack and merge) | $unpack | $(ratio "$unpack" "$floor") | ${t_unpack[*]} |"
if [[ -n ${OMBRA_OLD:-} ]]; then
  old=$(median "${t_old[@]}")
  echo "| before: $OMBRA_OLD --unpack | $old | $(ratio "$old" "$floor") | ${t_old[*]} |"
fi
echo
echo "ombra --unpack / physical floor: $(ratio "$unpack" "$physical")"
echo
echo "| target | now | verdict |"
echo "|---|---:|---|"
echo "| --unpack <= 0.7 x unzip + sync | $(ratio "$unpack" "$floor") | $(python3 -c "print('met' if $unpack <= 0.7 * $floor else 'NOT met')") |"
