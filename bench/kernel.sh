#!/usr/bin/env bash
# Start-up, memory and capacity of procwatch on a kernel with syscall tracepoints, each
# against its floor measured side by side, and the tax of its polling on
# other processes' system calls and execs. Prints "figure|value|floor|ratio"
# rows. Needs root, and a build made with -DPROCWATCH_BENCHMARKS=ON. Times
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
# The smallest program with the same table and two functions.
cat >"$work/floor/core.ebpf.c" <<'PROG'
BPF_PERF_OUTPUT(events);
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
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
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

# Launched together, so that both compile under the same load.
start=$(now)
(cd "$work/core" && exec "$build/procwatch" >out 2>err) &
core=$!
(cd "$work/floor" && exec "$build/procwatch" >out 2>err) &
floor=$!
"$build/bench/bcc_floor" "$work/floor/core.ebpf.c" 2>"$work/bcc_floor.err" &
minimal=$!
declare -A up=() cpu=()
while [ ${#up[@]} -lt 3 ]; do
  for pid in "$core" "$floor" "$minimal"; do
    [ -z "${up[$pid]:-}" ] && is_polling "$pid" && up[$pid]=$(now) &&
      cpu[$pid]=$(cpu_s "$pid")
    kill -0 "$pid" 2>/dev/null || {
      cat "$work"/*/err "$work/bcc_floor.err" >&2
      exit 1
    }
  done
  sleep 0.1
done
sleep 2
core_rss=$(rss_kib "$core") minimal_rss=$(rss_kib "$minimal")
kill -INT "$floor" "$minimal"
wait "$floor" "$minimal"

# With procwatch alone polling, and printing every exec's lines.
traced_getppid=$("$cost" getppid $getppid_calls) &&
  traced_exec=$("$cost" exec $execs) || exit 1

storm "$work/traced.storm"
sleep 5
kill -INT "$core"
wait "$core"

since() { awk -v a="$1" -v b="$start" 'BEGIN { printf "%.1f", a - b }'; }
core_s=$(since "${up[$core]}") floor_s=$(since "${up[$floor]}")
echo "start-up to first poll (s)|$core_s|$floor_s|$(ratio "$core_s" "$floor_s")"
echo "start-up CPU time to first poll (s)|${cpu[$core]}|${cpu[$floor]}|$(ratio "${cpu[$core]}" "${cpu[$floor]}")"
echo "RSS while polling (KiB)|$core_rss|$minimal_rss|$(ratio "$core_rss" "$minimal_rss")"
idle=$(rate "$work/idle.storm") traced=$(rate "$work/traced.storm")
lost=$(grep -c 'Possibly lost' "$work/core/err")
echo "storm execs/s, traced (floor: untraced)|$traced|$idle|$(ratio "$traced" "$idle")"
echo "storm 'Possibly lost' messages|$lost|0|-"
echo "getppid ns, while polling (floor: untraced)|$traced_getppid|$idle_getppid|$(awk -v a="$traced_getppid" -v b="$idle_getppid" 'BEGIN { printf "%.4f", a / b }')"
echo "exec us, while polling (floor: untraced)|$traced_exec|$idle_exec|$(ratio "$traced_exec" "$idle_exec")"
echo "exec us added by polling|$(awk -v a="$traced_exec" -v b="$idle_exec" 'BEGIN { printf "%.2f", a - b }')|0|-"
