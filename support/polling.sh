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

# epoll_calls_given: PROCWATCH_EPOLL_CALLS holds the numbers of epoll_wait
# and epoll_pwait in this architecture's syscall table (the generic table
# has only epoll_pwait), which the platform gives; says so where it does not.
epoll_calls_given() {
  [[ ${PROCWATCH_EPOLL_CALLS:-} =~ ^\ *[0-9]+(\ +[0-9]+)*\ *$ ]] && return 0
  echo "PROCWATCH_EPOLL_CALLS must hold the syscall numbers of epoll_wait and" \
    "epoll_pwait on this architecture, apart by spaces; it is '${PROCWATCH_EPOLL_CALLS:-}'" >&2
  return 2
}

# in_epoll_wait PID: PID's main thread waits in epoll_wait, which procwatch
# calls only once every buffer is set up. The kernel names the wait in
# wchan; /proc/PID/syscall gives the call's number where wchan shows none:
# one of PROCWATCH_EPOLL_CALLS, or epoll_pwait2's, 441 on all.
in_epoll_wait() {
  local wchan call number
  wchan=$(cat "/proc/$1/wchan" 2>/dev/null)
  case $wchan in *epoll* | *ep_poll*) return 0 ;; esac
  read -r call _ 2>/dev/null <"/proc/$1/syscall" || return 1
  for number in $PROCWATCH_EPOLL_CALLS 441; do
    [ "$call" = "$number" ] && return 0
  done
  return 1
}

# wait_polling PID: returns once PID polls, waiting in its first
# epoll_wait; fails if the process ends first or after 10 minutes, and at
# once without PROCWATCH_EPOLL_CALLS.
wait_polling() {
  local i
  epoll_calls_given || return 2
  for ((i = 0; i < 6000; i++)); do
    is_polling "$1" && in_epoll_wait "$1" && return 0
    kill -0 "$1" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# cpus_of LIST: the CPUs of a sysfs CPU list file, such as
# /sys/devices/system/cpu/present, one number per line.
cpus_of() {
  local first last
  tr ',' '\n' <"$1" | while IFS=- read -r first last; do
    seq "$first" "${last:-$first}"
  done
}

# online_cpus: the CPUs online now, one number per line.
online_cpus() { cpus_of /sys/devices/system/cpu/online; }

# mark_each_cpu PROGRAM: runs PROGRAM to its end on each online CPU in
# turn, and prints their pids. Each CPU's buffer hands its records over in
# order, so once procwatch has printed the exit lines of all of them, it
# has handled every record written before, on any CPU.
mark_each_cpu() {
  local cpu
  for cpu in $(online_cpus); do
    taskset -c "$cpu" "$1" &
    echo $!
    wait $!
  done
}

# wait_exits LINES PID...: waits until the report lines that the command
# LINES prints hold an exit line for every PID; fails after 60 s.
wait_exits() {
  local lines=$1 i text pid missing
  shift
  for ((i = 0; i < 120; i++)); do
    text=$($lines)
    missing=
    for pid; do
      grep -q "^type: exit pid: $pid " <<<"$text" || { missing=$pid; break; }
    done
    [ -n "$missing" ] || return 0
    sleep 0.5
  done
  return 1
}
