# shellcheck shell=bash
# is_polling PID: procwatch PID has its epoll set, and one perf event per
# CPU plus its two probes (both tracepoints), open: it is in its
# poll loop.
is_polling() {
  local fds
  fds=$(ls -l "/proc/$1/fd" 2>/dev/null)
  [ "$(grep -c 'anon_inode:\[perf_event\]' <<<"$fds")" -ge $(($(nproc) + 2)) ] &&
    grep -q 'anon_inode:\[eventpoll\]' <<<"$fds"
}

# wait_polling PID: waits until PID polls, plus 2 s for its first poll;
# fails if the process ends first.
wait_polling() {
  local i
  for ((i = 0; i < 6000; i++)); do
    if is_polling "$1"; then
      sleep 2
      return 0
    fi
    kill -0 "$1" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
