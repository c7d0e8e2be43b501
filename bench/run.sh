#!/usr/bin/env bash
# Measures ombra against the floor of copying the same bytes once: `cat` of
# every packet into one new file of the same directory, then an fsync of it.
#
#   bench/run.sh            full size (about 15 minutes, 2.5 GB of disk)
#   bench/run.sh --quick    one tenth of the size, three rounds
#   bench/run.sh --ext4-image
#                           runs in a journalled ext4 made for the purpose in
#                           a 4 GiB image file under BENCH_DIR, mounted by
#                           loop (needs root); the image is unmounted at the
#                           end and kept, with its corpora, for the next run
#
# Environment:
#   BENCH_DIR    work directory (default /tmp/ombra-bench); its file system is
#                what is measured
#   BENCH_SCALE  size factor for the spool and big corpora (default 1, 0.1 with
#                --quick)
#   BENCH_RUNS   rounds; every round runs every command once (default 5, 3 with
#                --quick); medians are quoted
#   BUILD_DIR    build directory (default <repo>/build-bench), configured as
#                Release and built before the run
#   OMBRA, MAKE_CORPUS
#                binaries to use instead; nothing is built when both are given
#   BENCH_PROFILE=0
#                skips the callgrind and strace figures
#
# Needs bash and coreutils; uses /usr/bin/time for peak memory, setsid to keep
# console output off the terminal, and valgrind and strace when present.
# Corpora are generated once per set of parameters and kept in BENCH_DIR;
# generation and the fresh copy made for every run are never timed.
set -euo pipefail
export LC_ALL=C

quick=0
image=0
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    --ext4-image) image=1 ;;
    -h | --help)
      sed -n '2,/^set -euo/p' "$0" | sed '$d' | cut -c3-
      exit 0
      ;;
    *)
      echo "run.sh: unknown argument $arg (try --help)" >&2
      exit 2
      ;;
  esac
done

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=${BENCH_DIR:-/tmp/ombra-bench}
if ((quick)); then
  scale=${BENCH_SCALE:-0.1}
  runs=${BENCH_RUNS:-3}
else
  scale=${BENCH_SCALE:-1}
  runs=${BENCH_RUNS:-5}
fi
profile=${BENCH_PROFILE:-1}

# ---------------------------------------------------------------- helpers

die() {
  echo "run.sh: $*" >&2
  exit 1
}

