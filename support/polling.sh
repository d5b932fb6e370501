# shellcheck shell=bash
# is_polling PID: procwatch PID has its epoll set, and one perf event per
# CPU plus its two probes open (two more perf events as tracepoints, or two
# BPF links as trampolines): it is in its poll loop.
is_polling() {
  local fds events links
  fds=$(ls -l "/proc/$1/fd" 2>/dev/null)
  events=$(grep -c 'anon_inode:\[perf_event\]' <<<"$fds")
  links=$(grep -c 'anon_inode:\[\?bpf_link' <<<"$fds")
  [ "$events" -ge "$(nproc)" ] && [ $((events + links)) -ge $(($(nproc) + 2)) ] &&
    grep -q 'anon_inode:\[eventpoll\]' <<<"$fds"
}

# in_epoll_wait PID: PID's main thread waits in epoll_wait, which procwatch
# calls only once every buffer is set up. The kernel names the wait in
# wchan; /proc/PID/syscall gives the call's number where wchan shows none.
in_epoll_wait() {
  local wchan call
  wchan=$(cat "/proc/$1/wchan" 2>/dev/null)
  case $wchan in *epoll* | *ep_poll*) return 0 ;; esac
  read -r call _ <"/proc/$1/syscall" 2>/dev/null || return 1
  # epoll_wait, epoll_pwait and epoll_pwait2 on x86_64; the last two on
  # the architectures that have only the generic table.
  case $(uname -m):$call in
  x86_64:232 | x86_64:281 | *:441) return 0 ;;
  x86_64:*) return 1 ;;
  *:22) return 0 ;;
  esac
  return 1
}

# wait_polling PID: returns once PID polls, waiting in its first
# epoll_wait; fails if the process ends first or after 10 minutes.
wait_polling() {
  local i
  for ((i = 0; i < 6000; i++)); do
    is_polling "$1" && in_epoll_wait "$1" && return 0
    kill -0 "$1" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
