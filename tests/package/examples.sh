#!/usr/bin/env bash
# The installed examples of the ombra package, used as a sysop on a Debian
# node with binkd and crashmail would use them: the after-session script
# copied into place, run as ftn under the confinement of its systemd unit
# (every file read-only but the spool, binkd's log directory and a private
# /tmp), on an inbound of packets written by crashwrite, with crashmail as
# the tosser; the cron line run as cron runs it; the binkd lines parsed by
# binkd itself. Everything the test writes on Debian's paths lives in a
# private mount namespace and goes with it.
#
# Needs root, the ombra package installed, binkd, crashmail, systemd's
# systemd-analyze and python3.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
examples=/usr/share/doc/ombra/examples
script=/usr/local/sbin/ombra-after-session
inbound=/var/spool/ftn/inb

if [ "${1:-}" != --inside ]; then
  # /etc/ftn holds the area list; a mount point has to exist for it.
  made_etc_ftn=no
  if [ ! -d /etc/ftn ]; then mkdir /etc/ftn && made_etc_ftn=yes; fi
  status=0
  unshare --mount --propagation private "$0" --inside || status=$?
  [ "$made_etc_ftn" = no ] || rmdir /etc/ftn
  exit $status
fi

# Read before /tmp, where this tree may be, is hidden by a private one.
crashmail_prefs=$(cat "$here/crashmail.prefs")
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

for d in /var/spool/ftn /var/log/binkd /etc/ftn /usr/local/sbin /tmp /var/tmp; do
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

# What the examples tell the sysop to do.
install -m 0755 "$examples/after-session" "$script"
printf 'Areas of 2:5020/2\n/var/spool/ftn/msg/fido.test FIDO.TEST\n/var/spool/ftn/msg/r50.sysop R50.SYSOP\n' \
  >/etc/ftn/areas.bbs
printf '%s\n' "$crashmail_prefs" >/var/spool/ftn/crashmail.prefs
chown ftn:ftn /var/spool/ftn/crashmail.prefs

# The inbound after a session: packets from the uplink, the way crashwrite
# (like most tossers) writes one packet per message.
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
  sleep 1  # crashwrite names its packets after the second
}
post FIDO.TEST "Nodelist"
post FIDO.TEST "Re: Nodelist"
post R50.SYSOP "Meeting"
post UNLISTED.AREA "Not for this node"
post "" "Netmail for the sysop"
# An ARCmail bundle with two more packets, as uplinks send echomail.
bundle=$(mktemp -d)
saved_inbound=$inbound
inbound=$bundle
post FIDO.TEST "From a bundle"
post R50.SYSOP "From a bundle too"
inbound=$saved_inbound
python3 - "$bundle" "$inbound/00001234.TU1" <<'EOF'
import os, sys, zipfile
src, dst = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED) as z:
    for n in sorted(os.listdir(src)):
        z.write(os.path.join(src, n), n)
EOF
rm -rf "$bundle"
expected_fido=3
group_packets=7
chown -R ftn:ftn "$inbound"

# ombra.service as the timer starts it: its ExecStart, as its User, with
# its file system confinement.
unit=$examples/ombra.service
check "the timer and service are valid units" \
  systemd-analyze verify --man=no "$examples/ombra.timer" "$unit"
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
user=$(sed -n 's/^User=//p' "$unit")
group=$(sed -n 's/^Group=//p' "$unit")
rw_paths=$(sed -n 's/^ReadWritePaths=//p' "$unit" | tr '\n' ' ')
check "the service runs the installed script as ftn" test "$exec_start $user $group" = "$script ftn ftn"
check "the service writes the spool and binkd's log only" test "$rw_paths" = "/var/log/binkd/ /var/spool/ftn/ "
grep -qx 'ProtectSystem=strict' "$unit" && grep -qx 'PrivateTmp=yes' "$unit" || fail "the service is confined"
mount -o remount,bind,ro /
as_service() {
  (cd / && exec setpriv --reuid="$user" --regid="$group" --init-groups --no-new-privs -- "$@")
}

status=0
as_service $exec_start >/tmp/service.out 2>&1 || status=$?
cat /tmp/service.out
check "the service run ends with 0" test "$status" = 0
msgs() { find "/var/spool/ftn/msg/$1" -name '*.msg' 2>/dev/null | wc -l; }
check "crashmail stored the echomail of FIDO.TEST" test "$(msgs fido.test)" = "$expected_fido"
check "crashmail stored the echomail of R50.SYSOP" test "$(msgs r50.sysop)" = "$((expected_fido - 1))"
check "crashmail stored the netmail" test "$(msgs netmail)" = 1
left=$(find "$inbound" -maxdepth 1 -type f -printf '%f ')
check "the inbound is empty after the toss (left: $left)" test -z "$left"
log=/var/log/binkd/ombra.log
check "the service run printed nothing" test ! -s /tmp/service.out
check "ombra dropped the unlisted area's echomail" test "$(msgs bad)" = 0
check "ombra merged the packets into one" \
  grep -Eq "\[[0-9]+\] Group [0-9A-F]{8}\.PKT: $group_packets packets, $group_packets messages in, $((group_packets - 1)) out$" "$log"
