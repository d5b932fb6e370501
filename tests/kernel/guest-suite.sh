#!/usr/bin/env bash
# Runs procwatch for real against known workloads, then checks what it
# printed. Needs root, a kernel with BPF trampolines or syscall tracepoints,
# and its headers.
# PROCWATCH_EXPECT_ATTACH names the kind of program that this kernel must
# attach: tracing (trampolines) or tracepoint. PROCWATCH_SUITE_CASES is
# "all" (the default) or "live": the runs that trace, without those that
# only fail to start or to write, whose messages do not depend on the
# architecture or the kernel, so that one guest of each release runs them.
#   guest-suite.sh BUILD_DIR
set -uo pipefail

# One limit for the whole suite, so that a run that never reaches its poll
# loop cannot hang it; timeout signals every process the suite started.
if [ -z "${PROCWATCH_SUITE_LIMITED:-}" ]; then
  PROCWATCH_SUITE_LIMITED=1 exec timeout -k 10 "${PROCWATCH_SUITE_TIMEOUT:-1200}" "$0" "$@"
fi

build=$(cd "$1" && pwd)
repo=$(cd "$(dirname "$0")/../.." && pwd)
# A given work directory outlives the guest, so its files can be read later.
if [ -n "${PROCWATCH_WORK:-}" ]; then
  work=$PROCWATCH_WORK
  mkdir -p "$work" || exit 1
else
  work=$(mktemp -d /tmp/procwatch-kernel.XXXXXX)
fi
tool=$build/procwatch
# Records what procwatch still holds once main has returned.
at_exit=$build/tests/kernel/libpw-at-exit.so
trigger=$build/support/pw-trigger
export PROCWATCH_ARTIFACTS=$work PROCWATCH_TRIGGER=$trigger

live_runs="sigint sigterm sigkill hotplug"
# The runs that fail on purpose: to write, and to start.
write_failure=full start_failures="bad_compile no_exit no_table"
case ${PROCWATCH_SUITE_CASES:-all} in
all) ;;
live) write_failure= start_failures= ;;
*) echo "PROCWATCH_SUITE_CASES must be all or live" >&2; exit 2 ;;
esac
runs="$live_runs $write_failure $start_failures"
for dir in $runs; do
  mkdir -p "$work/$dir"
done
# The checks read which runs there are from here.
echo "$runs" >"$work/runs"
: >"$work/drain.timeouts"
# procwatch loads only a probe file that root (or the effective user) owns
# and that no group or other user may write; the checkout may be another
# user's, with any mode, so each run gets root's own copy.
for dir in $live_runs $write_failure; do
  install -m 0644 "$repo/core.ebpf.c" "$work/$dir/"
done
if [ -n "$start_failures" ]; then
  echo 'this is not C;' >"$work/bad_compile/core.ebpf.c"
  # Without either exit function: the trampolines fail to load, and the
  # fallback's exit tracepoint then fails to attach.
  grep -v -e 'trace_process_exit' -e 'PROCWATCH_EXIT_GROUP_FN' "$repo/core.ebpf.c" >"$work/no_exit/core.ebpf.c"
  cat >"$work/no_table/core.ebpf.c" <<'PROG'
