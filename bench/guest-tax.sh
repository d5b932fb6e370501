#!/usr/bin/env bash
# In a guest of bench/tax.sh: getppid's cost untraced, then while procwatch
# polls, then untraced again once it has stopped, side by side in this
# boot. Prints "UNTRACED POLLING UNTRACED_AFTER ATTACH", the times in ns
# per call and ATTACH what procwatch attached (trampoline+kprobes, kprobes,
# trampolines or tracepoints). Needs root and PROCWATCH_EPOLL_CALLS (support/polling.sh).
# Times repeat only in the instruction-counting guest (vm-run's
# PROCWATCH_VM_ACCEL=icount), where a nanosecond is one instruction.
#   bench/guest-tax.sh PROCWATCH SYSCALL_COST
set -uo pipefail
procwatch=${1:?usage: bench/guest-tax.sh PROCWATCH SYSCALL_COST}
cost_built=${2:?usage: bench/guest-tax.sh PROCWATCH SYSCALL_COST}
repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=support/common.sh
. "$repo/support/common.sh"
# shellcheck source=support/polling.sh
. "$repo/support/polling.sh"
command -v bpftool >/dev/null || die "bpftool not found; install bpftool in the guest's root"
epoll_calls_given || exit 2
work=$(mktemp -d /tmp/procwatch-tax.XXXXXX)
# Root's, written by no one else, as procwatch loads only such a one; by
# number, as an unconfigured root has no passwd for install's names.
cp "$repo/core.ebpf.c" "$work/" && chown 0:0 "$work/core.ebpf.c" &&
  chmod 0644 "$work/core.ebpf.c" || exit 1

# Until the guest's random-number generator is seeded, every exec costs
# about 93,000 more instructions.
head -c 16 /dev/urandom >/dev/null
# From /tmp, in guest memory: a page read over 9p lets the clock jump.
cost=$work/syscall_cost
cp "$cost_built" "$cost" || exit 1
calls=2000000
untraced=$("$cost" getppid $calls) || exit 1

(cd "$work" && exec "$procwatch" >out 2>err) &
pid=$!
wait_polling "$pid" || { cat "$work/err" >&2; die "procwatch did not come to poll"; }
# What it attached: each kprobe and tracepoint is a perf event that bpftool
# names; a trampoline is a BPF link, beside the kprobes on the other
# entries. sched_process_exec is a tracepoint either way, and not a system
# call's.
perf=$(bpftool perf list 2>&1)
fds=$(ls -l "/proc/$pid/fd")
if grep -qE 'tracepoint +sys_(enter|exit)_' <<<"$perf"; then
  attach=tracepoints
elif grep -q 'bpf_link' <<<"$fds" && grep -qE '(kprobe|kretprobe) ' <<<"$perf"; then
  attach=trampoline+kprobes
elif grep -qE '(kprobe|kretprobe) ' <<<"$perf"; then
  attach=kprobes
elif grep -q 'bpf_link' <<<"$fds"; then
  attach=trampolines
else
  attach=unknown
fi
# The records of the commands above handled before the calls are timed:
# with one vCPU, procwatch runs while this shell sleeps.
sleep 1
wait_polling "$pid" || die "procwatch did not poll again"
polling=$("$cost" getppid $calls) || exit 1

kill -INT "$pid"
wait "$pid"
status=$?
[ "$status" = 0 ] || { cat "$work/err" >&2; die "procwatch ended with status $status"; }
after=$("$cost" getppid $calls) || exit 1
echo "$untraced $polling $after $attach"
