#!/usr/bin/env bash
# Measures ombra against two floors of the same job, on corpora from 300 to
# 30,000 packets, from one tenth to three times the big corpus, and on
# packets with 10 MiB of damage:
#
#   cat+fsync   `cat` of every packet into one new file of the same
#               directory, then an fsync of it (the sources stay)
#   parallel    bench/floor.cc: every packet copied with copy_file_range into
#               one new file, an fsync every 4 MiB, and the sources copied
#               before each fsync deleted on 16 threads meanwhile
#
# It also times the binary of an earlier commit ("before", BENCH_OLD_REV) on
# the same corpora, the 30,000-packet spool as the ten runs that binary needs
# for it, and draws time per message and per byte against size as an SVG
# (gnuplot).
#
#   bench/run.sh            full size (about 15 minutes, 9 GB of disk)
#   bench/run.sh --quick    one tenth of the size, three rounds
#   bench/run.sh --series   only the series of small runs and large spools
#                           (below), against the parallel floor
#   bench/run.sh --small    only the small runs of the series (an empty
#                           directory, 10 and 300 packets), 11 rounds, with
#                           each binary's system calls, syncs and thread
#                           starts per run (strace -f -c), which the load of
#                           the machine does not change
#   bench/run.sh --ext4-image
#                           runs in a journalled ext4 made for the purpose in
#                           a 16 GiB image file under BENCH_DIR, mounted by
#                           loop (needs root); the image is unmounted at the
#                           end and kept, with its corpora, for the next run
#
# Environment:
#   BENCH_DIR    work directory (default /tmp/ombra-bench); its file system is
#                what is measured
#   BENCH_SCALE  size factor for the corpora (default 1, 0.1 with --quick);
#                the 300-packet spool and the damaged packets keep their size
#   BENCH_RUNS   rounds; every round runs every command once (default 5, 3 with
#                --quick); medians are quoted
#   BENCH_SWEEP_RUNS
#                rounds for the sizes that only the plot shows (default 3)
#   BUILD_DIR    build directory (default <repo>/build-bench), configured as
#                Release and built before the run
#   OMBRA, MAKE_CORPUS, FLOOR
#                binaries to use instead; nothing is built when all are given
#   OMBRA_OLD    the binary to compare with; without it the commit
#                BENCH_OLD_REV (default da527e5, the last one that took only
#                one catalogue per run) is built in BENCH_DIR; OMBRA_OLD=none
#                leaves the comparison out
#   BENCH_PLOT   where the SVG goes (default <repo>/bench/scaling.svg)
#   BENCH_PROFILE=0
#                skips the callgrind and strace figures
#   BENCH_TMPFS  a tmpfs directory for the RAM disk runs of --series
#                (default /dev/shm/ombra-bench)
#
# The series (--series): an empty directory, a spool of 10 packets, the
# spool's shape at 300 and 3,000 packets (3,000 also on tmpfs), and spools
# of 300 to 100,000 one-message packets, each against the parallel floor,
# with peak memory; ombra and, unless OMBRA_OLD=none, the binary before.
#
# Needs bash, coreutils and git; uses /usr/bin/time for peak memory, setsid to
# keep console output off the terminal, gnuplot for the plot, and valgrind
# and strace when present. Corpora are generated once per set of parameters
# and kept in BENCH_DIR; generation and the fresh copy made for every run are
# never timed.
set -euo pipefail
export LC_ALL=C

quick=0
image=0
series=0
small=0
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    --ext4-image) image=1 ;;
    --series) series=1 ;;
    --small)
      series=1
      small=1
      ;;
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
  ((small)) && runs=${BENCH_RUNS:-11}
fi
profile=${BENCH_PROFILE:-1}
sweep_runs=${BENCH_SWEEP_RUNS:-3}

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

