#!/usr/bin/env bash
# Runs procwatch for real against known workloads, then checks what it
# printed. Needs root and a kernel with syscall tracepoints and headers.
#   suite.sh BUILD_DIR
set -uo pipefail

# One limit for the whole suite, so that a run that never reaches its poll
# loop cannot hang it; timeout signals every process the suite started.
if [ -z "${PROCWATCH_SUITE_LIMITED:-}" ]; then
  PROCWATCH_SUITE_LIMITED=1 exec timeout -k 10 "${PROCWATCH_SUITE_TIMEOUT:-1200}" "$0" "$@"
fi

build=$(cd "$1" && pwd)
repo=$(cd "$(dirname "$0")/../.." && pwd)
# A given work directory outlives the guest, so its files can be read later.
if [ -n "${PROCWATCH_SUITE_WORK:-}" ]; then
  work=$PROCWATCH_SUITE_WORK
  mkdir -p "$work" || exit 1
else
  work=$(mktemp -d /tmp/procwatch-kernel.XXXXXX)
fi
tool=$build/procwatch
trigger=$build/tests/kernel/pw-trigger
export PROCWATCH_ARTIFACTS=$work PROCWATCH_TRIGGER=$trigger

for dir in sigint sigterm sigkill full bad_compile no_exit no_table; do
  mkdir -p "$work/$dir"
done
cp "$repo/core.ebpf.c" "$work/sigint/"
cp "$repo/core.ebpf.c" "$work/sigterm/"
cp "$repo/core.ebpf.c" "$work/sigkill/"
cp "$repo/core.ebpf.c" "$work/full/"
echo 'this is not C;' >"$work/bad_compile/core.ebpf.c"
grep -v 'trace_process_exit' "$repo/core.ebpf.c" >"$work/no_exit/core.ebpf.c"
cat >"$work/no_table/core.ebpf.c" <<'PROG'
int trace_process_start(void *ctx) { return 0; }
int trace_process_exit(void *ctx) { return 0; }
PROG
cp /bin/true "$work/pw-target"
cp /bin/sleep "$work/pw-sleep"

# Starts procwatch in $work/$1, recording pid, output (into $2 if given)
# and exit status.
launch() {
  (
    cd "$work/$1" || exit
    "$tool" >"${2:-out}" 2>err &
    echo $! >pid
    wait $!
    echo $? >status
  ) &
}

. "$repo/tests/kernel/polling.sh"

# Loaded programs, perf-attached probes and kprobes, into
# $work/$1.{progs,perf,kprobes}; a file is left out where its source is
# missing.
snapshot() {
  if command -v bpftool >/dev/null; then
    bpftool prog show >"$work/$1.progs" 2>&1
    bpftool perf list >"$work/$1.perf" 2>&1
  fi
  if [ -r /sys/kernel/debug/kprobes/list ]; then
    cat /sys/kernel/debug/kprobes/list >"$work/$1.kprobes"
  fi
}

wait_status() {
  local i
  for ((i = 0; i < 1200; i++)); do
    [ -s "$work/$1/status" ] && return 0
    sleep 0.5
  done
  return 1
}

stop() {
  kill "-$2" "$(cat "$work/$1/pid")"
  wait_status "$1"
}

for dir in sigint sigterm sigkill bad_compile no_exit no_table; do
  launch "$dir"
done
launch full /dev/full
sleep 1

if wait_polling "$(cat "$work/sigkill/pid")"; then
  kill -KILL "$(cat "$work/sigkill/pid")"
fi
wait_status sigkill

if wait_polling "$(cat "$work/sigterm/pid")"; then
  "$trigger" workload "$work/sigterm/trigger" "$work/pw-target"
  sleep 3
  stop sigterm TERM
fi

# Polling before the storm, so that it has lines to fail on.
wait_polling "$(cat "$work/full/pid")"
if wait_polling "$(cat "$work/sigint/pid")"; then
  snapshot running
  "$trigger" workload "$work/sigint/trigger" "$work/pw-target"
  "$trigger" storm "$work/sigint/storm" "$work/pw-target" 4 750
  "$trigger" burst "$work/sigint/burst" "$work/pw-sleep" 53
  sleep 5
  stop sigint INT
fi
# It stops by itself on its first failed write; SIGINT ends it otherwise,
# when its last flush fails.
[ -s "$work/full/status" ] || stop full INT

for dir in bad_compile no_exit no_table; do
  wait_status "$dir"
done
wait
# What remains once every run has ended, whichever way.
snapshot after

"$build/tests/kernel/kernel_checks" --gtest_brief=0 --gtest_output="xml:$work/checks.xml"
