#!/usr/bin/env bash
# The ombra package on a Debian node with binkd and crashmail, used as a
# sysop would use it: the installed pipeline, /usr/sbin/ombra-after-session
# with /etc/default/ombra as installed, run as root, as ftn under the
# confinement of its systemd unit (every file read-only but the spool,
# binkd's log directory and a private /tmp), from the cron line and by binkd
# after a real session, on an inbound of packets written by crashwrite, with
# crashmail tossing; runs that overlap; the installed logrotate rule.
# Everything the test writes on Debian's paths lives in a private mount
# namespace and goes with it.
#
# Needs root, the ombra package installed, binkd, crashmail, logrotate,
# systemd's systemd-analyze and python3.
set -euo pipefail
examples=/usr/share/doc/ombra/examples
script=/usr/sbin/ombra-after-session
inbound=/var/spool/ftn/inb
log=/var/log/binkd/ombra.log
lock=/var/spool/ftn/ombra-after-session.lock
areas=/var/spool/ftn/areas.bbs

if [ "${1:-}" != --inside ]; then
  exec unshare --mount --propagation private "$0" --inside
fi
# The tree may be under /tmp, which goes away below: work from the root.
cd /

failures=0
pass() { echo "ok: $1"; }
fail() { echo "FAILED: $1" >&2; failures=$((failures + 1)); }
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

# What the package installed.
unit=$(dpkg -L ombra | grep '/systemd/system/ombra\.service$')
timer=$(dpkg -L ombra | grep '/systemd/system/ombra\.timer$')
conffiles=$(dpkg-query -W -f='${Conffiles}\n' ombra)
check "/etc/default/ombra is a conffile" grep -q '^ /etc/default/ombra ' <<<"$conffiles"
check "/etc/logrotate.d/ombra is a conffile" grep -q '^ /etc/logrotate.d/ombra ' <<<"$conffiles"
check "the timer and service are valid units" systemd-analyze verify --man=no "$timer" "$unit"
check "the timer is not enabled" test -z "$(find /etc/systemd/system -name 'ombra.*' 2>/dev/null)"
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
user=$(sed -n 's/^User=//p' "$unit")
group=$(sed -n 's/^Group=//p' "$unit")
rw_paths=$(sed -n 's/^ReadWritePaths=//p' "$unit" | tr '\n' ' ')
check "the service runs the installed pipeline as ftn" test "$exec_start $user $group" = "$script ftn ftn"
check "the service writes the spool and binkd's log only" test "$rw_paths" = "/var/log/binkd/ /var/spool/ftn/ "
check "the service has the ftn state directory" grep -qx 'StateDirectory=ftn' "$unit"
grep -qx 'ProtectSystem=strict' "$unit" && grep -qx 'PrivateTmp=yes' "$unit" || fail "the service is confined"
crashmail_prefs=$(cat "$examples/crashmail.prefs")

for d in /var/spool/ftn /var/log/binkd /tmp /var/tmp; do
  mount -t tmpfs -o mode=0755 tmpfs "$d"
done
chmod 1777 /tmp /var/tmp
# The layout of Debian's binkd package, with the directories that the
# binkd lines ask for.
install -d -o ftn -g ftn /var/spool/ftn/inb /var/spool/ftn/outb /var/spool/ftn/insecure \
  /var/spool/ftn/inb/incomplete /var/spool/ftn/msg
chown ftn:ftn /var/spool/ftn
chown ftn:adm /var/log/binkd
chmod 0750 /var/log/binkd

# What the sysop writes: crashmail's settings (the example), and an area
# list for the runs that filter.
printf '%s\n' "$crashmail_prefs" >/var/spool/ftn/crashmail.prefs
chown ftn:ftn /var/spool/ftn/crashmail.prefs
printf 'Areas of 2:5020/2\n/var/spool/ftn/msg/fido.test FIDO.TEST\n/var/spool/ftn/msg/r50.sysop R50.SYSOP\n' >"$areas"

