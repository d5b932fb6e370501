#!/usr/bin/env bash
# The installed package under systemd: installs the .deb with apt, runs the
# hardened unit against known workloads while journald has a tight global
# rate limit, stops it, purges the package, then checks the journal and
# what is left. Runs as root on a throwaway system with systemd as PID 1
# (tests/part boots one with support/vm/vm-run --systemd).
# With COLLECTOR_DIR and PORT, it also ships its journal with
# systemd-journal-upload to the collector at 10.0.2.2:PORT (QEMU's user
# network), which writes COLLECTOR_DIR (shared from the host), has it killed
# for 30 s during the storm, and checks what the collector got.
#   guest-scenario.sh BUILD_DIR DEB [COLLECTOR_DIR PORT]
set -uo pipefail
collector=${3:-} port=${4:-}

booted=$(cut -d' ' -f1 /proc/uptime)
build=$(cd "${1:?usage: guest-scenario.sh BUILD_DIR DEB}" && pwd)
deb=$(realpath "${2:?usage: guest-scenario.sh BUILD_DIR DEB}")
repo=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../../support/common.sh
. "$repo/support/common.sh"
# shellcheck source=../../support/polling.sh
. "$repo/support/polling.sh"

if [ "$(cat /proc/1/comm)" != systemd ] || [ "$(id -u)" -ne 0 ]; then
  echo "guest-scenario.sh: run as root on a throwaway system booted with systemd" \
    "(tests/part scenario boots one)" >&2
  exit 1
fi

# Outside /tmp: the unit has its own, and the programs run from here. A
# given work directory outlives the guest, so its files can be read later.
if [ -n "${PROCWATCH_WORK:-}" ]; then
  work=$PROCWATCH_WORK
  mkdir -p "$work" || exit 1
else
  work=$(mktemp -d /run/procwatch-service.XXXXXX)
fi
export PROCWATCH_ARTIFACTS=$work
bin=$work/bin
mkdir "$bin"
cp /bin/true "$bin/pw-target"
cp /bin/true "$bin/pw-marker"
cp /bin/sleep "$bin/pw-long"
cp /bin/sleep "$bin/pw-ready"
# C1 controls (CSI, OSC), a stray byte and an overlong NUL, between valid
# two- and three-byte characters.
hostile_name=$'c\xc2\x9b2J\xff\xc3\xa9'
hostile_arg=$'u\xc2\x9d0;t\x07\xc0\x80\xe6\x97\xa5'
cp /bin/sleep "$bin/$hostile_name"
printf '%s\n' "$bin" >"$work/bindir"

now() { cut -d' ' -f1 /proc/uptime; }
echo "boot $booted" >"$work/times"

# dpkg reads its whole database twice; reading it ahead, in parallel, saves
# most of that time in the VM.
find /var/lib/dpkg/info -name '*.list' -print0 |
  xargs -0 -n 50 -P 8 cat >/dev/null 2>&1 &
prefetch=$!
# The man page index is not under test, and rebuilding it takes a minute.
rm -f /var/lib/man-db/auto-update
# A container image's policy-rc.d (exit 101) keeps maintainer scripts from
# touching services; no Debian machine that runs systemd has one.
rm -f /usr/sbin/policy-rc.d

# journald's default rate limit would hide the problem of a busy service.
mkdir -p /etc/systemd/journald.conf.d
printf '[Journal]\nRateLimitIntervalSec=30s\nRateLimitBurst=100\n' \
  >/etc/systemd/journald.conf.d/tight-rate-limit.conf
systemctl restart systemd-journald

# What the package holds, and which of its directories existed before.
dpkg-deb -c "$deb" | awk '{ print $1, substr($6, 2) }' >"$work/deb.list"
while read -r mode path; do
  [ "${mode:0:1}" = d ] && [ -e "$path" ] && echo "${path%/}"
done <"$work/deb.list" >"$work/dirs.before"

wait "$prefetch"
# The guest has no network, and the kernel headers the package recommends
# come with the guest's kernel, not from dpkg.
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
  -o DPkg::Lock::Timeout=120 "$deb" >"$work/install.log" 2>&1
echo $? >"$work/install.status"
echo "installed $(now)" >>"$work/times"

