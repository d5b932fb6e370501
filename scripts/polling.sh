# shellcheck shell=bash
# wait_polling PID: waits until procwatch PID polls (its epoll set, and one
# perf event per CPU plus the two kprobes, are open); fails if it ends.
wait_polling() {
  local pid=$1 want have i
  want=$(($(nproc) + 2))
  for ((i = 0; i < 1200; i++)); do
    have=$(ls -l "/proc/$pid/fd" 2>/dev/null | grep -c 'anon_inode:\[perf_event\]')
    if [ "$have" -ge "$want" ] &&
      ls -l "/proc/$pid/fd" 2>/dev/null | grep -q 'anon_inode:\[eventpoll\]'; then
      sleep 2
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.5
  done
  return 1
}