# Packets from the uplink, the way crashwrite (like most tossers) writes
# one packet per message.
post() {  # post AREA SUBJECT (AREA "" for netmail)
  local text
  text=$(mktemp)
  printf 'About %s.\nA second line.\n' "$2" >"$text"
  local args=(DIR "$inbound" FROMNAME "Ann Poster" FROMADDR 2:5020/1 TOADDR 2:5020/2 SUBJECT "$2" TEXT "$text"
    PKTFROMADDR 2:5020/1 PKTTOADDR 2:5020/2)
  if [ -z "$1" ]; then
    args+=(TONAME "Test Sysop")
  else
    args+=(TONAME All AREA "$1" ORIGIN "Package test")
  fi
  crashwrite "${args[@]}" >/dev/null
  rm -f "$text"
  chown -R ftn:ftn "$inbound"
  sleep 1  # crashwrite names its packets after the second
}
# A packet of COUNT echomail messages of FIDO.TEST from 2:5020/1, with the
# MSGIDs FIRST to FIRST+COUNT-1; packets it writes merge into one group.
many() {  # many FILE FIRST COUNT
  python3 - "$@" <<'PY'
import struct, sys
path, first, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
head = struct.pack('<12H2B8s2H', 1, 2, 2026, 11, 22, 3, 4, 5, 0, 2, 5020, 5020, 0xfe, 1, b'', 2, 2)
head += struct.pack('<HH2BH4HI', 0, 0x0100, 0, 7, 0x0001, 2, 2, 0, 0, 0)
out = [head]
for n in range(first, first + count):
    out.append(struct.pack('<7H', 2, 1, 2, 5020, 5020, 0, 0))
    out.append(b'22 Dec 26  03:04:05\0All\0Ann Poster\0Message %d\0' % n)
    out.append(b'AREA:FIDO.TEST\r\x01MSGID: 2:5020/1 %08x\rText of message %d.\r--- test\r'
               b' * Origin: Package test (2:5020/1)\r\0' % (n, n))
out.append(b'\0\0')
with open(path, 'wb') as f:
    f.write(b''.join(out))
PY
  chown ftn:ftn "$1"
}
msgs() { find "/var/spool/ftn/msg/$1" -name '*.msg' 2>/dev/null | wc -l; }
inbound_files() { find "$inbound" -maxdepth 1 -type f | wc -l; }

# The inbound after a first session: five packets and an ARCmail bundle with
# two more.
post FIDO.TEST "Nodelist"
post FIDO.TEST "Re: Nodelist"
post R50.SYSOP "Meeting"
post UNLISTED.AREA "Not for this node"
post "" "Netmail for the sysop"
bundle=$(mktemp -d)
saved_inbound=$inbound
inbound=$bundle
post FIDO.TEST "From a bundle"
post R50.SYSOP "From a bundle too"
inbound=$saved_inbound
python3 - "$bundle" "$inbound/00001234.TU1" <<'PY'
import os, sys, zipfile
src, dst = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED) as z:
    for n in sorted(os.listdir(src)):
        z.write(os.path.join(src, n), n)
PY
rm -rf "$bundle"
chown -R ftn:ftn "$inbound"
group_packets=7

# From here on, as under ombra.service: only the spool, binkd's log
# directory and /tmp can be written.
mount -o remount,bind,ro /
as_service() {
  (cd / && exec setpriv --reuid="$user" --regid="$group" --init-groups --no-new-privs -- "$@")
}
run() {  # run OUTPUT COMMAND...: the command's exit status, what it printed in OUTPUT
  local out=$1 status=0
  shift
  "$@" >"$out" 2>&1 || status=$?
  cat "$out"
  return $status
}

# The first run on the node, by root, with an area list named in the
# environment (the installed settings name none): it works as the
# inbound's owner, so every file it leaves is ftn's.
status=0
run /tmp/root.out env OMBRA_AREAS="$areas" "$script" || status=$?
check "a run as root ends with 0" test "$status" = 0
check "... printing nothing" test ! -s /tmp/root.out
check "... crashmail stored the echomail of FIDO.TEST" test "$(msgs fido.test)" = 3
check "... and of R50.SYSOP" test "$(msgs r50.sysop)" = 2
check "... and the netmail" test "$(msgs netmail)" = 1
check "... ombra dropped the unlisted area's echomail" test "$(msgs bad)" = 0
check "... the inbound is empty after the toss" test "$(inbound_files)" = 0
check "... ombra merged the packets into one" \
  grep -Eq "\[[0-9]+\] Group [0-9A-F]{8}\.PKT: $group_packets packets, $group_packets messages in, $((group_packets - 1)) out$" "$log"