int trace_process_start(void *ctx) { return 0; }
int trace_process_exit(void *ctx) { return 0; }
PROG
  chmod 0644 "$work"/*/core.ebpf.c
fi
cp /bin/true "$work/pw-target"
cp /bin/sleep "$work/pw-sleep"

# Starts procwatch in $work/$1, its output into $2 if given (else out),
# line-buffered if $3 is "lined", and returns once $work/$1/pid holds its
# pid; its exit status goes to status.
launch() {
  local pid lined=()
  [ "${3:-}" = lined ] && lined=(stdbuf -oL)
  exec 3< <(
    cd "$work/$1" || exit
    LD_PRELOAD=$at_exit "${lined[@]}" "$tool" >"${2:-out}" 2>err 3<&- &
    echo $!
    exec >/dev/null
    wait $!
    echo $? >status
  )
  read -r pid <&3
  exec 3<&-
  echo "$pid" >"$work/$1/pid"
}

. "$repo/support/polling.sh"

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

# wait_status RUN [SECONDS]: waits until RUN has ended, for at most
# SECONDS (600).
wait_status() {
  local i
  for ((i = 0; i < ${2:-600} * 10; i++)); do
    [ -s "$work/$1/status" ] && return 0
    sleep 0.1
  done
  return 1
}

stop() {
  kill "-$2" "$(cat "$work/$1/pid")"
  wait_status "$1"
}

# wait_line FILE REGEX PID: waits until FILE holds a line matching REGEX,
# while PID lives, for at most 2 minutes.
wait_line() {
  local i
  for ((i = 0; i < 1200; i++)); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || grep -q -- "$2" "$1" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# drain RUN: returns once procwatch in $work/RUN has printed the start line
# of a marker started now, so that it has handled the records made before.
# Output to a file is block-buffered: the marker's first argument is longer
# than the buffer (the file's st_blksize), so its line reaches the file at
# once, where a short one could wait in the buffer until the run ends. A
# drain that times out is recorded in drain.timeouts, which fails the suite.
drain() {
  local out=$work/$1/out size marker why
  # One timeout is enough to fail the suite; waiting again would only let
  # it run out of time before its checks.
  ! grep -q "^procwatch in $1 " "$work/drain.timeouts" || return 0
  size=$(stat -c %o "$out" 2>/dev/null) || size=4096
  size=$((size * 2))
  # Lines are cut at 32 KiB: past a buffer of 15 KB the marker may not
  # reach the file, and the drain then times out.
  [ "$size" -le 30000 ] || size=30000
  (exec -a "$(printf "%${size}s" '' | tr ' ' m)" "$work/pw-sleep" 600) &
  marker=$!
  if ! wait_line "$out" "^type: start pid: $marker " "$marker"; then
    why="procwatch in $1 did not show the start of marker $marker within 2 minutes"
    echo "guest-suite.sh: $why" >&2
    echo "$why" >>"$work/drain.timeouts"
  fi
  kill "$marker"
  wait "$marker" 2>/dev/null
}

# workload RUN: pw-trigger's workload under procwatch in $work/RUN. Its
# failer, alive past a failed execve, is let go once the run has handled
# the records made so far.
workload() {
  local run=$work/$1 trig
  "$trigger" workload "$run/trigger" "$work/pw-target" "$run/gate" &
  trig=$!
  wait_line "$run/trigger" '^ready$' "$trig" && drain "$1"
  : >"$run/gate"
  wait "$trig"
}

# The hotplug run starts with cpu3 offline; the others run on the three
# CPUs left until they end, so that no reopen falls into their workloads.
cpu_online() { echo "$2" >"/sys/devices/system/cpu/cpu$1/online"; }
cpu_online 3 0 || echo "cannot offline cpu3" >"$work/hotplug/cpu3.error"

# What the kernel had before procwatch, which may register a kprobe of its
# own at boot (powerpc's __kretprobe_trampoline).
snapshot before
for dir in sigint sigterm sigkill $start_failures; do
  launch "$dir"
done
[ -z "$write_failure" ] || launch full /dev/full
# Line-buffered, so that each pinned exec's line is in the file at once.
launch hotplug out lined

if wait_polling "$(cat "$work/sigkill/pid")"; then
  kill -KILL "$(cat "$work/sigkill/pid")"
fi
wait_status sigkill

if wait_polling "$(cat "$work/sigterm/pid")"; then
  workload sigterm
  drain sigterm
  stop sigterm TERM
fi

# 3,000 execs on amd64, where the storm is made at full size; the other
# architectures run the same path with 1,000. Under TCG their execs are up
# to 3 times slower (15 a second on s390x with 2 cores), and the full
# storm was most of their suite's time.
storm_loops=750
[ "$(uname -m)" = x86_64 ] || storm_loops=250

# Polling before the storm, so that it has lines to fail on.
[ -z "$write_failure" ] || wait_polling "$(cat "$work/full/pid")"
if wait_polling "$(cat "$work/sigint/pid")"; then
  snapshot running
  workload sigint
  "$trigger" storm "$work/sigint/storm" "$work/pw-target" 4 "$storm_loops"
  "$trigger" burst "$work/sigint/burst" "$work/pw-sleep" 53
  drain sigint
  stop sigint INT
fi
# It stops by itself within a poll of its first failed write; a signal
# would end it too, its last flush failing alike, so one sent leaves a mark
# that fails the check.
if [ -n "$write_failure" ] && ! wait_status full 60; then
  echo "still running 60 s after the workloads" >"$work/full/signalled"
  stop full INT
fi

# perf_fds PID: how many perf events PID has open (its buffers and probes).
perf_fds() { ls -l "/proc/$1/fd" 2>/dev/null | grep -c 'anon_inode:\[perf_event\]'; }

# watch_cpu CPU: once CPU is online, starts sleepers pinned to it, one every
# half second, until procwatch prints one's start line (for at most 30 s),
# and writes how long after the online that one was started; then starts
# 15 more and waits for their lines. Facts into $work/hotplug/cpuCPU.
watch_cpu() {
  local run=$work/hotplug facts=$work/hotplug/cpu$1 online started m i j seen=
  local pid us
  pid=$(cat "$run/pid")
  online=$EPOCHREALTIME
  cpu_online "$1" 1 || echo "cannot online cpu$1" >>"$facts.error"
  for ((i = 0; i < 60; i++)); do
    started=$EPOCHREALTIME
    taskset -c "$1" "$work/pw-sleep" 600 &
    m=$!
    for ((j = 0; j < 5; j++)); do
      grep -q "^type: start pid: $m .* name: pw-sleep " "$run/out" && seen=1 && break
      sleep 0.1
    done
    kill "$m"
    wait "$m" 2>/dev/null
    [ -n "$seen" ] && break
    kill -0 "$pid" 2>/dev/null || break
  done
  if [ -n "$seen" ]; then
    # In microseconds, with shell arithmetic: the arm64 root, unpacked and not
    # configured, has no awk.
    us=$((${started/./} - ${online/./}))
    printf 'watched %d.%02d\n' $((us / 1000000)) $((us % 1000000 / 10000)) >>"$facts"
  else
    echo "watched never" >>"$facts"
  fi
  local children=()
  echo "expect children 15" >>"$facts"
  for ((i = 0; i < 15; i++)); do
    taskset -c "$1" "$work/pw-sleep" 600 &
    children+=($!)
    echo "child $!" >>"$facts"
  done
  for m in "${children[@]}"; do
    wait_line "$run/out" "^type: start pid: $m .* name: pw-sleep " "$pid" ||
      { echo "guest-suite.sh: no start line of $m on cpu$1" >&2; break; }
  done
  kill "${children[@]}"
  wait "${children[@]}" 2>/dev/null
}

# cpu3 comes online after procwatch polls; cpu2 goes offline and back while
# it runs, the online only after it has let go of cpu2's buffer.
if wait_polling "$(cat "$work/hotplug/pid")"; then
  watch_cpu 3
  hp=$(cat "$work/hotplug/pid")
  # One buffer fewer once it has reopened them; its probes, perf events
  # as tracepoints and BPF links as trampolines, stay as they are.
  fds=$(perf_fds "$hp")
  cpu_online 2 0 || echo "cannot offline cpu2" >"$work/hotplug/cpu2.error"
  for ((i = 0; i < 300; i++)); do
    [ "$(perf_fds "$hp")" -eq $((fds - 1)) ] && break
    sleep 0.1
  done
  watch_cpu 2
  stop hotplug INT
fi

for dir in $start_failures; do
  wait_status "$dir"
done
wait
# What remains once every run has ended, whichever way.
snapshot after

# The checks of the runs that fail on purpose need those runs.
left_out=() filter=()
[ -n "$start_failures" ] || left_out+=(Startup.FailuresWriteTheirMessageLast)
[ -n "$write_failure" ] || left_out+=(Output.FailedWriteEndsTheRun)
[ ${#left_out[@]} -eq 0 ] || filter=("--gtest_filter=-$(IFS=:; echo "${left_out[*]}")")
"$build/tests/kernel/kernel_checks" --gtest_brief=0 --gtest_output="xml:$work/checks.xml" "${filter[@]}"