# The parallel floor is started the way ombra is (a subshell in the copy,
# setsid, /usr/bin/time): those starts cost about 1.6 ms, which on a
# 10-packet spool is a third of the floor's own time and would count
# against ombra alone.
floor_launch() { # directory -> runs the floor on it, started as ombra is
  local run=$1
  if ((${#timer[@]})); then
    (cd "$run" && "${detach[@]}" "${timer[@]}" -f '%M' -o /dev/null "$FLOOR" "$run" floor.out --ext PKT)
  else
    (cd "$run" && "${detach[@]}" "$FLOOR" "$run" floor.out --ext PKT)
  fi
}

# ---------------------------------------------------------------- binaries

if [[ -n ${OMBRA:-} && -n ${MAKE_CORPUS:-} && -n ${FLOOR:-} ]]; then
  :
else
  build=${BUILD_DIR:-$repo/build-bench}
  echo "building in $build (Release)" >&2
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DOMBRA_TESTS=OFF >/dev/null
  cmake --build "$build" --target ombra ombra-make-corpus ombra-bench-floor -j "$(nproc)" >/dev/null
  OMBRA=${OMBRA:-$build/ombra}
  MAKE_CORPUS=${MAKE_CORPUS:-$build/tools/ombra-make-corpus}
  FLOOR=${FLOOR:-$build/bench/ombra-bench-floor}
fi
[[ -x $OMBRA ]] || die "no ombra binary at $OMBRA"
[[ -x $MAKE_CORPUS ]] || die "no corpus generator at $MAKE_CORPUS"
[[ -x $FLOOR ]] || die "no parallel floor at $FLOOR"
absolute() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
OMBRA=$(absolute "$OMBRA")
FLOOR=$(absolute "$FLOOR")

if ((image)); then
  # A journalled ext4 with the default mount options: deletions wait for
  # the journal, not for the device, as on most nodes.
  ((EUID == 0)) || die "--ext4-image needs root (mount)"
  mkdir -p "$work"
  work=$(cd "$work" && pwd)
  img=$work/ext4.img
  if [[ ! -f $img ]]; then
    truncate -s 16G "$img"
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

old_rev=${BENCH_OLD_REV:-da527e5}
old_label=
if [[ ${OMBRA_OLD:-} == none ]]; then
  OMBRA_OLD=
elif [[ -z ${OMBRA_OLD:-} ]]; then
  old_src=$work/old-src
  if [[ ! -x $work/old-build/ombra || ! -f $work/old-build/rev || $(<"$work/old-build/rev") != "$old_rev" ]]; then
    echo "building ombra of $old_rev for comparison" >&2
    rm -rf "$old_src" "$work/old-build"
    mkdir -p "$old_src"
    git -C "$repo" archive "$old_rev" | tar -x -C "$old_src" || die "cannot take $old_rev from git"
    cmake -S "$old_src" -B "$work/old-build" -DCMAKE_BUILD_TYPE=Release -DOMBRA_TESTS=OFF >/dev/null
    cmake --build "$work/old-build" --target ombra -j "$(nproc)" >/dev/null
    echo "$old_rev" >"$work/old-build/rev"
  fi
  OMBRA_OLD=$work/old-build/ombra
  old_label=" ($old_rev)"
else
  OMBRA_OLD=$(absolute "$OMBRA_OLD")
fi

# ---------------------------------------------------------------- corpora

declare -A params info_bytes info_messages info_listed info_packets

spool_packets=$(scaled 3000)
big_messages=$(scaled 100000)
big10_messages=$(scaled 10000)
spool_shape="--messages 20-60 --groups 6 --areas 300 --body 280-1400"
spool_args="--seed 1 --packets $spool_packets $spool_shape"
big_args="--seed 2 --packets 5 --groups 1 --areas 300 --body 150-1000"
params[spool]="$spool_args"
params[filter]="$spool_args --areas-bbs 10000 --listed 0.5"
params[big10]="$big_args --messages $big10_messages"
params[big]="$big_args --messages $big_messages"
params[spool300]="--seed 1 --packets 300 $spool_shape"
params[spool30k]="--seed 3 --packets $(scaled 30000) $spool_shape"
# One packet of 200 messages, and the same packet with 10 MiB of junk after
# its header: junk10 holds no byte 2 at all, junkrand is random.
params[nojunk]="--seed 4 --packets 1 --messages 200 --groups 1 --areas 30 --body 280-1400"
params[junk10]="${params[nojunk]} +10 MiB without byte 2"
params[junkrand]="${params[nojunk]} +10 MiB random"
# Sizes that only the plot shows.
params[spool1k]="--seed 5 --packets $(scaled 1000) $spool_shape"
params[spool10k]="--seed 6 --packets $(scaled 10000) $spool_shape"
params[big03]="$big_args --messages $(scaled 30000)"
params[big3]="$big_args --messages $(scaled 300000)"

timed=(spool filter big10 big spool300 spool30k nojunk junk10 junkrand)
existing=(spool filter big10 big) # the corpora of earlier rounds
junk_bytes=$((10 << 20))

# junk10 and junkrand: the packet of nojunk with the junk after its header.
make_junk() { # name -> corpus directory
  local name=$1 dir=$work/corpus/$1 packet
  packet=$(ls "$work/corpus/nojunk"/*.PKT)
  mkdir -p "$dir"
  {
    head -c 58 "$packet"
    if [[ $name == junk10 ]]; then
      head -c $junk_bytes /dev/urandom | tr '\002' '\003'
    else
      head -c $junk_bytes /dev/urandom
    fi
    tail -c +59 "$packet"
  } >"$dir/$(basename "$packet")"
  touch -r "$packet" "$dir/$(basename "$packet")"
  local line
  line=$(<"$work/corpus/nojunk.info")
  [[ $line =~ bytes=([0-9]+) ]] || die "unreadable corpus summary for nojunk: $line"
  echo "${line% bytes=*} bytes=$((BASH_REMATCH[1] + junk_bytes))"
}

generate() {
  local name=$1 dir=$work/corpus/$1 stamp=$work/corpus/$1.params line
  if [[ -f $stamp && -f $work/corpus/$name.info && $(<"$stamp") == "${params[$name]}" && ! $MAKE_CORPUS -nt $stamp ]]; then
    :
  else
    echo "generating $name: ${params[$name]}" >&2
    rm -rf "$dir" "$stamp"
    if [[ $name == junk* ]]; then
      make_junk "$name" >"$work/corpus/$name.info"
    else
      # shellcheck disable=SC2086 # the parameters are words
      "$MAKE_CORPUS" --dir "$dir" ${params[$name]} >"$work/corpus/$name.info"
    fi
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

sweep_only=(spool1k spool10k big03 big3)
# The series of --series: small runs, and spools of one-message packets.
params[spool10]="--seed 9 --packets 10 $spool_shape"
one_shape="--messages 1-1 --groups 6 --areas 300 --body 280-1400"
params[one300]="--seed 10 --packets $(scaled 300) $one_shape"
params[one3k]="--seed 11 --packets $(scaled 3000) $one_shape"
params[one10k]="--seed 12 --packets $(scaled 10000) $one_shape"
params[one30k]="--seed 13 --packets $(scaled 30000) $one_shape"
params[one100k]="--seed 14 --packets $(scaled 100000) $one_shape"
series_names=(empty spool10 spool300 spool spool@tmpfs one300 one3k one10k one30k one100k)
((small)) && series_names=(empty spool10 spool300)
if ((small)); then
  for name in spool10 spool300; do generate "$name"; done
elif ((series)); then
  for name in spool10 spool300 spool one300 one3k one10k one30k one100k; do generate "$name"; done
else
  for name in "${timed[@]}" "${sweep_only[@]}"; do generate "$name"; done
fi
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

floor_run() { # name -> ns for cat + fsync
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

parallel_run() { # name -> ns for the parallel floor on a fresh copy
  local run t0 t1
  run=$(fresh_copy "$1")
  t0=$(now_ns)
  floor_launch "$run" >/dev/null || die "the parallel floor failed on $1"
  t1=$(now_ns)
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

# Runs BINARY on a fresh copy of NAME TIMES times in a row (the copy made
# once) and checks the totals of a single run. Prints "ns rss_kb cpu_ms"
# (user and system time of the last run; 0 without /usr/bin/time).
binary_run() {
  local binary=$1 name=$2 times=${3:-1} run log=$work/logs/$2 t0 t1 rc=0 rss=0 cpu=0 totals usage i
  run=$(fresh_copy "$name")
  t0=$(now_ns)
  for ((i = 0; i < times; i++)); do
    if ((${#timer[@]})); then
      (cd "$run" && "${detach[@]}" "${timer[@]}" -f '%M %U %S' -o "$log.rss" "$binary" >"$log.out" 2>"$log.console") || rc=$?
    else
      (cd "$run" && "${detach[@]}" "$binary" >"$log.out" 2>"$log.console") || rc=$?
    fi
    ((rc == 0)) || die "$binary failed on $name with exit code $rc (see $log.console)"
    if [[ -f $log.rss ]]; then
      usage=$(tail -n 1 "$log.rss")
      if [[ $usage =~ ^([0-9]+)\ ([0-9]+)\.([0-9]+)\ ([0-9]+)\.([0-9]+)$ ]]; then
        ((BASH_REMATCH[1] > rss)) && rss=${BASH_REMATCH[1]}
        cpu=$(((10#${BASH_REMATCH[2]} + 10#${BASH_REMATCH[4]}) * 1000 + (10#${BASH_REMATCH[3]} + 10#${BASH_REMATCH[5]}) * 10))
      fi
    fi
  done
  t1=$(now_ns)
  # Random junk may read as messages; every other corpus is checked.
  if ((times == 1)) && [[ $name != junkrand ]]; then
    totals=$(tr -d '\r' <"$log.console" | tr '\n' ' ')
    [[ $totals =~ .*messages:\ ([0-9]+)\ in,\ ([0-9]+)\ out ]] || die "no closing totals for $name (see $log.console)"
    [[ ${BASH_REMATCH[1]} == "${info_messages[$name]}" && ${BASH_REMATCH[2]} == "${info_listed[$name]}" ]] ||
      die "$name: $binary reports ${BASH_REMATCH[1]} in, ${BASH_REMATCH[2]} out; expected ${info_messages[$name]} in, ${info_listed[$name]} out"
  fi
  echo "$((t1 - t0)) $rss $cpu"
}

# The binary before passes takes a 30,000-packet spool in ten runs.
old_times() { if [[ $1 == spool30k ]]; then echo $(((info_packets[$1] + 3199) / 3200)); else echo 1; fi; }
wants_old() { [[ -n $OMBRA_OLD && $1 != junk* && $1 != nojunk ]]; }

# ---------------------------------------------------------------- the series

fs_text() { # the file system of the work directory, with its mount options
  echo "$(df -T "$work" | tail -n 1 | tr -s ' ' | cut -d' ' -f1,2)" \
    "($(findmnt -no OPTIONS --target "$work" 2>/dev/null || echo 'options unknown'))"
}
secs() { fixed "$1" 1000000000 3; }
rss_text() { (($1 > 0)) && fixed "$1" 1024 1 || echo n/a; }
verdict() { if (($1)); then echo "met"; else echo "NOT met"; fi; }

if ((series)); then
  tmpfs=${BENCH_TMPFS:-/dev/shm/ombra-bench}
  mkdir -p "$tmpfs/corpus" "$work/corpus/empty"
  if ((!small)) && [[ ! -d $tmpfs/corpus/spool || $work/corpus/spool.params -nt $tmpfs/corpus/spool ]]; then
    rm -rf "$tmpfs/corpus/spool"
    cp -a "$work/corpus/spool" "$tmpfs/corpus/spool"
  fi
  # where a series name runs: "spool@tmpfs" is the spool on the RAM disk
  series_root() { if [[ $1 == *@tmpfs ]]; then echo "$tmpfs"; else echo "$work"; fi; }
  series_corpus() { echo "$(series_root "$1")/corpus/${1%@*}"; }
  series_copy() { # name -> a fresh synced copy
    local run
    run=$(series_root "$1")/run/${1%@*}
    mkdir -p "$(dirname "$run")"
    rm -rf "$run"
    cp -a "$(series_corpus "$1")" "$run"
    sync
    echo "$run"
  }
  series_floor() { # name -> ns
    local run t0 t1
    run=$(series_copy "$1")
    t0=$(now_ns)
    floor_launch "$run" >/dev/null || die "the parallel floor failed on $1"
    t1=$(now_ns)
    rm -rf "$run"
    echo $((t1 - t0))
  }
  series_ombra() { # binary name -> "ns rss_kb"; the totals are checked
    local binary=$1 name=$2 run log=$work/logs/series.$2 t0 t1 rc=0 rss=0 want totals
    run=$(series_copy "$name")
    t0=$(now_ns)
    (cd "$run" && "${detach[@]}" "${timer[@]}" ${timer[@]:+-f %M -o "$log.rss"} "$binary" >"$log.out" 2>"$log.console") || rc=$?
    t1=$(now_ns)
    ((rc == 0)) || die "$binary failed on $name with exit code $rc (see $log.console)"
    [[ -f $log.rss ]] && rss=$(tail -n 1 "$log.rss")
    if [[ $name != empty ]]; then
      totals=$(tr -d '\r' <"$log.console" | tr '\n' ' ')
      want=${info_messages[${name%@*}]}
      [[ $totals =~ .*messages:\ ([0-9]+)\ in,\ ([0-9]+)\ out ]] || die "no closing totals for $name (see $log.console)"
      [[ ${BASH_REMATCH[1]} == "$want" ]] || die "$name: $binary reports ${BASH_REMATCH[1]} in; expected $want"
    fi
    rm -rf "$run"
    echo "$((t1 - t0)) $rss"
  }
  declare -A s_par s_ombra s_old s_rss s_old_rss
  binaries=("$OMBRA")
  [[ -n $OMBRA_OLD ]] && binaries+=("$OMBRA_OLD")
  info_messages[empty]=0
  info_packets[empty]=0
  echo "series: $(nproc) cores, $(uname -sr); $work on $(fs_text); tmpfs $tmpfs; $runs rounds" >&2
  for ((round = 1; round <= runs; round++)); do
    for name in "${series_names[@]}"; do
      p=$(series_floor "$name")
      read -r o r < <(series_ombra "$OMBRA" "$name")
      s_par[$name]+=" $p"
      s_ombra[$name]+=" $o"
      ((r > ${s_rss[$name]:-0})) && s_rss[$name]=$r
      line="round $round $name parallel $(secs "$p")s ombra $(secs "$o")s"
      if [[ -n $OMBRA_OLD ]]; then
        read -r b rb < <(series_ombra "$OMBRA_OLD" "$name")
        s_old[$name]+=" $b"
        ((rb > ${s_old_rss[$name]:-0})) && s_old_rss[$name]=$rb
        line+=" before $(secs "$b")s"
      fi
      echo "$line" >&2
    done
  done
  echo
  echo "$OMBRA, medians of $runs rounds, $(nproc) cores, $work on $(fs_text), tmpfs $tmpfs;" \
    "before: ${OMBRA_OLD:-none}${old_label}"
  echo
  echo "| run | packets | messages | parallel ms | ombra ms | ombra/parallel | ombra ns/message | peak RSS MiB | before ms | before/parallel | before RSS MiB |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  declare -A m_par m_ombra m_old
  for name in "${series_names[@]}"; do
    # shellcheck disable=SC2086
    m_par[$name]=$(median ${s_par[$name]})
    # shellcheck disable=SC2086
    m_ombra[$name]=$(median ${s_ombra[$name]})
    # shellcheck disable=SC2086
    [[ -n ${s_old[$name]:-} ]] && m_old[$name]=$(median ${s_old[$name]})
    msgs=${info_messages[${name%@*}]}
    printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$name" "${info_packets[${name%@*}]}" "$msgs" \
      "$(fixed "${m_par[$name]}" 1000000 1)" "$(fixed "${m_ombra[$name]}" 1000000 1)" \
      "$(fixed "${m_ombra[$name]}" "${m_par[$name]}" 2)" \
      "$( ((msgs > 0)) && fixed "${m_ombra[$name]}" "$msgs" 0 || echo -)" "$(rss_text "${s_rss[$name]:-0}")" \
      "$([[ -n ${m_old[$name]:-} ]] && fixed "${m_old[$name]}" 1000000 1 || echo -)" \
      "$([[ -n ${m_old[$name]:-} ]] && fixed "${m_old[$name]}" "${m_par[$name]}" 2 || echo -)" \
      "$(rss_text "${s_old_rss[$name]:-0}")"
  done
  if ((small)); then
    # What a run asks of the system, counted: these do not change with the
    # load of the machine, as the times above do.
    if command -v strace >/dev/null; then
      echo
      echo "| run | binary | system calls | fsync + fdatasync | threads started |"
      echo "|---|---|---:|---:|---:|"
      for name in "${series_names[@]}"; do
        for binary in "${binaries[@]}"; do
          run=$(series_copy "$name")
          out=$work/logs/strace.$name.out
          (cd "$run" && "${detach[@]}" strace -f -c -o "$out" "$binary" >/dev/null 2>&1) || die "strace run failed on $name"
          rm -rf "$run"
          calls=$(awk '$NF == "total" { print $4 }' "$out")
          syncs=$(awk '$NF == "fsync" || $NF == "fdatasync" { n += $4 } END { print n + 0 }' "$out")
          threads=$(awk '$NF == "clone" || $NF == "clone3" { n += $4 } END { print n + 0 }' "$out")
          echo "| $name | $binary | $calls | $syncs | $threads |"
        done
      done
    fi
    r300=$((m_ombra[spool300] * 1000 / m_par[spool300]))
    echo
    echo "| target | now | verdict | command |"
    echo "|---|---:|---|---|"
    echo "| spool300 <= 1.25 x parallel floor | $(fixed $r300 1000 2) | $(verdict $((r300 <= 1250))) | \`bench/run.sh --small\` |"
    exit 0
  fi
  # The plot: time per message against size, one-message packets and the
  # spool's shape, for ombra, the binary before and the parallel floor.
  data=$work/series.dat
  {
    echo "# series packets messages ombra_ns parallel_ns before_ns"
    for name in one300 one3k one10k one30k one100k; do
      echo "one ${info_packets[$name]} ${info_messages[$name]} ${m_ombra[$name]} ${m_par[$name]} ${m_old[$name]:-0}"
    done
    echo
    echo
    for name in spool10 spool300 spool; do
      echo "spool ${info_packets[$name]} ${info_messages[$name]} ${m_ombra[$name]} ${m_par[$name]} ${m_old[$name]:-0}"
    done
  } >"$data"
  plot=${BENCH_PLOT:-$repo/bench/series.svg}
  if command -v gnuplot >/dev/null; then
    before_plot=
    [[ -n $OMBRA_OLD ]] && before_plot=", \"\" index IDX using 2:(\$6/\$3) with linespoints pointtype 9 title \"before\""
    gnuplot <<PLOT || echo "note: gnuplot failed; the figures are in $data" >&2
set terminal svg size 1000,400 dynamic enhanced font "sans,11" background "white"
set output "$plot"
set multiplot layout 1,2 title "Time per message against spool size (medians of $runs rounds; $(nproc) cores, $(df -T "$work" | tail -n 1 | tr -s ' ' | cut -d' ' -f2))"
set logscale x
set grid
set key top right
set yrange [0:*]
set ylabel "ns per message"
set xlabel "one-message packets"
plot "$data" index 0 using 2:(\$4/\$3) with linespoints pointtype 7 title "ombra", "" index 0 using 2:(\$5/\$3) with linespoints pointtype 5 title "parallel floor"${before_plot//IDX/0}
set xlabel "packets of 20-60 messages"
plot "$data" index 1 using 2:(\$4/\$3) with linespoints pointtype 7 title "ombra", "" index 1 using 2:(\$5/\$3) with linespoints pointtype 5 title "parallel floor"${before_plot//IDX/1}
unset multiplot
PLOT
    echo
    echo "plot: $plot (figures in $data)"
  else
    echo
    echo "plot: skipped, gnuplot is not installed (figures in $data)"
  fi
  # per-message time at 100,000 one-message packets over that at 10,000, in thousandths
  per_msg_ratio() { echo $(($1 * info_messages[one10k] * 1000 / ($2 * info_messages[one100k]))); }
  r_lin=$(per_msg_ratio "${m_ombra[one100k]}" "${m_ombra[one10k]}")
  r_lin_floor=$(per_msg_ratio "${m_par[one100k]}" "${m_par[one10k]}")
  r300=$((m_ombra[spool300] * 1000 / m_par[spool300]))
  rtmp=$((m_ombra[spool@tmpfs] * 1000 / m_par[spool@tmpfs]))
  rss100=${s_rss[one100k]:-0}
  # Instructions per message (callgrind, every thread, user space), which
  # the load of the machine does not change: the same ratio, 100,000 over
  # 10,000, for each binary and for the parallel floor. The target is time
  # per message, judged by wall; the instruction ratio tells how much of
  # the growth is the tool's own work rather than the file system's.
  r_instr=
  r_instr_floor=
  if ((profile)) && command -v valgrind >/dev/null; then
    callgrind_total() { # output file, directory, command -> the run's instructions
      local out=$1 dir=$2
      shift 2
      (cd "$dir" && "${detach[@]}" valgrind --tool=callgrind --callgrind-out-file="$out" "$@" >/dev/null 2>&1) || return 1
      awk '$1 == "summary:" || $1 == "totals:" { print $2; exit }' "$out"
    }
    echo
    echo "| binary | one10k instructions per message | one100k instructions per message | ratio |"
    echo "|---|---:|---:|---:|"
    for binary in "${binaries[@]}" "$FLOOR"; do
      declare -A per
      for name in one10k one100k; do
        run=$(series_copy "$name")
        out=$work/logs/callgrind.series.$name.out
        command=("$binary")
        [[ $binary == "$FLOOR" ]] && command+=(. floor.out --ext PKT)
        total=$(callgrind_total "$out" "$run" "${command[@]}") || die "callgrind run of $binary failed on $name"
        rm -rf "$run"
        per[$name]=$(fixed "$total" "${info_messages[$name]}" 0)
      done
      ratio=$((per[one100k] * 1000 / per[one10k]))
      echo "| $([[ $binary == "$FLOOR" ]] && echo "parallel floor" || echo "$binary") | ${per[one10k]} | ${per[one100k]} | $(fixed $ratio 1000 2) |"
      [[ $binary == "$OMBRA" ]] && r_instr=$ratio
      [[ $binary == "$FLOOR" ]] && r_instr_floor=$ratio
    done
  fi
  echo
  echo "| target | now | verdict | command |"
  echo "|---|---:|---|---|"
  echo "| one100k: time per message <= 1.1 x that of one10k, by wall | $(fixed $r_lin 1000 2) (the parallel floor's own: $(fixed $r_lin_floor 1000 2)) | $(verdict $((r_lin <= 1100))) | \`bench/run.sh --series\` |"
  if [[ -n $r_instr ]]; then
    echo "| the same by instructions per message (callgrind) | $(fixed $r_instr 1000 2) (the parallel floor's own: $(fixed "$r_instr_floor" 1000 2)) | $(verdict $((r_instr <= 1100))) | \`bench/run.sh --series\` (\`valgrind --tool=callgrind\`) |"
  else
    echo "| the same by instructions per message (callgrind) | not measured | - | needs valgrind and BENCH_PROFILE=1 |"
  fi
  echo "| one100k: peak RSS <= 12 MiB | $(rss_text "$rss100") MiB | $(verdict $((rss100 > 0 && rss100 <= 12 * 1024))) | \`/usr/bin/time -f %M ombra\` in a fresh copy |"
  echo "| spool on tmpfs <= 1.3 x parallel floor | $(fixed $rtmp 1000 2) | $(verdict $((rtmp <= 1300))) | \`bench/run.sh --series\` (BENCH_TMPFS) |"
  echo "| spool300 <= 1.25 x parallel floor | $(fixed $r300 1000 2) | $(verdict $((r300 <= 1250))) | \`bench/run.sh --series\` |"
  exit 0
fi

declare -A floor_ns par_ns ombra_ns old_ns ombra_cpu rm_ns rss_max read_ns
for name in "${timed[@]}"; do
  floor_ns[$name]=
  par_ns[$name]=
  ombra_ns[$name]=
  old_ns[$name]=
  ombra_cpu[$name]=
  rm_ns[$name]=
  read_ns[$name]=
  rss_max[$name]=0
  cat "$work/corpus/$name"/*.PKT >/dev/null # warm the page cache
done

echo "machine: $(nproc) cores, $(uname -sr); work directory $work on $(fs_text)" >&2
echo "scale $scale, $runs rounds" >&2
for ((round = 1; round <= runs; round++)); do
  for name in "${timed[@]}"; do
    f=$(floor_run "$name")
    p=$(parallel_run "$name")
    read -r o r u < <(binary_run "$OMBRA" "$name")
    if wants_old "$name"; then
      read -r b _ _ < <(binary_run "$OMBRA_OLD" "$name" "$(old_times "$name")")
      old_ns[$name]+=" $b"
    fi
    d=$(rm_run "$name")
    t0=$(now_ns)
    cat "$work/corpus/$name"/*.PKT >/dev/null
    t1=$(now_ns)
    floor_ns[$name]+=" $f"
    par_ns[$name]+=" $p"
    ombra_ns[$name]+=" $o"
    ombra_cpu[$name]+=" $u"
    rm_ns[$name]+=" $d"
    read_ns[$name]+=" $((t1 - t0))"
    ((r > rss_max[$name])) && rss_max[$name]=$r
    printf 'round %d %-8s cat %ss  parallel %ss  ombra %ss (cpu %ss)%s  rm %ss\n' "$round" "$name" "$(secs "$f")" \
      "$(secs "$p")" "$(secs "$o")" "$(fixed "$u" 1000 2)" "$(wants_old "$name" && echo "  before $(secs "$b")s")" \
      "$(secs "$d")" >&2
  done
done
rm -rf "$work/run"/*

# ---------------------------------------------------------------- table

declare -A med_floor med_par med_ombra med_old med_cpu med_rm med_read
for name in "${timed[@]}"; do
  # shellcheck disable=SC2086
  med_floor[$name]=$(median ${floor_ns[$name]})
  # shellcheck disable=SC2086
  med_par[$name]=$(median ${par_ns[$name]})
  # shellcheck disable=SC2086
  med_ombra[$name]=$(median ${ombra_ns[$name]})
  # shellcheck disable=SC2086
  [[ -n ${old_ns[$name]} ]] && med_old[$name]=$(median ${old_ns[$name]})
  # shellcheck disable=SC2086
  med_cpu[$name]=$(median ${ombra_cpu[$name]})
  # shellcheck disable=SC2086
  med_rm[$name]=$(median ${rm_ns[$name]})
  # shellcheck disable=SC2086
  med_read[$name]=$(median ${read_ns[$name]})
done

old_ratio() { [[ -n ${med_old[$1]:-} ]] && fixed "${med_old[$1]}" "${med_par[$1]}" 2 || echo -; }

echo
echo "$OMBRA, scale $scale, medians of $runs rounds," \
  "$(nproc) cores, $work on $(fs_text); before: ${OMBRA_OLD:-none}${old_label}"
echo
echo "| corpus | packets | bytes | messages in / out | cat+fsync s | parallel s | ombra s | ombra/cat | ombra/parallel | before s | before/parallel | msgs/s | peak RSS MiB | ombra CPU s | rm of sources s |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
for name in "${timed[@]}"; do
  printf '| %s | %s | %s | %s / %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$name" \
    "${info_packets[$name]}" "${info_bytes[$name]}" "${info_messages[$name]}" "${info_listed[$name]}" \
    "$(secs "${med_floor[$name]}")" "$(secs "${med_par[$name]}")" "$(secs "${med_ombra[$name]}")" \
    "$(fixed "${med_ombra[$name]}" "${med_floor[$name]}" 2)" "$(fixed "${med_ombra[$name]}" "${med_par[$name]}" 2)" \
    "$([[ -n ${med_old[$name]:-} ]] && secs "${med_old[$name]}" || echo -)" "$(old_ratio "$name")" \
    "$(fixed $((info_messages[$name] * 1000000)) $((med_ombra[$name] / 1000)) 0)" \
    "$(rss_text "${rss_max[$name]}")" "$(fixed "${med_cpu[$name]}" 1000 2)" "$(secs "${med_rm[$name]}")"
done
if [[ -n ${med_old[spool30k]:-} ]]; then
  echo
  echo "before on spool30k: $(old_times spool30k) runs in a row on one copy, as a spool of that size needs without passes"
fi

# ---------------------------------------------------------------- plot

# Time per message and per byte against size, for ombra and the parallel
# floor: the spool from 300 to 30,000 packets, the big corpus from one tenth
# to three times. Sizes in the timed series are taken from it.
declare -A sweep_ombra sweep_par
for name in "${sweep_only[@]}"; do
  sweep_ombra[$name]=
  sweep_par[$name]=
  cat "$work/corpus/$name"/*.PKT >/dev/null
done
for ((round = 1; round <= sweep_runs; round++)); do
  for name in "${sweep_only[@]}"; do
    p=$(parallel_run "$name")
    read -r o r _ < <(binary_run "$OMBRA" "$name")
    sweep_par[$name]+=" $p"
    sweep_ombra[$name]+=" $o"
    printf 'sweep round %d %-8s parallel %ss  ombra %ss  peak RSS %s MiB\n' "$round" "$name" "$(secs "$p")" \
      "$(secs "$o")" "$(rss_text "$r")" >&2
  done
done
rm -rf "$work/run"/*
for name in "${sweep_only[@]}"; do
  # shellcheck disable=SC2086
  med_ombra[$name]=$(median ${sweep_ombra[$name]})
  # shellcheck disable=SC2086
  med_par[$name]=$(median ${sweep_par[$name]})
done
data=$work/scaling.dat
{
  echo "# series size_label packets messages bytes ombra_ns parallel_ns"
  for name in spool300 spool1k spool spool10k spool30k; do
    echo "spool ${info_packets[$name]} ${info_packets[$name]} ${info_messages[$name]} ${info_bytes[$name]} ${med_ombra[$name]} ${med_par[$name]}"
  done | sort -n -k 3
  echo
  echo
  for name in big10 big03 big big3; do
    echo "big $(fixed "${info_messages[$name]}" "${info_messages[big]}" 2) ${info_packets[$name]} ${info_messages[$name]} ${info_bytes[$name]} ${med_ombra[$name]} ${med_par[$name]}"
  done | sort -n -k 4
} >"$data"
plot=${BENCH_PLOT:-$repo/bench/scaling.svg}
if command -v gnuplot >/dev/null; then
  gnuplot <<PLOT || echo "note: gnuplot failed; the figures are in $data" >&2
set terminal svg size 1000,720 dynamic enhanced font "sans,11" background "white"
set output "$plot"
set multiplot layout 2,2 title "Time per message and per byte against size (scale $scale, medians; $(nproc) cores, $(df -T "$work" | tail -n 1 | tr -s ' ' | cut -d' ' -f2))"
set logscale x
set grid
set key top right
set yrange [0:*]
set xlabel "spool packets"
set ylabel "ns per message"
plot "$data" index 0 using 2:(\$6/\$4) with linespoints pointtype 7 title "ombra", "" index 0 using 2:(\$7/\$4) with linespoints pointtype 5 title "parallel floor"
set xlabel "times the big corpus"
plot "$data" index 1 using 2:(\$6/\$4) with linespoints pointtype 7 title "ombra", "" index 1 using 2:(\$7/\$4) with linespoints pointtype 5 title "parallel floor"
set xlabel "spool packets"
set ylabel "ns per byte"
plot "$data" index 0 using 2:(\$6/\$5) with linespoints pointtype 7 title "ombra", "" index 0 using 2:(\$7/\$5) with linespoints pointtype 5 title "parallel floor"
set xlabel "times the big corpus"
plot "$data" index 1 using 2:(\$6/\$5) with linespoints pointtype 7 title "ombra", "" index 1 using 2:(\$7/\$5) with linespoints pointtype 5 title "parallel floor"
unset multiplot
PLOT
  echo
  echo "plot: $plot (figures in $data)"
else
  echo
  echo "plot: skipped, gnuplot is not installed (figures in $data)"
fi
echo
echo "| size | packets | messages | bytes | ombra s | parallel s | ombra/parallel | ombra ns/message | parallel ns/message | ombra ns/byte | parallel ns/byte |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
for name in spool300 spool1k spool spool10k spool30k big10 big03 big big3; do
  printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$name" "${info_packets[$name]}" \
    "${info_messages[$name]}" "${info_bytes[$name]}" "$(secs "${med_ombra[$name]}")" "$(secs "${med_par[$name]}")" \
    "$(fixed "${med_ombra[$name]}" "${med_par[$name]}" 2)" \
    "$(fixed "${med_ombra[$name]}" "${info_messages[$name]}" 0)" "$(fixed "${med_par[$name]}" "${info_messages[$name]}" 0)" \
    "$(fixed "${med_ombra[$name]}" "${info_bytes[$name]}" 2)" "$(fixed "${med_par[$name]}" "${info_bytes[$name]}" 2)"
done

# ---------------------------------------------------------------- targets

r_spool=$((med_ombra[spool] * 1000 / med_floor[spool]))
r_big=$((med_ombra[big] * 1000 / med_floor[big]))
r_filter=$((med_ombra[filter] * 1000 / med_ombra[spool]))
r_30k=$((med_ombra[spool30k] * 1000 / med_par[spool30k]))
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
# 10 MiB of junk against the same packet without it and a read of the junk
junk_allowed=$((2 * med_ombra[nojunk] + med_read[junk10] * junk_bytes / info_bytes[junk10]))
r_instr= # per-message instructions at full size over those at one tenth, once callgrind has run
instr300=

# The table of targets, printed last. Time per message is judged by the
# instructions per message where callgrind ran: the wall time of this
# comparison is paced by the device, which on most machines writes and syncs
# large files faster per byte than small ones (the floor's own ratio shows
# by how much); without callgrind, by the wall time against the floor's.
print_targets() {
  local linear name worse=0 now was list=
  if [[ -n $r_instr ]]; then
    linear="instructions $(fixed $r_instr 1000 3); wall $(fixed $r_scale 1000 3), floor $(fixed $r_floor 1000 3),"
    linear+=" wall against the floor $(fixed $r_norm 1000 3) | $(verdict $((r_instr >= 900 && r_instr <= 1100)))"
  else
    linear="wall $(fixed $r_scale 1000 3), floor $(fixed $r_floor 1000 3), wall against the floor"
    linear+=" $(fixed $r_norm 1000 3) | $(verdict $((r_norm >= 900 && r_norm <= 1100)))"
  fi
  # No worse than before against the parallel floor: within 5 %, about the
  # noise of these disks between rounds.
  for name in "${existing[@]}"; do
    now=$((med_ombra[$name] * 1000 / med_par[$name]))
    list+="${list:+, }$name $(fixed $now 1000 2)"
    if [[ -n ${med_old[$name]:-} ]]; then
      was=$((med_old[$name] * 1000 / med_par[$name]))
      list+=" (before $(fixed $was 1000 2))"
      ((now * 100 > was * 105)) && worse=1
    else
      worse=2
    fi
  done
  echo
  echo "| target | now | verdict | command |"
  echo "|---|---:|---|---|"
  echo "| spool30k in one run <= 1.5 x parallel floor | $(fixed $r_30k 1000 2) ($(secs "${med_ombra[spool30k]}") s against $(secs "${med_par[spool30k]}") s) | $(verdict $((r_30k <= 1500))) | \`bench/run.sh\` (ombra once in a fresh copy; \`ombra-bench-floor DIR floor.out --ext PKT\` in another) |"
  echo "| peak RSS on spool30k <= 12 MiB | $(rss_text "${rss_max[spool30k]}") MiB | $(verdict $((rss_max[spool30k] > 0 && rss_max[spool30k] <= 12 * 1024))) | \`/usr/bin/time -f %M ombra\` in a fresh copy |"
  echo "| junk10 <= 2 x nojunk + read of 10 MiB | $(secs "${med_ombra[junk10]}") s against $(secs $junk_allowed) s (nojunk $(secs "${med_ombra[nojunk]}") s; junkrand $(secs "${med_ombra[junkrand]}") s) | $(verdict $((med_ombra[junk10] <= junk_allowed))) | \`bench/run.sh\`, console to a file |"
  if [[ -n $instr300 ]]; then
    echo "| spool300 <= 3,500 instructions per message | $instr300 | $(verdict $((instr300 <= 3500))) | \`valgrind --tool=callgrind ombra\` in a fresh copy |"
  else
    echo "| spool300 <= 3,500 instructions per message | not measured | - | needs valgrind and BENCH_PROFILE=1 |"
  fi
  echo "| every existing corpus no worse against the parallel floor (ombra/parallel) | $list | $( ((worse == 2)) && echo "no comparison" || verdict $((worse == 0))) | \`bench/run.sh\` |"
  echo "| ombra/cat+fsync <= 1.5 on spool | $(fixed $r_spool 1000 2) | $(verdict $((r_spool <= 1500))) | \`bench/run.sh\` |"
  echo "| ombra/cat+fsync <= 1.3 on big | $(fixed $r_big 1000 2) | $(verdict $((r_big <= 1300))) | \`bench/run.sh\` |"
  echo "| filter <= 1.1 x spool | $(fixed $r_filter 1000 2) | $(verdict $((r_filter <= 1100))) | \`bench/run.sh\` |"
  echo "| peak RSS <= 12 MiB on every corpus | $(rss_text "$rss_worst") MiB | $(verdict $rss_ok) | \`/usr/bin/time -f %M ombra\` |"
  echo "| time/msg at full size within 10% of 1/10 | $linear | \`bench/run.sh\` |"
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
  for name in spool300 "${existing[@]}"; do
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
  instr300=$(fixed "${instructions[spool300]}" "${info_messages[spool300]}" 0)
  echo
  r_instr=$((instructions[big] * info_messages[big10] / info_messages[big] * 1000 / instructions[big10]))
  echo "instructions per message at full size / at one tenth (big): $(fixed $r_instr 1000 3)"
  if command -v callgrind_annotate >/dev/null; then
    for name in spool300 spool big; do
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