check "... ombra's log has the end of the run" grep -Eq "\[[0-9]+\] Ended with exit code 0: " "$log"
not_ftn=$(find /var/spool/ftn /var/log/binkd ! -user ftn ! -path "$areas" -printf '%p ')
check "... every file it left is ftn's (not: $not_ftn)" test -z "$not_ftn"
echo "--- ombra.log"
cat "$log"
echo "--- crashmail.log"
cat /var/log/binkd/crashmail.log
echo "---"

# Runs as ftn after it, with the settings as installed: no area filter,
# whatever AREAS.BBS a remote system put in the inbound.
post FIDO.TEST "After the run as root"
post UNLISTED.AREA "Not in any list"
printf 'Areas of a remote system\nx NOTHING.ELSE\n' >"$inbound/AREAS.BBS"
chown ftn:ftn "$inbound/AREAS.BBS"
status=0
run /tmp/service.out as_service $exec_start || status=$?
check "a service run after the run as root ends with 0" test "$status" = 0
check "... printing nothing" test ! -s /tmp/service.out
check "... and tosses, with no filter" test "$(msgs fido.test) $(msgs bad)" = "4 1"
check "... leaving the remote's AREAS.BBS alone" test "$(find "$inbound" -maxdepth 1 -type f -printf '%f')" = AREAS.BBS
rm -f "$inbound/AREAS.BBS"

# The cron line, with cron's environment.
post FIDO.TEST "From cron"
cron_line=$(grep -v '^#' "$examples/cron.d" | grep -v '^[[:space:]]*$')
read -r m h dom mon dow cron_user cron_command <<<"$cron_line"
check "the cron line runs every ten minutes as ftn" test "$m $h $dom $mon $dow $cron_user" = "*/10 * * * * ftn"
status=0
run /tmp/cron.out setpriv --reuid="$cron_user" --regid="$cron_user" --init-groups -- \
  env -i SHELL=/bin/sh PATH=/usr/bin:/bin HOME=/var/spool/ftn LOGNAME=ftn /bin/sh -c "$cron_command" || status=$?
check "the cron line's run ends with 0" test "$status" = 0
check "... and tosses" test "$(msgs fido.test)" = 5

# A state directory named in OMBRA_STATE: ombra keeps its records there,
# made at need and the inbound's owner's, and makes none in the inbound.
rm -rf "$inbound"/ombra.d*
post FIDO.TEST "With the state outside the inbound"
post FIDO.TEST "Re: With the state outside the inbound"
state=/var/spool/ftn/state
status=0
run /tmp/service.out as_service env OMBRA_STATE="$state" $exec_start || status=$?
check "a run with OMBRA_STATE ends with 0" test "$status" = 0
check "... and tosses" test "$(msgs fido.test) $(inbound_files)" = "7 0"
check "... with its state directory, the owner's and closed to others" test "$(stat -c '%U %a' "$state" 2>&1)" = "ftn 700"
check "... and none in the inbound" test -z "$(find "$inbound" -mindepth 1 -maxdepth 1 -name 'ombra.d*')"

# Two runs that overlap: the first tosses a large packet; the second starts
# while crashmail, which deletes the packets it tossed at its end, is half
# way through it (held there with SIGSTOP), with two new packets of the same
# uplink (one with an older file time). Had the second run's ombra merged
# them with the packet crashmail is reading, crashmail's deletion would lose
# them, or the merged packet would bring crashmail's messages back; the
# second run waits instead. The tosser the first run starts shows its
# descriptors: the lock is not among them.
count=100000
many "$inbound/00000100.PKT" 1 "$count"
fido_before=$(msgs fido.test)
next_msg=/var/spool/ftn/msg/fido.test/$(($(find /var/spool/ftn/msg/fido.test -name '*.msg' -printf '%f\n' | sort -n | tail -1 | cut -d. -f1) + 100)).msg
as_service env OMBRA_TOSS='ls -l /proc/$$/fd >/tmp/toss.fds; exec crashmail SETTINGS /var/spool/ftn/crashmail.prefs TOSS' \
  $exec_start >/tmp/first.out 2>&1 &