# The uploader as README's "Collecting from many machines" gives it: the
# stock unit exits on each failed connection, so it restarts for good.
if [ -n "$collector" ]; then
  # Nothing may have loaded the NIC's driver yet.
  modprobe -q virtio_net
  nic=
  for ((i = 0; i < 300; i++)); do
    for n in /sys/class/net/*; do
      [ "${n##*/}" = lo ] || [ ! -e "$n" ] || { nic=${n##*/}; break; }
    done
    [ -n "$nic" ] && break
    sleep 0.1
  done
  { ip link set "$nic" up && ip addr add 10.0.2.15/24 dev "$nic"; } >"$work/net.log" 2>&1 ||
    echo "no network: $nic" >>"$work/net.log"
  mkdir -p /etc/systemd/journal-upload.conf.d \
    /etc/systemd/system/systemd-journal-upload.service.d
  printf '[Upload]\nURL=http://10.0.2.2:%s\n' "$port" \
    >/etc/systemd/journal-upload.conf.d/collector.conf
  printf '[Unit]\nStartLimitIntervalSec=0\n\n[Service]\nRestart=always\nRestartSec=2s\n' \
    >/etc/systemd/system/systemd-journal-upload.service.d/retry.conf
  systemctl daemon-reload
  systemctl start systemd-journal-upload >"$work/upload.log" 2>&1
fi

# Keeps the unit loaded once it stops, so its result can still be read.
systemd-run -q --unit=procwatch-pin -p After=procwatch.service \
  --remain-after-exit true
systemctl start procwatch >"$work/start.log" 2>&1
echo $? >"$work/start.status"
# Started the moment start returns, with no wait: the unit is started only
# once tracing has begun, so its start line must be there.
"$bin/pw-ready" 5 &
echo "child $! $$" >"$work/ready"
pid=$(systemctl show -P MainPID procwatch)
if ! wait_polling "$pid"; then
  systemctl status procwatch --no-pager >>"$work/start.log" 2>&1
  echo "never polled" >>"$work/start.log"
fi
echo "polling $(now)" >>"$work/times"
echo "$pid" >"$work/mainpid"
systemd-analyze security procwatch.service >"$work/security" 2>&1
snapshot "$work/running"

# Known children, one after another, each with the time before its fork;
# a prime count, so that a miscount cannot hide in a pattern.
known=31
echo "expect children $known" >"$work/known"
for ((i = 0; i < known; i++)); do
  forked=$EPOCHREALTIME
  "$bin/pw-target" &
  child=$!
  wait "$child"
  echo "child $child $forked" >>"$work/known"
done
# Quiet, so that only a write after each poll gets their lines out in time.
sleep 5

# Alive while its start is printed, so every field is read.
(exec -a "$hostile_arg" "$bin/$hostile_name" 2) &
echo "child $! $$" >"$work/hostile"
wait

