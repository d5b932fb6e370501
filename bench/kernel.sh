#!/usr/bin/env bash
# Start-up, memory and capacity of procwatch on a kernel with syscall tracepoints, each
# against its floor measured side by side, and the tax of its polling on
# other processes' system calls and execs; then, in the same boot, its cost
# per line, CPU time to ready and memory after a storm beside BCC's
# execsnoop and exitsnoop (bpfcc-tools), the floor of a line, and the cost
# of a record and its wakeup alone. Prints
# "figure|value|floor|ratio" rows. Needs root, and a build made with -DPROCWATCH_BENCHMARKS=ON. Times
# repeat only in the instruction-counting guest (vm-run's
# PROCWATCH_VM_ACCEL=icount), where a nanosecond is one instruction.
#   bench/kernel.sh BUILD_DIR
set -uo pipefail
build=$(cd "$1" && pwd)
repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=support/common.sh
. "$repo/support/common.sh"
# shellcheck source=support/polling.sh
. "$repo/support/polling.sh"
work=$(mktemp -d /tmp/procwatch-bench.XXXXXX)
trigger=$build/support/pw-trigger

mkdir -p "$work/core" "$work/floor"
probe_copy "$work/core"
# The smallest program with the same two output tables and two functions.
cat >"$work/floor/core.ebpf.c" <<'PROG'
BPF_PERF_OUTPUT(events);
BPF_RINGBUF_OUTPUT(procwatch_refused, (256 * 1024) / PAGE_SIZE);
int trace_process_start(void *ctx) { return 0; }
int trace_process_exit(void *ctx) { return 0; }
PROG
cp /bin/true "$work/pw-target"