first=$!
tosser=""
for _ in $(seq 3000); do
  if [ -e "$next_msg" ] && tosser=$(pgrep -u ftn -x crashmail); then
    kill -STOP "$tosser"
    break
  fi
  sleep 0.01
done
check "crashmail was held half way through the large packet" test -n "$tosser"
many "$inbound/00000101.PKT" $((count + 1)) 1
many "$inbound/00000102.PKT" $((count + 2)) 1
touch -d '2026-01-01 00:00:00' "$inbound/00000101.PKT"
as_service $exec_start >/tmp/second.out 2>&1 &
second=$!
locked() { [ -e "$1" ] && grep -q ":$(stat -c %i "$1") " /proc/locks; }
for _ in $(seq 100); do locked "$lock.wait" && break; sleep 0.1; done
check "the second run waits while crashmail tosses" locked "$lock.wait"
[ -z "$tosser" ] || kill -CONT "$tosser"
first_status=0
wait "$first" || first_status=$?
second_status=0
wait "$second" || second_status=$?
cat /tmp/first.out /tmp/second.out
check "both overlapping runs end with 0" test "$first_status $second_status" = "0 0"
stored=$(($(msgs fido.test) - fido_before))
bad=$(($(msgs bad) - 1))
check "... no message lost, none duplicated ($stored of $((count + 2)) stored, $bad bad)" \
  test "$stored $bad" = "$((count + 2)) 0"
check "... and the inbound is empty" test "$(inbound_files)" = 0
check "the tosser does not hold the lock" eval 'test -s /tmp/toss.fds && ! grep -q "ombra-after-session.lock" /tmp/toss.fds'

# At most one run waits behind the one that works: while a run holds the
# lock, the next waits; the one after that leaves its packets to the
# waiting run and ends at once.
rm -f /tmp/held /tmp/release
as_service flock "$lock" sh -c 'touch /tmp/held; while [ ! -e /tmp/release ]; do sleep 0.1; done' &
holder=$!
for _ in $(seq 100); do [ -e /tmp/held ] && break; sleep 0.1; done
post FIDO.TEST "While a run works"
as_service $exec_start >/tmp/waiting.out 2>&1 &
waiting=$!
for _ in $(seq 100); do locked "$lock.wait" && break; sleep 0.1; done
post FIDO.TEST "While a run waits"
status=0
run /tmp/third.out as_service $exec_start || status=$?
check "a run while another waits ends with 0" test "$status" = 0
check "... at once, tossing nothing" test "$(msgs fido.test) $(inbound_files)" = "$((fido_before + count + 2)) 2"
check "... saying so in the log" grep -q "after-session: another run waits to work on the inbound" "$log"
touch /tmp/release
wait "$holder"
status=0
wait "$waiting" || status=$?
cat /tmp/waiting.out
check "the waiting run ends with 0" test "$status" = 0
check "... and tosses the packets of both" test "$(msgs fido.test) $(inbound_files)" = "$((fido_before + count + 4)) 0"

# A run that waits longer than OMBRA_LOCK_WAIT gives up: a "!" line, exit
# 75, nothing touched.
rm -f /tmp/held /tmp/release
as_service flock "$lock" sh -c 'touch /tmp/held; while [ ! -e /tmp/release ]; do sleep 0.1; done' &
holder=$!
for _ in $(seq 100); do [ -e /tmp/held ] && break; sleep 0.1; done
post FIDO.TEST "While a run works too long"
status=0
run /tmp/service.out as_service env OMBRA_LOCK_WAIT=1 $exec_start || status=$?
touch /tmp/release
wait "$holder"
check "a run that waits too long ends with 75" test "$status" = 75
check "... saying so" grep -q "held the lock $lock for more than 1 seconds; nothing done" /tmp/service.out
check "... with a ! line in the log" grep -Eq "^! .* after-session: the run before has held the lock" "$log"
check "... and leaves the packet" test "$(inbound_files)" = 1

