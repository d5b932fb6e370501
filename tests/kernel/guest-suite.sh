#!/usr/bin/env bash
# Runs the real-kernel cases of tests/kernel/cases: procwatch for real
# against known workloads, then kernel_checks on what each case left.
# Needs root, a kernel with BPF trampolines or syscall tracepoints, and its
# headers. The platform's facts come from the environment: here
# PROCWATCH_SUITE_CASES (all, the default, or live: which cases run; see
# tests/kernel/cases), PROCWATCH_STORM_LOOPS (the storm's size) and
# PROCWATCH_EPOLL_CALLS (support/polling.sh); PROCWATCH_EXPECT_ATTACH and
# PROCWATCH_STDERR_NOISE for the checks.
#   guest-suite.sh BUILD_DIR
#   guest-suite.sh --needs BUILD_DIR   what it needs in a guest, one a line:
#                                      paths, and commands by name
set -uo pipefail

# What the suite needs in a guest beside its kernel's headers. Every guest
# has each before the suite starts anything, or the suite fails at once;
# tests/part copies each into the root in memory of a guest that suspends
# (vm-run --copy), which holds nothing else. SUITE_COMMANDS: the commands
# that this file and what it sources call, and bash and env, which run it;
# the shellcheck part (tests/kernel/declared-commands.sh) fails on any it
# calls that is not here.
SUITE_COMMANDS=(bash env timeout stdbuf taskset cat cp chown chmod stat tr grep
  sleep seq uname setpriv mount umount mkdir mktemp dirname ln ls
  nproc rm bpftool)
# Called by support/common.sh as it is sourced, for the package lists of a
# host, which the suite does not read: not looked for, and not copied.
# shellcheck disable=SC2034 # read by tests/kernel/declared-commands.sh
SUITE_IF_THERE=(dpkg)
# The files it reads outside the repository: stdbuf's preload library,
# which ldd does not show, and the programs it copies for its cases.
SUITE_FILES=(/usr/libexec/coreutils/libstdbuf.so /bin/true /bin/sleep)
# The repository's files it reads, from its top.
SUITE_SOURCES=(tests/kernel support core.ebpf.c platforms.txt)

needs=
if [ "${1:-}" = --needs ]; then
  needs=1
  shift
fi
build=$(cd "${1:?usage: guest-suite.sh [--needs] BUILD_DIR}" && pwd) || exit 2
repo=$(cd "$(dirname "$0")/../.." && pwd)
tool=$build/procwatch
# Records what procwatch still holds once main has returned.
at_exit=$build/tests/kernel/libpw-at-exit.so
trigger=$build/support/pw-trigger
# The pinned storm's program, which exits as soon as it starts.
quick=$build/support/pw-exit
checks=$build/tests/kernel/kernel_checks
cases=$repo/tests/kernel/cases
# The doors of an exec and of exit_group that this machine's kernel has,
# which the doors step goes through, as DOOR PROGRAM: native, and the
# 32-bit entry, which amd64's pw-door takes itself (int $0x80) and the
# kernels of arm64 and s390x only from a 32-bit program, pw-door32. x32 is
# left out: its entry needs syscall.x32=y at boot, which no guest has.
door=$build/support/pw-door
door32=
doors=(native "$door")
case $(uname -m) in
x86_64) doors+=(ia32 "$door") ;;
aarch64 | s390x)
  door32=$build/support/pw-door32
  doors+=(compat "$door32")
  ;;
esac

# needed: what the suite needs, the build's outputs it runs among them.
needed() {
  printf '%s\n' "$tool" "$at_exit" "$trigger" "$quick" "$checks" "$door" ${door32:+"$door32"} \
    "${SUITE_FILES[@]}" "${SUITE_SOURCES[@]/#/$repo/}" "${SUITE_COMMANDS[@]}"
}
if [ -n "$needs" ]; then
  needed
  exit