now() { date +%s.%N; }
# CPU time that PID's threads have run so far, in seconds.
cpu_s() {
  cat "/proc/$1/task"/*/schedstat | awk '{ ns += $1 } END { printf "%.2f", ns / 1e9 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
rate() { awk '/^rate / { print $2 }' "$1"; }
storm() { "$trigger" storm "$1" "$work/pw-target" 4 750; }

# Until the guest's random-number generator is seeded, every exec costs
# about 93,000 more instructions.
head -c 16 /dev/urandom >/dev/null
# Its children exec it again: from /tmp, which lies in guest memory.
cost=$work/syscall_cost
cp "$build/bench/syscall_cost" "$cost"
getppid_calls=2000000 execs=2000
idle_getppid=$("$cost" getppid $getppid_calls) &&
  idle_exec=$("$cost" exec $execs) || exit 1

storm "$work/idle.storm"

# Each tracer runs in its own directory, with its output in out and err
# there; pid, probes, up (when ready), cpu (CPU time then) and compiled
# (procwatch's CPU time once its first program is loaded) are by name.
declare -A pid=() probes=() up=() cpu=() compiled=()
# launch NAME PROBES COMMAND...: starts COMMAND as NAME. PROBES is the number
# of perf events that a BCC Python tool opens for its probes, or "" for
# procwatch and bcc_floor. A job of a script starts with SIGINT ignored,
# and Python then keeps it so: it is set back, so that SIGINT stops each
# one after writing out its lines.
launch() {
  local name=$1
  probes[$name]=$2
  shift 2
  mkdir -p "$work/$name"
  (cd "$work/$name" && exec env --default-signal=INT "$@" >out 2>err) &
  pid[$name]=$!
}
# ready NAME: whether NAME waits for records. procwatch and bcc_floor wait
# through BCC's C++ reader, in epoll_wait; BCC's Python tools through its
# C reader, in poll, once their probes and one buffer per CPU are open.
ready() {
  local p=${pid[$1]} fds events
  if [ -z "${probes[$1]}" ]; then
    is_polling "$p" && in_epoll_wait "$p"
    return
  fi
  fds=$(ls -l "/proc/$p/fd" 2>/dev/null)
  events=$(grep -c 'anon_inode:\[perf_event\]' <<<"$fds")
  [ "$events" -ge $(($(nproc) + probes[$1])) ] &&
    case $(cat "/proc/$p/wchan" 2>/dev/null) in *poll*) true ;; *) false ;; esac
}
# await NAME...: waits until every NAME is ready (at most 10 minutes),
# noting up and cpu for each, and compiled; ends the bench with their
# stderr where one ends first.
await() {
  local name p i fds
  for ((i = 0; i < 6000; i++)); do
    local waiting=0
    for name; do
      [ -z "${up[$name]:-}" ] || continue
      p=${pid[$name]}
      fds=$(ls -l "/proc/$p/fd" 2>/dev/null)
      [ -n "${compiled[$name]:-}" ] || ! grep -q 'anon_inode:bpf-prog' <<<"$fds" ||
        compiled[$name]=$(cpu_s "$p")
      if ready "$name"; then
        up[$name]=$(now) cpu[$name]=$(cpu_s "$p")
      else
        waiting=1
      fi
      kill -0 "$p" 2>/dev/null || {
        cat "$work/$name/err" >&2
        exit 1
      }
    done
    [ $waiting = 1 ] || return 0
    sleep 0.1
  done
  echo "bench: not ready after 10 minutes: $*" >&2
  exit 1
}
# settle NAME...: waits until every NAME waits for records at once, so that
# each has handled what came before (at most 2 minutes).
settle() {
  local name i
  for ((i = 0; i < 1200; i++)); do
    for name; do ready "$name" || { sleep 0.1; continue 2; }; done
    return 0
  done
  echo "bench: still busy after 2 minutes: $*" >&2
  exit 1
}
# stop NAME...: stops each with SIGINT, and waits until it has ended (at
# most 2 minutes each). A Python tool loses a KeyboardInterrupt that comes
# in its callback, so SIGINT is sent again each second.
stop() {
  local name i
  for name; do kill -INT "${pid[$name]}"; done
  for name; do
    for ((i = 0; i < 1200; i++)); do
      kill -0 "${pid[$name]}" 2>/dev/null || break
      [ $((i % 10)) != 9 ] || kill -INT "${pid[$name]}"
      sleep 0.1
    done
    kill -0 "${pid[$name]}" 2>/dev/null && {
      echo "bench: $name did not stop on SIGINT" >&2
      exit 1
    }
    wait "${pid[$name]}"
  done
}
status_kib() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/${pid[$1]}/status"; }
# NAME's proportional set size: each page it maps, divided by the number of
# processes that map it.
pss_kib() { awk '$1 == "Pss:" { print $2 }' "/proc/${pid[$1]}/smaps_rollup"; }

# Launched together, so that all compile under the same load: procwatch,
# procwatch with the smallest program, and bcc_floor on it.
start=$(now)
launch core '' "$build/procwatch"
launch floor '' "$build/procwatch"
launch minimal '' "$build/bench/bcc_floor" "$work/floor/core.ebpf.c"
await core floor minimal
sleep 2
core_rss=$(status_kib core VmRSS) minimal_rss=$(status_kib minimal VmRSS)
stop floor minimal

# With procwatch alone polling, and printing every exec's lines.
traced_getppid=$("$cost" getppid $getppid_calls) &&
  traced_exec=$("$cost" exec $execs) || exit 1

storm "$work/traced.storm"
settle core
declare -A rss_alone=([core]=$(status_kib core VmRSS))
stop core

# Then beside BCC's tools, which trace the same calls (kprobes on execve,
# the sched_process_exit tracepoint), after the rows above, so that those
# stay as they were: the three launched together, then side by side
# through a storm, and their memory.
mkdir -p "$work/side"
probe_copy "$work/side"
launch side '' "$build/procwatch"
launch execsnoop 2 execsnoop-bpfcc
launch exitsnoop 1 exitsnoop-bpfcc
await side execsnoop exitsnoop
storm "$work/side.storm"
settle side execsnoop exitsnoop
declare -A rss=() anon=() pss=()
for name in side execsnoop exitsnoop; do
  rss[$name]=$(status_kib $name VmRSS) anon[$name]=$(status_kib $name RssAnon)
  pss[$name]=$(pss_kib $name)
done
stop side execsnoop exitsnoop

# Each of the others alone through the same exec loop; bcc_floor with
# procwatch's program, for the floor of a line. BCC's tools then through the
# storm, as procwatch was alone above, for their memory with no other tracer
# mapping the same libraries.
declare -A exec_us=([core]=$traced_exec)
looped() {
  launch "$@"
  await "$1"
  exec_us[$1]=$("$cost" exec $execs) || exit 1
  settle "$1"
}
alone() {
  looped "$@"
  storm "$work/$1.storm"
  settle "$1"
  rss_alone[$1]=$(status_kib "$1" VmRSS)
  stop "$1"
}
alone execsnoop_alone 2 execsnoop-bpfcc
alone exitsnoop_alone 1 exitsnoop-bpfcc
looped lines '' "$build/bench/bcc_floor" --lines "$work/core/core.ebpf.c"
stop lines
# What a line costs before anything is looked up: the same records and
# wakeups, each record read and ignored.
looped records '' "$build/bench/bcc_floor" "$work/core/core.ebpf.c"
stop records

since() { awk -v a="$1" -v b="$start" 'BEGIN { printf "%.1f", a - b }'; }
core_s=$(since "${up[core]}") floor_s=$(since "${up[floor]}")
echo "start-up to first poll (s)|$core_s|$floor_s|$(ratio "$core_s" "$floor_s")"
echo "start-up CPU time to first poll (s)|${cpu[core]}|${cpu[floor]}|$(ratio "${cpu[core]}" "${cpu[floor]}")"
echo "RSS while polling (KiB)|$core_rss|$minimal_rss|$(ratio "$core_rss" "$minimal_rss")"
idle=$(rate "$work/idle.storm") traced=$(rate "$work/traced.storm")
lost=$(grep -c 'Possibly lost' "$work/core/err")
echo "storm execs/s, traced (floor: untraced)|$traced|$idle|$(ratio "$traced" "$idle")"
echo "storm 'Possibly lost' messages|$lost|0|-"
echo "getppid ns, while polling (floor: untraced)|$traced_getppid|$idle_getppid|$(awk -v a="$traced_getppid" -v b="$idle_getppid" 'BEGIN { printf "%.4f", a / b }')"
echo "exec us, while polling (floor: untraced)|$traced_exec|$idle_exec|$(ratio "$traced_exec" "$idle_exec")"
echo "exec us added by polling|$(awk -v a="$traced_exec" -v b="$idle_exec" 'BEGIN { printf "%.2f", a - b }')|0|-"

# Against BCC's tools. Each exec makes two of procwatch's lines (start and
# exit), and of the floor's, and one of execsnoop's or exitsnoop's.
declare -A label=([core]=procwatch [side]=procwatch [execsnoop]=execsnoop [exitsnoop]=exitsnoop
  [execsnoop_alone]=execsnoop [exitsnoop_alone]=exitsnoop [lines]="the line floor"
  [records]="a record and its wakeup")
declare -A lines=([core]=2 [lines]=2 [execsnoop_alone]=1 [exitsnoop_alone]=1 [records]=2)
declare -A per_line=()
for name in execsnoop_alone exitsnoop_alone lines records; do
  echo "exec us, ${label[$name]} alone (floor: untraced)|${exec_us[$name]}|$idle_exec|$(ratio "${exec_us[$name]}" "$idle_exec")"
done
for name in core execsnoop_alone exitsnoop_alone lines records; do
  per_line[$name]=$(awk -v a="${exec_us[$name]}" -v b="$idle_exec" -v n="${lines[$name]}" \
    'BEGIN { printf "%.2f", (a - b) / n }')
  # Records print nothing.
  [ "$name" != records ] || continue
  # The lines each printed for the loop's children, which run as syscall_cost.
  printed=$(grep -c syscall_cost "$work/$name/out")
  echo "${label[$name]} lines per exec (floor: expected)|$(awk -v a="$printed" -v b=$execs 'BEGIN { printf "%.2f", a / b }')|${lines[$name]}|-"
done
row() { echo "$1|$2|$3|$(ratio "$2" "$3")"; }
row "exec us added per line, procwatch (floor: the line floor)" "${per_line[core]}" "${per_line[lines]}"
for name in core execsnoop_alone lines records; do
  row "exec us added per line, ${label[$name]} (floor: exitsnoop)" "${per_line[$name]}" "${per_line[exitsnoop_alone]}"
done
# What procwatch does for a line past its record's wakeup: the lookups
# under /proc, the line and its write.
row "exec us added per line, procwatch past the record (floor: exitsnoop)" \
  "$(awk -v a="${per_line[core]}" -v b="${per_line[records]}" 'BEGIN { printf "%.2f", a - b }')" \
  "${per_line[exitsnoop_alone]}"
for name in side execsnoop; do
  row "CPU to ready (s), ${label[$name]} (floor: exitsnoop)" "${cpu[$name]}" "${cpu[exitsnoop]}"
done
row "CPU to the first program loaded (s), procwatch (floor: to ready)" "${compiled[side]}" "${cpu[side]}"
for name in side execsnoop; do
  row "RSS after the storm (KiB), ${label[$name]} (floor: exitsnoop)" "${rss[$name]}" "${rss[exitsnoop]}"
  row "RssAnon after the storm (KiB), ${label[$name]} (floor: exitsnoop)" "${anon[$name]}" "${anon[exitsnoop]}"
  row "Pss after the storm (KiB), ${label[$name]} (floor: exitsnoop)" "${pss[$name]}" "${pss[exitsnoop]}"
done
for name in core execsnoop_alone; do
  row "RSS after the storm, each alone (KiB), ${label[$name]} (floor: exitsnoop)" "${rss_alone[$name]}" "${rss_alone[exitsnoop_alone]}"
done