# An ombra started by hand holds the inbound: the pipeline tosses nothing
# and leaves the packet to its next run, which tosses it.
rm -f /tmp/held /tmp/release
as_service flock "$inbound" sh -c 'touch /tmp/held; while [ ! -e /tmp/release ]; do sleep 0.1; done' &
holder=$!
for _ in $(seq 100); do [ -e /tmp/held ] && break; sleep 0.1; done
fido_before=$(msgs fido.test)
status=0
run /tmp/service.out as_service $exec_start || status=$?
touch /tmp/release
wait "$holder"
check "a run while ombra is run by hand ends with 0" test "$status" = 0
check "... and tosses nothing" test "$(msgs fido.test) $(inbound_files)" = "$fido_before 1"
status=0
run /tmp/service.out as_service $exec_start || status=$?
check "... the next run tosses the packet" test "$status $(msgs fido.test) $(inbound_files)" = "0 $((fido_before + 1)) 0"

# logrotate on the installed rule: the log moves aside, a new one with its
# owner and mode takes its place, and the pipeline goes on logging there.
post FIDO.TEST "After the log was rotated"
before=$(stat -c '%U:%G %a' "$log")
status=0
run /tmp/logrotate.out logrotate -f -s /tmp/logrotate.state /etc/logrotate.d/ombra || status=$?
check "logrotate takes the installed rule" test "$status" = 0
check "... keeps the old log" grep -q "Ended with exit code" "$log.1"
check "... and makes a new one of the same owner and mode" test "$(stat -c '%U:%G %a' "$log" 2>&1)" = "$before"
status=0
run /tmp/service.out as_service $exec_start || status=$?
check "the run after the rotation ends with 0" test "$status" = 0
check "... logging in the new log" grep -Eq "\[[0-9]+\] Ended with exit code 0: " "$log"
check "... and tosses" test "$(inbound_files)" = 0

# A log that cannot be opened: the pipeline says so and does nothing.
post FIDO.TEST "With no log"
mv "$log" "$log.away"
chmod 0555 /var/log/binkd
status=0
run /tmp/service.out as_service $exec_start || status=$?
chmod 0750 /var/log/binkd
mv "$log.away" "$log"
check "a log that cannot be opened ends the run with 1" test "$status" = 1
check "... with a message" grep -q "cannot open the log /var/log/binkd/ombra.log" /tmp/service.out
check "... and nothing done" test "$(inbound_files)" = 1

# An area list named in /etc/default/ombra that cannot be read: ombra
# refuses, nothing is tossed; the environment's value, even empty, wins over
# the file's.
sed 's|^OMBRA_AREAS=.*|OMBRA_AREAS=/etc/ombra/no-such-areas.bbs|' /etc/default/ombra >/tmp/default.ombra
mount --bind /tmp/default.ombra /etc/default/ombra
status=0
run /tmp/service.out as_service $exec_start || status=$?
check "an area list that cannot be read ends the run with 1" test "$status" = 1
check "... with ombra's message" grep -q "Cannot open area list /etc/ombra/no-such-areas.bbs" /tmp/service.out
check "... and nothing tossed" test "$(inbound_files)" = 1
fido_before=$(msgs fido.test)
status=0
run /tmp/service.out as_service env OMBRA_AREAS= $exec_start || status=$?
check "an empty OMBRA_AREAS in the environment wins over the file's" \
  test "$status $(msgs fido.test) $(inbound_files)" = "0 $((fido_before + 1)) 0"
# Settings the run cannot read are never passed over for the defaults.
post FIDO.TEST "With settings that cannot be read"
chmod 0600 /tmp/default.ombra
status=0
run /tmp/service.out as_service $exec_start || status=$?
umount /etc/default/ombra
check "settings that cannot be read end the run with 1" test "$status" = 1
check "... saying so" grep -q "cannot read /etc/default/ombra; nothing done" /tmp/service.out
check "... and nothing done" test "$(inbound_files)" = 1