# A decimal such as 0.1 or 2.5 in thousandths.
milli() {
  local v=$1 whole frac
  [[ $v =~ ^[0-9]*(\.[0-9]*)?$ ]] || die "not a number: $v"
  whole=${v%%.*}
  frac=
  [[ $v == *.* ]] && frac=${v#*.}
  frac=${frac}000
  frac=${frac:0:3}
  echo $((10#${whole:-0} * 1000 + 10#$frac))
}

scale_milli=$(milli "$scale")
((scale_milli > 0)) || die "BENCH_SCALE must be above 0"

scaled() { # n -> n * scale, at least 1
  local v=$(($1 * scale_milli / 1000))
  ((v < 1)) && v=1
  echo "$v"
}

# Fixed point: fixed VALUE DIVISOR DECIMALS -> VALUE / DIVISOR, rounded.
fixed() {
  local value=$1 divisor=$2 decimals=$3 factor=1 i q
  for ((i = 0; i < decimals; i++)); do factor=$((factor * 10)); done
  q=$(((value * factor + divisor / 2) / divisor))
  if ((decimals == 0)); then
    echo "$q"
  else
    printf '%d.%0*d' $((q / factor)) "$decimals" $((q % factor))
  fi
}

median() { # numbers... -> median (mean of the middle two for an even count)
  local sorted n
  mapfile -t sorted < <(printf '%s\n' "$@" | sort -n)
  n=${#sorted[@]}
  if ((n % 2)); then
    echo "${sorted[n / 2]}"
  else
    echo $(((sorted[n / 2 - 1] + sorted[n / 2]) / 2))
  fi
}

now_ns() { date +%s%N; }

detach=()
if command -v setsid >/dev/null; then
  detach=(setsid -w)
else
  echo "note: setsid not found; console output of ombra may reach the terminal and cost time" >&2
fi
timer=()
[[ -x /usr/bin/time ]] && timer=(/usr/bin/time)

# ---------------------------------------------------------------- binaries

if [[ -n ${OMBRA:-} && -n ${MAKE_CORPUS:-} ]]; then
  :
else
  build=${BUILD_DIR:-$repo/build-bench}
  echo "building in $build (Release)" >&2
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DOMBRA_TESTS=OFF >/dev/null
  cmake --build "$build" --target ombra ombra-make-corpus -j "$(nproc)" >/dev/null
  OMBRA=${OMBRA:-$build/ombra}
  MAKE_CORPUS=${MAKE_CORPUS:-$build/tools/ombra-make-corpus}
fi
[[ -x $OMBRA ]] || die "no ombra binary at $OMBRA"
[[ -x $MAKE_CORPUS ]] || die "no corpus generator at $MAKE_CORPUS"
OMBRA=$(cd "$(dirname "$OMBRA")" && pwd)/$(basename "$OMBRA")

if ((image)); then
  # A journalled ext4 with the default mount options: deletions wait for
  # the journal, not for the device, as on most nodes.
  ((EUID == 0)) || die "--ext4-image needs root (mount)"
  mkdir -p "$work"
  work=$(cd "$work" && pwd)
  img=$work/ext4.img
  if [[ ! -f $img ]]; then
    truncate -s 4G "$img"
    mkfs.ext4 -q -F "$img" || die "mkfs.ext4 failed"
  fi
  mnt=$work/ext4
  mkdir -p "$mnt"
  mountpoint -q "$mnt" || mount -o loop "$img" "$mnt" || die "cannot mount $img"
  trap 'umount "$mnt"' EXIT
  work=$mnt
fi

mkdir -p "$work/corpus" "$work/run" "$work/logs"
work=$(cd "$work" && pwd)

# ---------------------------------------------------------------- corpora

declare -A params info_bytes info_messages info_listed info_packets

spool_packets=$(scaled 3000)
big_messages=$(scaled 100000)
big10_messages=$(scaled 10000)
spool_args="--seed 1 --packets $spool_packets --messages 20-60 --groups 6 --areas 300 --body 280-1400"
big_args="--seed 2 --packets 5 --groups 1 --areas 300 --body 150-1000"
params[spool]="$spool_args"
params[filter]="$spool_args --areas-bbs 10000 --listed 0.5"
params[big10]="$big_args --messages $big10_messages"
params[big]="$big_args --messages $big_messages"

timed=(spool filter big10 big)

generate() {
  local name=$1 dir=$work/corpus/$1 stamp=$work/corpus/$1.params line
  if [[ -f $stamp && -f $work/corpus/$name.info && $(<"$stamp") == "${params[$name]}" && ! $MAKE_CORPUS -nt $stamp ]]; then
    :
  else
    echo "generating $name: ${params[$name]}" >&2
    rm -rf "$dir" "$stamp"
    # shellcheck disable=SC2086 # the parameters are words
    "$MAKE_CORPUS" --dir "$dir" ${params[$name]} >"$work/corpus/$name.info"
    printf '%s' "${params[$name]}" >"$stamp"
  fi
  line=$(<"$work/corpus/$name.info")
  [[ $line =~ packets=([0-9]+)\ messages=([0-9]+)\ echomail=[0-9]+\ listed=([0-9]+)\ bytes=([0-9]+) ]] ||
    die "unreadable corpus summary for $name: $line"
  info_packets[$name]=${BASH_REMATCH[1]}
  info_messages[$name]=${BASH_REMATCH[2]}
  info_listed[$name]=${BASH_REMATCH[3]}
  info_bytes[$name]=${BASH_REMATCH[4]}
}

for name in "${timed[@]}"; do generate "$name"; done
sync

# ---------------------------------------------------------------- one run each

fresh_copy() { # name -> path of a fresh copy, synced, caches warm
  local run=$work/run/$1
  rm -rf "$run"
  cp -a "$work/corpus/$1" "$run"
  rm -f "$run/floor.out"
  sync
  echo "$run"
}

floor_run() { # name -> ns
  local dir=$work/corpus/$1 t0 t1
  rm -f "$dir/floor.out"
  sync
  t0=$(now_ns)
  cat "$dir"/*.PKT >"$dir/floor.out"
  sync "$dir/floor.out"
  t1=$(now_ns)
  rm -f "$dir/floor.out"
  echo $((t1 - t0))
}

rm_run() { # name -> ns to delete the packet files of a fresh copy
  local run t0 t1
  run=$(fresh_copy "$1")
  t0=$(now_ns)
  rm -f "$run"/*.PKT
  t1=$(now_ns)
  echo $((t1 - t0))
}

# Runs ombra on a fresh copy and checks its totals. Prints "ns rss_kb cpu_ms"
# (user and system time; 0 without /usr/bin/time).
ombra_run() {
  local name=$1 run log=$work/logs/$1 t0 t1 rc=0 rss=0 cpu=0 totals usage
  run=$(fresh_copy "$name")
  t0=$(now_ns)
  if ((${#timer[@]})); then
    (cd "$run" && "${detach[@]}" "${timer[@]}" -f '%M %U %S' -o "$log.rss" "$OMBRA" >"$log.out" 2>"$log.console") || rc=$?
  else
    (cd "$run" && "${detach[@]}" "$OMBRA" >"$log.out" 2>"$log.console") || rc=$?
  fi
  t1=$(now_ns)
  ((rc == 0)) || die "ombra failed on $name with exit code $rc (see $log.console)"
  totals=$(tr -d '\r' <"$log.console" | tr '\n' ' ')
  [[ $totals =~ .*messages:\ ([0-9]+)\ in,\ ([0-9]+)\ out ]] || die "no closing totals for $name (see $log.console)"
  [[ ${BASH_REMATCH[1]} == "${info_messages[$name]}" && ${BASH_REMATCH[2]} == "${info_listed[$name]}" ]] ||
    die "$name: ombra reports ${BASH_REMATCH[1]} in, ${BASH_REMATCH[2]} out; expected ${info_messages[$name]} in, ${info_listed[$name]} out"
  if [[ -f $log.rss ]]; then
    usage=$(tail -n 1 "$log.rss")
    if [[ $usage =~ ^([0-9]+)\ ([0-9]+)\.([0-9]+)\ ([0-9]+)\.([0-9]+)$ ]]; then
      rss=${BASH_REMATCH[1]}
      cpu=$(((10#${BASH_REMATCH[2]} + 10#${BASH_REMATCH[4]}) * 1000 + (10#${BASH_REMATCH[3]} + 10#${BASH_REMATCH[5]}) * 10))
    fi
  fi
  echo "$((t1 - t0)) $rss $cpu"
}

declare -A floor_ns ombra_ns ombra_cpu rm_ns rss_max
for name in "${timed[@]}"; do
  floor_ns[$name]=
  ombra_ns[$name]=
  ombra_cpu[$name]=
  rm_ns[$name]=
  rss_max[$name]=0
  cat "$work/corpus/$name"/*.PKT >/dev/null # warm the page cache
done

fs_text() { # the file system of the work directory, with its mount options
  echo "$(df -T "$work" | tail -n 1 | tr -s ' ' | cut -d' ' -f1,2)" \
    "($(findmnt -no OPTIONS --target "$work" 2>/dev/null || echo 'options unknown'))"
}
echo "machine: $(nproc) cores, $(uname -sr); work directory $work on $(fs_text)" >&2
echo "scale $scale, $runs rounds" >&2
for ((round = 1; round <= runs; round++)); do
  for name in "${timed[@]}"; do
    f=$(floor_run "$name")
    read -r o r u < <(ombra_run "$name")
    d=$(rm_run "$name")
    floor_ns[$name]+=" $f"
    ombra_ns[$name]+=" $o"
    ombra_cpu[$name]+=" $u"
    rm_ns[$name]+=" $d"
    ((r > rss_max[$name])) && rss_max[$name]=$r
    printf 'round %d %-7s floor %ss  ombra %ss (cpu %ss)  rm %ss\n' "$round" "$name" "$(fixed "$f" 1000000000 3)" \
      "$(fixed "$o" 1000000000 3)" "$(fixed "$u" 1000 2)" "$(fixed "$d" 1000000000 3)" >&2
  done
done
rm -rf "$work/run"/*

# ---------------------------------------------------------------- table

declare -A med_floor med_ombra med_cpu med_rm
for name in "${timed[@]}"; do
  # shellcheck disable=SC2086
  med_floor[$name]=$(median ${floor_ns[$name]})
  # shellcheck disable=SC2086
  med_ombra[$name]=$(median ${ombra_ns[$name]})
  # shellcheck disable=SC2086
  med_cpu[$name]=$(median ${ombra_cpu[$name]})
  # shellcheck disable=SC2086
  med_rm[$name]=$(median ${rm_ns[$name]})
done

rss_text() { (($1 > 0)) && fixed "$1" 1024 1 || echo n/a; }

echo
echo "$OMBRA, scale $scale, medians of $runs rounds," \
  "$(nproc) cores, $work on $(fs_text)"
echo
echo "| corpus | packets | bytes | messages in / out | floor s | ombra s | ombra/floor | msgs/s | peak RSS MiB | ombra CPU s | rm of sources s |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
for name in "${timed[@]}"; do
  printf '| %s | %s | %s | %s / %s | %s | %s | %s | %s | %s | %s | %s |\n' "$name" "${info_packets[$name]}" \
    "${info_bytes[$name]}" "${info_messages[$name]}" "${info_listed[$name]}" \
    "$(fixed "${med_floor[$name]}" 1000000000 3)" "$(fixed "${med_ombra[$name]}" 1000000000 3)" \
    "$(fixed "${med_ombra[$name]}" "${med_floor[$name]}" 2)" \
    "$(fixed $((info_messages[$name] * 1000000)) $((med_ombra[$name] / 1000)) 0)" \
    "$(rss_text "${rss_max[$name]}")" "$(fixed "${med_cpu[$name]}" 1000 2)" "$(fixed "${med_rm[$name]}" 1000000000 3)"
done

# ---------------------------------------------------------------- targets

verdict() { if (($1)); then echo "met"; else echo "NOT met"; fi; }
r_spool=$((med_ombra[spool] * 1000 / med_floor[spool]))
r_big=$((med_ombra[big] * 1000 / med_floor[big]))
r_filter=$((med_ombra[filter] * 1000 / med_ombra[spool]))
# per-message time at full size over that at one tenth, in thousandths
r_scale=$((med_ombra[big] * info_messages[big10] * 1000 / (med_ombra[big10] * info_messages[big])))
# the same for the floor, per byte: how far the machine itself is from linear
# (in microseconds and kilobytes, which keeps the products inside 64 bits)
r_floor=$((med_floor[big] / 1000 * (info_bytes[big10] / 1000) * 1000 / (med_floor[big10] / 1000 * (info_bytes[big] / 1000))))
# ombra's per-message time in units of the floor's time at the same size
r_norm=$((r_scale * 1000 / r_floor))
ns_per_msg() { fixed "${med_ombra[$1]}" "${info_messages[$1]}" 0; }
echo
echo "time per message: big at 1/10 $(ns_per_msg big10) ns, big at full size $(ns_per_msg big) ns;" \
  "full size / one tenth = $(fixed $r_scale 1000 3)"
echo "the floor per byte, full size / one tenth = $(fixed $r_floor 1000 3) (the machine's own departure from" \
  "linear: larger writes and syncs go faster per byte); ombra's ratio in units of the floor's = $(fixed $r_norm 1000 3)"
rss_ok=1
rss_worst=0
for name in "${timed[@]}"; do
  ((rss_max[$name] > rss_worst)) && rss_worst=${rss_max[$name]}
  ((rss_max[$name] == 0 || rss_max[$name] > 12 * 1024)) && rss_ok=0
done
r_instr= # per-message instructions at full size over those at one tenth, once callgrind has run

# The table of targets, printed last. Time per message is judged by the
# instructions per message where callgrind ran: the wall time of this
# comparison is paced by the device, which on most machines writes and syncs
# large files faster per byte than small ones (the floor's own ratio shows
# by how much); without callgrind, by the wall time against the floor's.
print_targets() {
  local linear
  if [[ -n $r_instr ]]; then
    linear="instructions $(fixed $r_instr 1000 3); wall $(fixed $r_scale 1000 3), floor $(fixed $r_floor 1000 3),"
    linear+=" wall against the floor $(fixed $r_norm 1000 3) | $(verdict $((r_instr >= 900 && r_instr <= 1100)))"
  else
    linear="wall $(fixed $r_scale 1000 3), floor $(fixed $r_floor 1000 3), wall against the floor"
    linear+=" $(fixed $r_norm 1000 3) | $(verdict $((r_norm >= 900 && r_norm <= 1100)))"
  fi
  echo
  echo "| target | now | verdict |"
  echo "|---|---:|---|"
  echo "| ombra/floor <= 1.5 on spool | $(fixed $r_spool 1000 2) | $(verdict $((r_spool <= 1500))) |"
  echo "| ombra/floor <= 1.3 on big | $(fixed $r_big 1000 2) | $(verdict $((r_big <= 1300))) |"
  echo "| filter <= 1.1 x spool | $(fixed $r_filter 1000 2) | $(verdict $((r_filter <= 1100))) |"
  echo "| peak RSS <= 12 MiB on every corpus | $(rss_text "$rss_worst") MiB | $(verdict $rss_ok) |"
  echo "| time/msg at full size within 10% of 1/10 | $linear |"
}

# ---------------------------------------------------------------- profiles

if ((profile == 0)); then
  print_targets
  exit 0
fi

echo
if command -v valgrind >/dev/null; then
  echo "instructions per message (callgrind; these counts do not depend on the load of the machine):"
  echo
  echo "| corpus | messages | instructions | per message |"
  echo "|---|---:|---:|---:|"
  declare -A instructions
  for name in "${timed[@]}"; do
    echo "callgrind on $name" >&2
    run=$(fresh_copy "$name")
    out=$work/logs/callgrind.$name.out
    (cd "$run" && "${detach[@]}" valgrind --tool=callgrind --callgrind-out-file="$out" "$OMBRA" \
      >/dev/null 2>"$work/logs/callgrind.$name.log") || die "callgrind run failed on $name"
    total=
    while read -r key value; do
      [[ $key == summary: || $key == totals: ]] && total=$value
    done <"$out"
    [[ $total =~ ^[0-9]+$ ]] || die "no instruction total in $out"
    instructions[$name]=$total
    echo "| $name | ${info_messages[$name]} | $total | $(fixed "$total" "${info_messages[$name]}" 0) |"
  done
  echo
  r_instr=$((instructions[big] * info_messages[big10] / info_messages[big] * 1000 / instructions[big10]))
  echo "instructions per message at full size / at one tenth (big): $(fixed $r_instr 1000 3)"
  if command -v callgrind_annotate >/dev/null; then
    for name in spool filter big; do
      echo
      echo "top functions by own instructions, $name:"
      echo '```'
      n=0
      while IFS= read -r line; do
        [[ $line =~ ^\ *[0-9,]+\ \( ]] || continue
        line=${line% \[*}   # the binary
        line=${line/\?\?\?:/} # no source file known
        echo "${line:0:140}"
        ((++n < 14)) || break
      done < <(callgrind_annotate --threshold=95 "$work/logs/callgrind.$name.out" 2>/dev/null || true)
      echo '```'
    done
  fi
else
  echo "instructions per message: skipped, valgrind is not installed"
fi

echo
if command -v strace >/dev/null; then
  echo "system calls per message (strace -c -f):"
  for name in spool big; do
    run=$(fresh_copy "$name")
    out=$work/logs/strace.$name.txt
    (cd "$run" && "${detach[@]}" strace -c -f -S calls -o "$out" "$OMBRA" >/dev/null 2>/dev/null) ||
      die "strace run failed on $name"
    calls=0
    top=()
    while read -r -a f; do
      [[ ${f[0]} =~ ^[0-9.]+$ ]] || continue
      if [[ ${f[-1]} == total ]]; then
        calls=${f[3]}
      elif ((${#top[@]} < 8)); then
        top+=("${f[-1]} ${f[3]}")
      fi
    done <"$out"
    echo
    echo "$name: ${info_messages[$name]} messages in ${info_packets[$name]} packets, $calls system calls," \
      "$(fixed "$calls" "${info_messages[$name]}" 2) per message; most frequent:"
    printf '  %s\n' "${top[@]}"
  done
else
  echo "system calls per message: skipped, strace is not installed"
fi
rm -rf "$work/run"/*
print_targets