check "ombra's log has the end of the run" grep -Eq "\[[0-9]+\] Ended with exit code 0: " "$log"
echo "--- ombra.log"
cat "$log"
echo "--- crashmail.log"
cat /var/log/binkd/crashmail.log
echo "---"

# A run while another holds the inbound: nothing tossed, exit 0.
post FIDO.TEST "While another run works"
chown -R ftn:ftn "$inbound"
rm -f /tmp/held /tmp/release
as_service flock "$inbound" sh -c 'touch /tmp/held; while [ ! -e /tmp/release ]; do sleep 0.1; done' &
holder=$!
while [ ! -e /tmp/held ]; do sleep 0.1; done
status=0
as_service $exec_start >/tmp/service.out 2>&1 || status=$?
touch /tmp/release
wait "$holder"
cat /tmp/service.out
check "a run while another holds the inbound ends with 0" test "$status" = 0
check "... and tosses nothing" test "$(msgs fido.test)" = "$expected_fido"
check "... and leaves the packet" test "$(find "$inbound" -maxdepth 1 -type f | wc -l)" = 1

# The cron line, with cron's environment, catches up.
cron_line=$(grep -v '^#' "$examples/cron.d" | grep -v '^[[:space:]]*$')
read -r m h dom mon dow cron_user cron_command <<<"$cron_line"
check "the cron line runs every ten minutes as ftn" test "$m $h $dom $mon $dow $cron_user" = "*/10 * * * * ftn"
status=0
(cd / && setpriv --reuid="$cron_user" --regid="$cron_user" --init-groups -- \
  env -i SHELL=/bin/sh PATH=/usr/bin:/bin HOME=/var/spool/ftn LOGNAME=ftn /bin/sh -c "$cron_command") \
  >/tmp/cron.out 2>&1 || status=$?
cat /tmp/cron.out
check "the cron line's run ends with 0" test "$status" = 0
check "... and tosses what was left" test "$(msgs fido.test)" = "$((expected_fido + 1))"

# A log that cannot be opened: the script says so and does nothing.
post FIDO.TEST "With no log"
chown -R ftn:ftn "$inbound"
mv "$log" "$log.away"
chmod 0555 /var/log/binkd
status=0
as_service $exec_start >/tmp/service.out 2>&1 || status=$?
chmod 0750 /var/log/binkd
mv "$log.away" "$log"
cat /tmp/service.out
check "a log that cannot be opened ends the script with 1" test "$status" = 1
check "... with a message" grep -q "cannot open the log /var/log/binkd/ombra.log" /tmp/service.out
check "... and nothing done" test "$(find "$inbound" -maxdepth 1 -type f | wc -l)" = 1

# An area list that cannot be read: ombra refuses, nothing is tossed.
mv /etc/ftn/areas.bbs /etc/ftn/areas.bbs.away
status=0
as_service $exec_start >/tmp/service.out 2>&1 || status=$?
mv /etc/ftn/areas.bbs.away /etc/ftn/areas.bbs
cat /tmp/service.out
check "an area list that cannot be read ends the script with 1" test "$status" = 1
check "... with ombra's message" grep -q "Cannot open area list /etc/ftn/areas.bbs" /tmp/service.out
check "... and nothing tossed" test "$(find "$inbound" -maxdepth 1 -type f | wc -l)" = 1

# crashmail failing: the script says so, keeps what crashmail printed in
# the log and ends with crashmail's status; the packet waits for the next run.
chmod 0000 /var/spool/ftn/crashmail.prefs
status=0
as_service $exec_start >/tmp/service.out 2>&1 || status=$?
chmod 0644 /var/spool/ftn/crashmail.prefs
cat /tmp/service.out
check "a failing crashmail fails the script" test "$status" != 0
check "... saying so" grep -q "crashmail exited with $status; see $log" /tmp/service.out
check "... with what crashmail printed in the log" grep -q "Failed to read configuration file" "$log"
check "... and leaves the packet" test "$(find "$inbound" -maxdepth 1 -type f | wc -l)" = 1

# A full disk: ombra stops with 3, every packet it leaves is whole, and the
# script tosses them and ends with 3.
mount -t tmpfs -o size=64k,mode=0755 tmpfs "$inbound"
chown ftn:ftn "$inbound"
post FIDO.TEST "On a full disk"
post FIDO.TEST "Re: On a full disk"
dd if=/dev/zero of="$inbound/filler" bs=4k 2>/dev/null || true
chown -R ftn:ftn "$inbound"
fido_before=$(msgs fido.test)
status=0
as_service $exec_start >/tmp/service.out 2>&1 || status=$?
cat /tmp/service.out
check "a run on a full disk ends the script with 3" test "$status" = 3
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