# crashmail failing: the pipeline says so, keeps what crashmail printed in
# the log and ends with crashmail's status; the packet waits for the next run.
chmod 0000 /var/spool/ftn/crashmail.prefs
status=0
run /tmp/service.out as_service $exec_start || status=$?
chmod 0644 /var/spool/ftn/crashmail.prefs
check "a failing crashmail fails the run" test "$status" != 0
check "... saying so" grep -q "the tosser exited with $status; see $log" /tmp/service.out
check "... with what crashmail printed in the log" grep -q "Failed to read configuration file" "$log"
check "... and leaves the packet" test "$(inbound_files)" = 1

# A full disk: ombra stops with 3, every packet it leaves is whole, and the
# pipeline tosses them and ends with 3.
mount -t tmpfs -o size=64k,mode=0755 tmpfs "$inbound"
chown ftn:ftn "$inbound"
post FIDO.TEST "On a full disk"
post FIDO.TEST "Re: On a full disk"
dd if=/dev/zero of="$inbound/filler" bs=4k 2>/dev/null || true
chown -R ftn:ftn "$inbound"
fido_before=$(msgs fido.test)
status=0
run /tmp/service.out as_service $exec_start || status=$?
check "a run on a full disk ends with 3" test "$status" = 3
check "... saying so" grep -q "ombra exited with 3, the packets were tossed" /tmp/service.out
check "... and tosses every message" test "$(msgs fido.test)" = "$((fido_before + 2))"
check "... leaving no packet behind" test -z "$(find "$inbound" -maxdepth 1 -type f ! -name filler)"
umount "$inbound"
# The binkd lines, parsed by binkd itself in Debian's configuration.
cfg=/tmp/binkd.cfg
grep -v '^inbound' /etc/binkd/binkd.cfg >"$cfg"
cat "$examples/binkd.cfg" >>"$cfg"
status=0
/usr/sbin/binkd -d "$cfg" >/tmp/binkd.dump 2>&1 || status=$?
check "binkd takes the lines" test "$status" = 0
check "binkd keeps the secure inbound apart" \
  grep -Eqx 'inbound +"/var/spool/ftn/inb"' /tmp/binkd.dump
check "binkd keeps the non-secure inbound apart" \
  grep -Eqx 'inbound-nonsecure +"/var/spool/ftn/insecure"' /tmp/binkd.dump
check "binkd receives into a temporary inbound" \
  grep -Eqx 'temp-inbound +"/var/spool/ftn/inb/incomplete"' /tmp/binkd.dump
for mask in '*.pkt' '*.mo?' '*.tu?' '*.we?' '*.th?' '*.fr?' '*.sa?' '*.su?'; do
  check "binkd runs the script after a session that brought $mask" \
    grep -Fqx "    \"$script\" on \"$mask\"" /tmp/binkd.dump
done
# binkd matches skip masks without regard to case (but for [] sets).
mapfile -t skips < <(sed -n '/^skip  /,/^[a-z]/s/^    all  0 "\(.*\)"$/\1/p' /tmp/binkd.dump)
skipped() {
  local name=$1 mask
  shopt -s nocasematch
  for mask in "${skips[@]}"; do
    # shellcheck disable=SC2053
    if [[ $name == $mask ]]; then shopt -u nocasematch; return 0; fi
  done
  shopt -u nocasematch
  return 1
}
for name in 6789AB01.new 6789ab01.KLL 6789AB01.bad 6789AB01.b00 6789AB01.B42 6789AB01.jnl ombra.lck AREAS.BBS areas.bbs; do
  check "binkd refuses a file named $name" skipped "$name"
done
for name in 6789AB01.PKT 0000ffff.pkt 00001234.TU1 00001234.mo0 nodelist.z51; do
  check "binkd takes a file named $name" eval '! skipped "$name"'
done