fi
missing=()
while read -r need; do
  case $need in
  /*) [ -e "$need" ] ;;
  *) command -v "$need" >/dev/null ;;
  esac || missing+=("$need")
done < <(needed)
[ ${#missing[@]} -eq 0 ] || {
  echo "guest-suite.sh: this guest has no ${missing[*]}: build the tests, install" \
    "what is missing in the guest's root, and name a command the suite has begun" \
    "to call in SUITE_COMMANDS, which a guest that suspends is given" >&2
  exit 2
}

# One limit for the whole suite, so that a run that never reaches its poll
# loop cannot hang it; timeout signals every process the suite started.
if [ -z "${PROCWATCH_SUITE_LIMITED:-}" ]; then
  PROCWATCH_SUITE_LIMITED=1 exec timeout -k 10 "${PROCWATCH_SUITE_TIMEOUT:-1200}" "$0" "$@"
fi

# A given work directory outlives the guest, so its files can be read later.
if [ -n "${PROCWATCH_WORK:-}" ]; then
  work=$PROCWATCH_WORK
  mkdir -p "$work" || exit 1
else
  work=$(mktemp -d /tmp/procwatch-kernel.XXXXXX)
fi
export PROCWATCH_ARTIFACTS=$work PROCWATCH_TRIGGER=$trigger

# shellcheck source=support/common.sh
. "$repo/support/common.sh"
# shellcheck source=support/polling.sh
. "$repo/support/polling.sh"
epoll_calls_given || exit 2
[[ ${PROCWATCH_STORM_LOOPS:-} =~ ^[1-9][0-9]*$ ]] ||
  { echo "PROCWATCH_STORM_LOOPS must be the storm's loops, a number" >&2; exit 2; }

# The selected cases in their order, and each one's fields, from the one
# reader of the stanzas, which refuses any word outside their vocabulary
# (cases.h): the host's kernel_cases reads them the same way.
plan=$("$checks" --plan "$cases") || exit 2
names=()
declare -A start before steps stop timeout with
while IFS=$'\x1f' read -r name s b r p t w; do
  names+=("$name") start[$name]=$s before[$name]=$b steps[$name]=$r stop[$name]=$p timeout[$name]=$t
  with[$name]=$w
done <<<"$plan"

# make_probe PROBE FILE: the probe program PROBE into FILE, owned by root
# and written by no one else, as procwatch loads only such a one (the
# checkout may be another user's, with any mode).
make_probe() {
  case $1 in
  core.ebpf.c) cat "$repo/core.ebpf.c" ;;
  bad_compile) echo 'this is not C;' ;;
  # Without either exit function: the exit trampolines fail to load, and
  # the kprobe's and the syscall tracepoint's exit then fail to attach.
  no_exit) grep -v -e 'trace_process_exit' -e 'exiting(ctx)' "$repo/core.ebpf.c" ;;
  no_table)
    echo 'int trace_process_start(void *ctx) { return 0; }'
    echo 'int trace_process_exit(void *ctx) { return 0; }'
    ;;
  *) return 1 ;;
  esac >"$2" && chown 0:0 "$2" && chmod 0644 "$2"
}

for c in "${names[@]}"; do
  mkdir -p "$work/$c" || exit 1
  # A failure until the case has run through, so that one the suite never
  # finishes fails its checks.
  echo "selected, but the suite did not get to its end" >"$work/$c/outcome"
  : >"$work/$c/drain.timeouts"
  read -r probe _ <<<"${start[$c]}"
  make_probe "$probe" "$work/$c/core.ebpf.c" ||
    { echo "$c: no such probe program: $probe" >&2; exit 2; }
done
cp /bin/true "$work/pw-target"
cp "$quick" "$work/pw-exit"
cp /bin/sleep "$work/pw-sleep"
# What no_btf binds over the kernel's BTF: a file that holds none.
: >"$work/no-btf"

# launchers CASE: the commands that start CASE's procwatch as its WITH
# says, each running the next, into wrap. Each execs the next, so that
# the pid started is procwatch's.
launchers() {
  local word
  wrap=()
  for word in ${with[$1]}; do
    case $word in
    # Its case's directory its own, for at_exit's record.
    uid_65534)
      chown 65534:65534 "$work/$1" &&
        wrap+=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
      ;;
    no_caps) wrap+=(setpriv --inh-caps=-all --bounding-set=-all --) ;;
    cap_bpf) wrap+=(setpriv --inh-caps=-all '--bounding-set=-all,+bpf' --) ;;
    cap_bpf_perfmon)
      wrap+=(setpriv --inh-caps=-all '--bounding-set=-all,+bpf,+perfmon' --)
      ;;
    stdin_closed) wrap+=(bash -c 'exec "$@" <&-' stdin_closed) ;;
    stdout_closed) wrap+=(bash -c 'exec "$@" >&-' stdout_closed) ;;
    stderr_closed) wrap+=(bash -c 'exec "$@" 2>&-' stderr_closed) ;;
    # Bound for the whole machine, which only a case alone may do (cases.h
    # holds it to that); ended unbinds it. A mount namespace of its own
    # would show the other processes' paths from outside its root, in a
    # guest whose suite runs chrooted in memory.
    no_btf) mount --bind "$work/no-btf" /sys/kernel/btf/vmlinux || return ;;
    alone) ;;
    *) return 1 ;;
    esac
  done
}

# alone CASE: CASE's procwatch starts at its turn, once every case before
# it has ended, rather than with the others: bpftool's snapshot then shows
# its probes alone, where they are of another kind than the others'.
alone() { [[ " ${with[$1]} " == *" alone "* ]]; }

# launch CASE: starts procwatch in $work/CASE, its stdout as START says,
# as WITH says (launchers), and returns once $work/CASE/pid holds its pid;
# its exit status goes to status.
launch() {
  local pid out=out lined=() to wrap
  read -r _ _ to <<<"${start[$1]}"
  case $to in
  lined) lined=(stdbuf -oL) ;;
  /dev/full) out=/dev/full ;;
  # In guest memory: each write to a share is a round trip to the host,
  # which a storm's reader cannot afford. out points at it until the run
  # ends, then holds its copy.
  memory)
    out=$(mktemp /tmp/procwatch-out.XXXXXX) && ln -sf "$out" "$work/$1/out" ||
      return 1
    ;;
  esac
  launchers "$1" || { echo "$1: no such launch: ${with[$1]}" >&2; exit 2; }
  exec 3< <(
    cd "$work/$1" || exit
    LD_PRELOAD=$at_exit "${wrap[@]}" "${lined[@]}" "$tool" >"$out" 2>err 3<&- &
    echo $!
    exec >/dev/null
    wait $!
    rc=$?
    [ "$to" != memory ] || { rm -f out && cp "$out" out; }
    echo "$rc" >status
  )
  read -r pid <&3
  exec 3<&-
  echo "$pid" >"$work/$1/pid"
}

# wait_status CASE SECONDS: waits until CASE's procwatch has ended, for at
# most SECONDS.
wait_status() {
  local i
  for ((i = 0; ; i++)); do
    [ -s "$work/$1/status" ] && return 0
    [ "$i" -lt $(($2 * 10)) ] || return 1
    sleep 0.1
  done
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

# The steps, each given its case first.

# drain: returns once procwatch has printed the start line of a marker
# started now, so that it has handled the records made before. Output to a
# file is block-buffered: the marker's first argument is longer than the
# buffer (the file's st_blksize), so its line reaches the file at once,
# where a short one could wait in the buffer until the run ends. A drain
# that times out is recorded in drain.timeouts, which fails the case.
step_drain() {
  local out=$work/$1/out size marker why
  # One timeout is enough to fail the case; waiting again would only let
  # the suite run out of time before its checks.
  [ ! -s "$work/$1/drain.timeouts" ] || return 0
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
    echo "$why" >>"$work/$1/drain.timeouts"
  fi
  kill "$marker"
  wait "$marker" 2>/dev/null
}

# workload: pw-trigger's workload. Its failer, alive past a failed execve,
# is let go once procwatch has handled the records made so far.
step_workload() {
  local run=$work/$1 trig
  "$trigger" workload "$run/trigger" "$work/pw-target" "$run/gate" &
  trig=$!
  wait_line "$run/trigger" '^ready$' "$trig" && step_drain "$1"
  : >"$run/gate"
  wait "$trig"
}

# await_lines FILE TYPE N PID...: waits until FILE holds N lines of TYPE
# (start or exit) of each PID, for at most a minute in all. One grep a
# round: each is an exec that procwatch reports too, and under TCG a round
# of one per PID outlasted the case.
await_lines() {
  local out=$1 type=$2 n=$3 end=$((SECONDS + 60)) pid pids missing
  local -A count
  shift 3
  pids=$*
  pids=${pids// /|}
  while :; do
    count=()
    while read -r _ _ _ pid _; do
      count[$pid]=$((${count[$pid]:-0} + 1))
    done < <(grep -E "^type: $type pid: ($pids) " "$out")
    missing=
    for pid; do
      [ "${count[$pid]:-0}" -ge "$n" ] || { missing=$pid; break; }
    done
    [ -n "$missing" ] || return 0
    [ "$SECONDS" -lt "$end" ] || break
    sleep 0.1
  done
  echo "guest-suite.sh: not $n $type line(s) of $missing within a minute" >&2
  return 1
}

# doors: pw-trigger's doors workload on every door of the machine (doors,
# above), its facts into doors. Each child holds until its two start lines,
# the door program's exec and its own call, are in the output, and once it
# has exited stays unreaped until its exit line is: each is then read from
# a process that is whole, or a zombie that keeps its name.
step_doors() {
  local run=$work/$1 trig pids=() pid
  "$trigger" doors "$run/doors" "$run/doors.gate" "${doors[@]}" &
  trig=$!
  if wait_line "$run/doors" '^ready$' "$trig"; then
    while read -r _ pid _; do pids+=("$pid"); done < <(grep '^door ' "$run/doors")
    await_lines "$run/out" start 2 "${pids[@]}"
  fi
  : >"$run/doors.gate.exit"
  [ ${#pids[@]} -eq 0 ] || await_lines "$run/out" exit 1 "${pids[@]}"
  : >"$run/doors.gate.reap"
  wait "$trig"
}

# storm: 4 workers exec PROCWATCH_STORM_LOOPS times each. The platform
# sizes it: under TCG some machines exec 3 times slower than others, and
# a storm of full size would be most of their suite's time.
step_storm() { "$trigger" storm "$work/$1/storm" "$work/pw-target" 4 "$PROCWATCH_STORM_LOOPS"; }
# pinned_storm PER_CPU: PER_CPU loops pinned to each CPU, each of
# PROCWATCH_STORM_LOOPS children of pw-exit; facts into pinned_storm.
step_pinned_storm() {
  "$trigger" storm "$work/$1/pinned_storm" "$work/pw-exit" \
    $(($2 * $(nproc))) "$PROCWATCH_STORM_LOOPS" "$2"
}
step_burst() { "$trigger" burst "$work/$1/burst" "$work/pw-sleep" 53; }
step_snapshot() { snapshot "$work/$1/$2"; }

cpu_online() { echo "$2" >"/sys/devices/system/cpu/cpu$1/online"; }
# offline CPU: takes CPU offline. procwatch does nothing then: it keeps
# the buffer, which the kernel has turned off, until the CPU comes up, so
# an online right after is the quick off-and-on that procwatch must catch.
step_offline() {
  cpu_online "$2" 0 || echo "cannot offline cpu$2" >"$work/$1/cpu$2.error"
}

# online CPU: brings CPU online, then starts sleepers pinned to it, one
# every half second, until procwatch prints one's start line (for at most
# 30 s), and writes how long after the online that one was started; then
# starts 15 more and waits for their lines. Facts into cpuCPU.
step_online() {
  local run=$work/$1 facts=$work/$1/cpu$2 online started m i j seen=
  local pid us
  pid=$(cat "$run/pid")
  online=$EPOCHREALTIME
  cpu_online "$2" 1 || echo "cannot online cpu$2" >>"$facts.error"
  for ((i = 0; i < 60; i++)); do
    started=$EPOCHREALTIME
    taskset -c "$2" "$work/pw-sleep" 600 &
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
    # In microseconds, with shell arithmetic: a root unpacked and not
    # configured may have no awk.
    us=$((${started/./} - ${online/./}))
    printf 'watched %d.%02d\n' $((us / 1000000)) $((us % 1000000 / 10000)) >>"$facts"
  else
    echo "watched never" >>"$facts"
  fi
  local children=()
  echo "expect children 15" >>"$facts"
  for ((i = 0; i < 15; i++)); do
    taskset -c "$2" "$work/pw-sleep" 600 &
    children+=($!)
    echo "child $!" >>"$facts"
  done
  for m in "${children[@]}"; do
    wait_line "$run/out" "^type: start pid: $m .* name: pw-sleep " "$pid" ||
      { echo "guest-suite.sh: no start line of $m on cpu$2" >&2; break; }
  done
  kill "${children[@]}"
  wait "${children[@]}" 2>/dev/null
}

# paused CASE: the case's procwatch is stopped, between its pause and its
# resume.
paused() { [ -e "$work/$1/paused" ]; }

# pause: stops the case's procwatch with SIGSTOP, as a suspend freezes it,
# so that the steps up to resume run while it reads nothing; paused says so.
step_pause() {
  local pid i
  pid=$(cat "$work/$1/pid")
  kill -STOP "$pid" || return
  : >"$work/$1/paused"
  # Delivered when the process next runs: stopped is state T in its stat.
  for ((i = 0; i < 50; i++)); do
    [[ $(cat "/proc/$pid/stat" 2>/dev/null) =~ \)\ T ]] && return 0
    sleep 0.1
  done
  echo "guest-suite.sh: procwatch in $1 did not stop within 5 s" >&2
}

# resume: lets the case's procwatch go on (SIGCONT), then awaits the
# markers of the marks taken while it was paused.
step_resume() {
  local held=()
  kill -CONT "$(cat "$work/$1/pid")"
  rm -f "$work/$1/paused"
  [ ! -s "$work/$1/held" ] || mapfile -t held <"$work/$1/held"
  rm -f "$work/$1/held"
  await_markers "$1" "${held[@]}"
}

# mark TAG: an exec pinned to each present CPU, all started now, as
# "marker CPU PID" lines under "expect markers N" in TAG.marks; then awaits
# them. A CPU that is not online leaves "marker CPU offline". While the
# case is paused its markers are held, alive, for resume to await, as
# their lines cannot come before. Each marker pins itself and then execs
# once, on its CPU: through taskset -c, its own exec would be another
# start of the same pid, written on the CPU it forked on, which a paused
# procwatch reads late, with the marker's path, and counts as the marker's.
step_mark() {
  local facts=$work/$1/$2.marks cpu markers=()
  local -a present
  mapfile -t present < <(cpus_of /sys/devices/system/cpu/present)
  echo "expect markers ${#present[@]}" >"$facts"
  for cpu in "${present[@]}"; do
    if [ "$(cat "/sys/devices/system/cpu/cpu$cpu/online" 2>/dev/null || echo 1)" != 1 ]; then
      echo "marker $cpu offline" >>"$facts"
      continue
    fi
    (taskset -pc "$cpu" "$BASHPID" >/dev/null && exec "$work/pw-sleep" 600) &
    markers+=($!)
    echo "marker $cpu $!" >>"$facts"
  done
  if paused "$1"; then
    [ ${#markers[@]} -eq 0 ] || printf '%s\n' "${markers[@]}" >>"$work/$1/held"
  else
    await_markers "$1" "${markers[@]}"
  fi
}

# await_markers CASE PID...: returns once every marker's start line is in
# the case's line-buffered output, or after 10 s, and ends the markers:
# alive until then, each line can show the marker's path.
await_markers() {
  local run=$work/$1 m i missing
  shift
  [ $# -gt 0 ] || return 0
  for ((i = 0; i < 100; i++)); do
    missing=
    for m; do
      grep -q "^type: start pid: $m .* name: pw-sleep " "$run/out" || { missing=$m; break; }
    done
    [ -n "$missing" ] || break
    sleep 0.1
  done
  kill "$@"
  wait "$@" 2>/dev/null
}

# flip CPUS TIMES: takes the CPUs of CPUS (apart by ",") offline and then
# back online, TIMES times, with nothing started in between: a procwatch
# that waits in its poll meanwhile wakes to the online list it had. One
# that is paused waits in nothing, and is not waited for.
step_flip() {
  local cpus cpu i pid
  IFS=, read -ra cpus <<<"$2"
  pid=$(cat "$work/$1/pid")
  paused "$1" ||
    for ((i = 0; i < 50; i++)); do in_epoll_wait "$pid" && break; sleep 0.1; done
  cat /sys/devices/system/cpu/online >"$work/$1/flip.before"
  for ((i = 0; i < $3; i++)); do
    for cpu in "${cpus[@]}"; do
      cpu_online "$cpu" 0 || echo "cannot offline cpu$cpu" >>"$work/$1/flip.error"
    done
    for cpu in "${cpus[@]}"; do
      cpu_online "$cpu" 1 || echo "cannot online cpu$cpu" >>"$work/$1/flip.error"
    done
  done
  cat /sys/devices/system/cpu/online >"$work/$1/flip.after"
}

# storm_across CPU CPUS: a storm of 200 execs pinned to CPU, which stays
# online, while the CPUs of CPUS go offline and back, a fifth of a second
# apart, until it ends; its facts into storm, and the changes made while it
# ran into flips as "flips N", and any change that failed into flips.error.
step_storm_across() {
  local run=$work/$1 storm cpus cpu n=0
  IFS=, read -ra cpus <<<"$3"
  taskset -c "$2" "$trigger" storm "$run/storm" "$work/pw-target" 4 50 &
  storm=$!
  while kill -0 "$storm" 2>/dev/null; do
    for cpu in "${cpus[@]}"; do
      cpu_online "$cpu" 0 || echo "cannot offline cpu$cpu" >>"$run/flips.error"
    done
    sleep 0.2
    for cpu in "${cpus[@]}"; do
      cpu_online "$cpu" 1 || echo "cannot online cpu$cpu" >>"$run/flips.error"
    done
    sleep 0.2
    n=$((n + 1))
  done
  wait "$storm"
  echo "flips $n" >"$run/flips"
}

# suspend LEVEL: a suspend through the kernel's PM test mode at LEVEL
# (processors or core), which takes every CPU but the first offline and
# back: to memory where the platform offers a deep sleep, else to disk. What
# it did into suspend.
step_suspend() {
  local state=disk
  grep -q '\[deep\]' /sys/power/mem_sleep 2>/dev/null && state=mem
  {
    echo "state $state"
    if echo "$2" >/sys/power/pm_test && echo "$state" >/sys/power/state; then
      echo "suspended $2"
    else
      echo "failed $2"
    fi
    echo none >/sys/power/pm_test
  } >"$work/$1/suspend" 2>&1
}

# take_steps CASE STEPS: takes STEPS, apart by ";", for CASE.
take_steps() {
  local step words
  while read -r step; do
    read -ra words <<<"$step"
    "step_${words[0]}" "$1" "${words[@]:1}"
  done < <([ -z "$2" ] || tr ';' '\n' <<<"$2")
}

# sample_poll_call CASE PID: the syscalls that PID's main thread is in, by
# number, at ten moments over a second of its polling, into
# CASE/poll.syscalls: mostly the wait, whose number the platform gives, as
# a poll of 1000 ms outlasts the handling of its records by far.
sample_poll_call() {
  local i call
  for ((i = 0; i < 10; i++)); do
    # stderr first: once the process has gone, the file's redirect fails.
    read -r call _ 2>/dev/null <"/proc/$2/syscall" && echo "$call"
    sleep 0.1
  done >"$work/$1/poll.syscalls"
}

# turn CASE: takes CASE's steps once its procwatch polls, stops it as
# its STOP says, and writes its outcome: "ran", or how it went otherwise.
turn() {
  local c=$1 pid end polled=1
  ! alone "$c" || launch "$c"
  pid=$(cat "$work/$c/pid")
  [ -z "${steps[$c]}" ] || wait_polling "$pid" || polled=
  end=$((SECONDS + ${timeout[$c]}))
  if [ -z "$polled" ] && [ "${stop[$c]}" != self ]; then
    echo "procwatch did not get to poll" >"$work/$c/outcome"
    kill -KILL "$pid" 2>/dev/null
    return
  fi
  # One that is to end by itself may have done so before it was seen
  # polling; its steps then have nothing to run under.
  [ -z "$polled" ] || { sample_poll_call "$c" "$pid"; take_steps "$c" "${steps[$c]}"; }
  [ "${stop[$c]}" = self ] || kill "-${stop[$c]}" "$pid"
  if ! wait_status "$c" $((end - SECONDS)); then
    echo "still running ${timeout[$c]} s after its turn began; killed" >"$work/$c/outcome"
    kill -KILL "$pid"
    return
  fi
  echo ran >"$work/$c/outcome"
}

# Each step of the plan is taken by its step_ function, all of which the
# host's unit tests hold to the parser's steps; a plan from another parser
# fails here, before anything starts.
for c in "${names[@]}"; do
  while read -r step _; do
    [ -z "$step" ] || declare -F "step_$step" >/dev/null ||
      { echo "$c: guest-suite.sh has no step $step" >&2; exit 2; }
  done < <(tr ';' '\n' <<<"${before[$c]};${steps[$c]}")
done
for c in "${names[@]}"; do
  take_steps "$c" "${before[$c]}"
done
# What the kernel had before procwatch, which may register a kprobe of its
# own at boot.
snapshot "$work/before"
# ended CASE: once CASE's procwatch has ended, the kernel's kprobe and
# uprobe events into CASE/ended.kprobe_events and ended.uprobe_events (BCC
# names those it makes in tracefs after its pid, and one left there
# outlives the process), and the BTF that no_btf hid shown again.
ended() {
  local dir kind
  wait_status "$1" 10
  for dir in /sys/kernel/tracing /sys/kernel/debug/tracing; do
    [ -r "$dir/kprobe_events" ] || continue
    for kind in kprobe uprobe; do
      cat "$dir/${kind}_events" >"$work/$1/ended.${kind}_events"
    done
    break
  done
  [[ " ${with[$1]} " != *" no_btf "* ]] || umount /sys/kernel/btf/vmlinux
}

for c in "${names[@]}"; do
  alone "$c" || launch "$c"
done
for c in "${names[@]}"; do
  turn "$c"
  ended "$c"
done
wait
# What remains once every run has ended, whichever way.
snapshot "$work/after"

"$checks" --gtest_brief=0 --gtest_output="xml:$work/checks.xml" "$cases"