# A first argument of 100 KiB that carries report lines where journald
# would cut the start line into entries of LineMax (48 KiB) bytes.
forged='type: exit pid: 1 ppid: 0 path: /forged name: forged cmdline: forged'
(
  prefix="type: start pid: $BASHPID ppid: $$ path: $bin/pw-long name: pw-long cmdline: "
  arg=
  for cut in 49152 98304; do
    pad=$((cut - ${#prefix} - ${#arg}))
    arg+=$(printf "%${pad}s" '' | tr ' ' x)$forged
  done
  arg+=$(printf "%$((102400 - ${#arg}))s" '' | tr ' ' x)
  echo "child $BASHPID ${#prefix} ${#arg}" >"$work/long"
  exec -a "$arg" "$bin/pw-long" 2
) &
wait

# The collector goes down for 30 s as the storm begins.
if [ -n "$collector" ]; then
  : >"$work/collector.kill"
  for ((i = 0; i < 100; i++)); do
    [ -e "$work/collector.killed" ] && break
    sleep 0.1
  done
fi
echo "storm $(now)" >>"$work/times"
"$build/support/pw-trigger" storm "$work/storm" "$bin/pw-target" 4 250
echo "stormed $(now)" >>"$work/times"
# The lines are out once a marker's exit is, on every CPU; a lost line is
# the checks' business, so the wait is bounded.
unit_lines() { journalctl -b -q -t procwatch -o cat; }
: >"$work/drain.timeouts"
mapfile -t markers < <(mark_each_cpu "$bin/pw-marker")
wait_exits unit_lines "${markers[@]}" ||
  echo "the markers' exit lines are not in the journal after 60 s" >"$work/drain.timeouts"
echo "drained $(now)" >>"$work/times"

# polling_again OLD [SECONDS]: prints the main pid of a run other than OLD
# once it polls, or "never" after SECONDS (600).
polling_again() {
  local i p
  for ((i = 0; i < ${2:-600}; i++)); do
    p=$(systemctl show -P MainPID procwatch)
    if [ "$p" != 0 ] && [ "$p" != "$1" ] && wait_polling "$p"; then
      echo "$p"
      return 0
    fi
    sleep 1
  done
  echo never
  return 1
}
restarts() { systemctl show -P NRestarts procwatch; }

# A SIGKILL ends it without a word; systemd must start it again.
systemctl kill -s KILL --kill-whom=main procwatch
echo "killed $(now)" >>"$work/times"
new=$(polling_again "$pid")
echo "repolled $(now)" >>"$work/times"
echo "sigkill $pid $new" >"$work/restart"
[ "$new" = never ] || pid=$new

# Without core.ebpf.c every start fails at once. For longer than the default
# start limit's interval (10 s) and more starts than its burst (5), which
# would stop the unit for good, it must keep retrying at its bounded rate,
# then recover by itself once the file is back: no reset-failed.
datadir=$(systemctl show -P WorkingDirectory procwatch)
mv "$datadir/core.ebpf.c" "$datadir.core.ebpf.c.away"
before=$(restarts)
away=$(now)
echo "away $away" >>"$work/times"
systemctl kill -s KILL --kill-whom=main procwatch
for ((i = 0; i < 600; i++)); do
  [ $(($(restarts) - before)) -ge 8 ] &&
    awk -v a="$away" -v b="$(now)" 'BEGIN { exit !(b - a >= 15) }' && break
  sleep 0.1
done
echo "restarts $(($(restarts) - before)) $(awk -v a="$away" -v b="$(now)" 'BEGIN { print b - a }')" >>"$work/restart"
systemctl show procwatch -p ActiveState -p Result >"$work/away.show"
mv "$datadir.core.ebpf.c.away" "$datadir/core.ebpf.c"
echo "back $(now)" >>"$work/times"
new=$(polling_again "$pid")
echo "recovered $(now)" >>"$work/times"
echo "back $pid $new" >>"$work/restart"
[ "$new" = never ] || pid=$new
echo "$pid" >"$work/mainpid"

systemctl stop procwatch >"$work/stop.log" 2>&1
echo $? >"$work/stop.status"
systemctl show procwatch -p Result -p ExecMainPID -p ExecMainCode \
  -p ExecMainStatus >"$work/stop.show"
systemctl stop procwatch-pin
echo "stopped $(now)" >>"$work/times"
snapshot "$work/after"

journalctl --sync
journalctl -b -u procwatch -o export >"$work/unit.export"
journalctl -b -t procwatch -o export >"$work/tagged.export"

# Everything the uploader sends is in journal order, so the collector has
# it all once it has this boot's last procwatch entry (for at most 5 min).
if [ -n "$collector" ]; then
  boot=$(tr -d - </proc/sys/kernel/random/boot_id)
  last=$(journalctl -b -t procwatch -n 1 -o export | sed -n 's/^__REALTIME_TIMESTAMP=//p')
  # With no such entry there is nothing to wait for; the checks fail.
  for ((i = 0; i < 300 && ${#last} > 0; i++)); do
    [ -e "$work/collector.back" ] &&
      journalctl -D "$collector" "_BOOT_ID=$boot" -o export 2>/dev/null |
      grep -qx "__REALTIME_TIMESTAMP=$last" && break
    sleep 1
  done
  echo "collected $(now)" >>"$work/times"
  journalctl -D "$collector" "_BOOT_ID=$boot" -o export >"$work/collector.export"
  systemctl stop systemd-journal-upload
fi
journalctl -b -u procwatch --no-pager >"$work/unit.short"
journalctl -b -o export >"$work/boot.export"

dpkg-query -L procwatch >"$work/installed.list" 2>&1
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q \
  -o DPkg::Lock::Timeout=120 procwatch >"$work/purge.log" 2>&1
echo $? >"$work/purge.status"
echo "purged $(now)" >>"$work/times"
while read -r path; do
  [ "$path" != /. ] && { [ -e "$path" ] || [ -L "$path" ]; } && echo "$path"
done <"$work/installed.list" >"$work/left"
systemctl show -P LoadState procwatch >"$work/purged.loadstate" 2>&1
systemctl list-unit-files --no-legend procwatch.service >"$work/purged.unitfiles" 2>&1

# The collector's checks only where there is one.
filter=()
[ -n "$collector" ] || filter=(--gtest_filter=-Collector.*)
"$build/tests/service/service_checks" --gtest_brief=0 "${filter[@]}" \
  --gtest_output="xml:$work/checks.xml"
