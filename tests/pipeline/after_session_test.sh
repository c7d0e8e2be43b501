#!/usr/bin/env bash
# ombra-after-session with stand-ins for ombra and the tosser, which note
# how they were run: the options the settings give ombra, what each of
# ombra's exit statuses leads to, the settings refused, and the two locks
# (a run that waits too long, a run that finds one already waiting, the
# descriptors the programs it starts inherit). Every setting comes from the
# environment, which wins over /etc/default/ombra, so the file of an
# installed package does not count here. The real ombra, crashmail and the
# installed files are tried by tests/package/examples.sh.
#
#   after_session_test.sh PATH-OF-THE-SCRIPT
set -euo pipefail
script=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/ombra-pipeline-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/inb"

cat >"$work/bin/ombra" <<'EOF'
#!/bin/sh
printf '%s\n' "$*" >"$FAKE/ombra.args"
ls -l /proc/$$/fd/ >"$FAKE/ombra.fds"
[ -z "${FAKE_OMBRA_SAYS:-}" ] || echo "$FAKE_OMBRA_SAYS" >&2
exit "${FAKE_OMBRA_STATUS:-0}"
EOF
cat >"$work/bin/toss" <<'EOF'
#!/bin/sh
ls -l /proc/$$/fd/ >"$FAKE/toss.fds"
echo "tossed" >"$FAKE/tossed"
[ -z "${FAKE_TOSS_SAYS:-}" ] || echo "$FAKE_TOSS_SAYS"
exit "${FAKE_TOSS_STATUS:-0}"
EOF
chmod 0755 "$work/bin/ombra" "$work/bin/toss"

failures=0
fail() { echo "FAILED: $1" >&2; failures=$((failures + 1)); }

# run NAME EXPECTED-STATUS [VARIABLE=VALUE...]: one run with the defaults
# below, changed by the assignments given.
run() {
  local name=$1 expected=$2
  shift 2
  rm -f "$work/ombra.args" "$work/ombra.fds" "$work/toss.fds" "$work/tossed" "$work/log"
  local status=0
  env FAKE="$work" PATH="$work/bin:/usr/bin:/bin" \
    OMBRA_INBOUND="$work/inb" OMBRA_LOG="$work/log" OMBRA_AREAS= OMBRA_UNPACK=yes OMBRA_TOSS=toss \
    OMBRA_LOCK="$work/lock" OMBRA_LOCK_WAIT=1800 OMBRA_STATE= "$@" \
    "$script" >"$work/out" 2>&1 </dev/null || status=$?
  [ "$status" = "$expected" ] || fail "$name: exit status $status, not $expected ($(cat "$work/out"))"
  current=$name
}
args_are() { [ "$(cat "$work/ombra.args" 2>/dev/null)" = "$1" ] || fail "$current: ombra run with '$(cat "$work/ombra.args" 2>/dev/null)'"; }
tossed() { [ -e "$work/tossed" ] || fail "$current: not tossed"; }
not_tossed() { [ ! -e "$work/tossed" ] || fail "$current: tossed"; }
not_run() { [ ! -e "$work/ombra.args" ] || fail "$current: ombra was run"; }
logged() { grep -Eq "$1" "$work/log" || fail "$current: no log line like '$1' in: $(cat "$work/log")"; }
says() { grep -Fq "$1" "$work/out" || fail "$current: does not say '$1': $(cat "$work/out")"; }
quiet() { [ ! -s "$work/out" ] || fail "$current: printed $(cat "$work/out")"; }
line='[+?!] [0-9]{2} [A-Z][a-z]{2} [0-9:]{8} \[[0-9]+\] after-session: '

# What the settings give ombra.
run "the defaults" 0
args_are "--quiet --log=$work/log --unpack --no-areas -- $work/inb"
tossed
quiet
for f in ombra.fds toss.fds; do
  if grep -q "$work/lock" "$work/$f"; then fail "the defaults: the lock is open in $f"; fi
done
run "an area list" 0 OMBRA_AREAS=/etc/ombra/areas.bbs
args_are "--quiet --log=$work/log --unpack --areas=/etc/ombra/areas.bbs -- $work/inb"
run "no unpacking, a state directory" 0 OMBRA_UNPACK=no OMBRA_STATE=/var/lib/ftn
args_are "--quiet --log=$work/log --no-areas --state=/var/lib/ftn -- $work/inb"

# What ombra's exit status leads to.
run "ombra ends with 3" 3 FAKE_OMBRA_STATUS=3
tossed
says "ombra exited with 3, the packets were tossed; see $work/log"
run "another ombra has the inbound" 0 FAKE_OMBRA_STATUS=2 FAKE_OMBRA_SAYS="Another run is working in this directory."
not_tossed
logged "^\\? .*after-session: another ombra has the inbound; not tossing$"
run "ombra ends with 1" 1 FAKE_OMBRA_STATUS=1
not_tossed
logged "^! .*after-session: ombra exited with 1, nothing tossed"
run "the tosser fails" 10 FAKE_TOSS_STATUS=10 FAKE_TOSS_SAYS="Failed to read configuration file"
logged "^${line}the tosser exited with 10:$"
logged "^Failed to read configuration file$"
says "the tosser exited with 10; see $work/log"

# Settings refused before anything is run.
run "OMBRA_UNPACK neither yes nor no" 1 OMBRA_UNPACK=maybe
not_run
logged "^! .*OMBRA_UNPACK is \"maybe\", not yes or no; nothing done$"
run "OMBRA_LOCK_WAIT not a number" 1 OMBRA_LOCK_WAIT=10m
not_run
run "a lock in the inbound" 1 OMBRA_LOCK="$work/inb/ombra.lck"
not_run
says "the lock $work/inb/ombra.lck is in the inbound $work/inb; nothing done"
[ ! -e "$work/inb/ombra.lck" ] || fail "a lock in the inbound: it was made"
run "a log that cannot be opened" 1 OMBRA_LOG="$work/no/such/log"
not_run
says "cannot open the log $work/no/such/log; nothing done"

# The locks: a run waits for the one that works at most OMBRA_LOCK_WAIT
# seconds; a run that finds another waiting leaves its packets to it.
exec 7>>"$work/lock"
flock 7
run "a run that waits too long" 75 OMBRA_LOCK_WAIT=1
not_run
logged "^! .*after-session: the run before has held the lock $work/lock for more than 1 seconds; nothing done$"
exec 6>>"$work/lock.wait"
flock 6
run "a run while another waits" 0
not_run
logged "^\\+ .*after-session: another run waits to work on the inbound and takes these packets; nothing done$"
exec 6>&- 7>&-
run "a run once the lock is free" 0
tossed

echo "after-session: $failures failed"
[ "$failures" = 0 ]