# A real session on the loopback: an uplink's binkd sends a packet and a
# file named like Ombra's own; this node's binkd, on Debian's configuration
# with the lines above and confined as the ftn user, receives them and runs
# the script; crashmail stores the message. A system without a password
# lands in the non-secure inbound and stays there.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
{
  echo "address 2:5020/2@fidonet"
  echo "pid-file /tmp/binkd.pid"
  echo "iport $port"
  echo "bindaddr 127.0.0.1"
  echo "node 2:5020/1@fidonet - secret"
} >>"$cfg"
sed -i -E '/^(address 2:5047|pid-file \/run)/d' "$cfg"
sender() {  # sender NAME ADDRESS PASSWORD: a binkd set-up with an outbox for 2:5020/2
  local d=/tmp/$1
  mkdir -p "$d/outb" "$d/inb" "$d/obox"
  cat >"$d/binkd.cfg" <<EOC
domain fidonet $d/outb 2
address $2@fidonet
sysname "$1"
sysop "Sysop of $1"
location "Loopback"
nodeinfo 115200,TCP,BINKP
log $d/binkd.log
inbound $d/inb
inbound-nonsecure $d/inb
pid-file $d/binkd.pid
node 2:5020/2@fidonet 127.0.0.1:$port $3 - $d/obox
EOC
}
sender uplink 2:5020/1 secret
sender stranger 2:5020/3 -
# (What the runs above left in the inbound, a message a packet, is tossed too.)
fido_before=$(($(msgs fido.test) + $(find "$inbound" -maxdepth 1 -type f | wc -l)))
crashwrite DIR /tmp/uplink/obox FROMNAME "Ann Poster" FROMADDR 2:5020/1 TOADDR 2:5020/2 TONAME All \
  AREA FIDO.TEST SUBJECT "Through binkd" PKTFROMADDR 2:5020/1 PKTTOADDR 2:5020/2 >/dev/null
echo "not a packet" >/tmp/uplink/obox/6789AB01.kll
crashwrite DIR /tmp/stranger/obox FROMNAME "Stranger" FROMADDR 2:5020/3 TOADDR 2:5020/2 TONAME All \
  AREA FIDO.TEST SUBJECT "From a stranger" PKTFROMADDR 2:5020/3 PKTTOADDR 2:5020/2 >/dev/null
# binkd's server forks a manager and a process a session: in a process
# group of their own, they end together.
set -m
as_service /usr/sbin/binkd -s -q "$cfg" &
server=$!
set +m
for _ in $(seq 50); do grep -q "listen on" /var/log/binkd/binkd 2>/dev/null && break; sleep 0.1; done
timeout 60 /usr/sbin/binkd -p -P 2:5020/2 -q /tmp/uplink/binkd.cfg || fail "the uplink's session (exit $?)"
timeout 60 /usr/sbin/binkd -p -P 2:5020/2 -q /tmp/stranger/binkd.cfg || fail "the stranger's session (exit $?)"
for _ in $(seq 100); do
  [ "$(msgs fido.test)" != "$fido_before" ] && ! pgrep -f -u ftn ombra-after-session >/dev/null && break
  sleep 0.1
done
kill -- -"$server"
wait "$server" || true
for _ in $(seq 50); do pgrep -g "$server" >/dev/null || break; sleep 0.1; done
if pgrep -g "$server" >/dev/null; then
  fail "binkd's server ends when told"
  kill -9 -- -"$server"
fi
echo "--- binkd's log"
cat /var/log/binkd/binkd
echo "---"
check "binkd ran the script after the session" grep -q "executing \`$script'" /var/log/binkd/binkd
check "... which tossed the packet it received" test "$(msgs fido.test)" = "$((fido_before + 1))"
check "binkd refused the file named like Ombra's own" grep -q "skipping 6789AB01.kll (non-destructive" \
  /var/log/binkd/binkd
check "... which the sender keeps" test -f /tmp/uplink/obox/6789AB01.kll
check "the session without a password went to the non-secure inbound" \
  test "$(find /var/spool/ftn/insecure -maxdepth 1 -iname '*.pkt' | wc -l)" = 1
check "the secure inbound is empty again" test -z "$(find "$inbound" -maxdepth 1 -type f)"
check "nothing was left half received" test -z "$(find /var/spool/ftn/inb/incomplete -type f)"

[ "$failures" = 0 ] || { echo "--- crashmail.log at the end"; cat /var/log/binkd/crashmail.log; find /var/spool/ftn/msg -type f; }
echo "examples: $failures failed"
[ "$failures" = 0 ]
