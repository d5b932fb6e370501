#include "procwatch/priority.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>

namespace {

// getpriority's -1 is also a nice value: errno tells the failure apart.
bool current_nice(int& nice) {
  errno = 0;
  nice = getpriority(PRIO_PROCESS, 0);
  return !(nice == -1 && errno != 0);
}

// The fair scheduler weighs the autogroups (one a session) against each
// other before the tasks in each, so that a service, which systemd starts
// in a session of its own, gains nothing from its nice value against a
// storm from any other session. The group is procwatch's alone only where
// it leads the session; a terminal's session is left as it is.
void raise_own_autogroup() {
  if (getsid(0) != getpid()) return;
  int fd = open("/proc/self/autogroup", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  const std::string nice = std::to_string(RAISED_NICE);
  if (write(fd, nice.data(), nice.size()) < 0) {
    // Not permitted, or not a kernel with autogroups: nothing to say.
  }
  close(fd);
}

long long clock_ns(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

// Each reader's own.
thread_local ReaderState reader_state{ReaderPolicy::kFair, 0};
thread_local long long window_start_ns = 0, window_busy_start_ns = 0;

void start_window() {
  window_start_ns = clock_ns(CLOCK_MONOTONIC);
  window_busy_start_ns = clock_ns(CLOCK_THREAD_CPUTIME_ID);
}

// Real-time at READER_RT_PRIORITY, or held back: the fair policy at the
// nice value of any task, which only its share of the CPU then bounds.
bool take_policy(ReaderPolicy policy) {
  sched_param param{};
  if (policy == ReaderPolicy::kRealtime) {
    param.sched_priority = READER_RT_PRIORITY;
    return sched_setscheduler(0, SCHED_FIFO, &param) == 0;
  }
  if (sched_setscheduler(0, SCHED_OTHER, &param) != 0) return false;
  // Linux's nice value is a thread's own, by its id.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), HELD_BACK_NICE);
  return true;
}

long long window_ns(ReaderPolicy policy) {
  return policy == ReaderPolicy::kHeldBack ? READER_HOLD_NS : READER_WINDOW_NS;
}

}  // namespace

int lowest_nice_allowed(unsigned long long limit) {
  if (limit >= 40) return RAISED_NICE;  // RLIM_INFINITY too
  return std::max(RAISED_NICE, 20 - static_cast<int>(limit));
}

int raise_priority() {
  raise_own_autogroup();
  int nice = 0;
  if (!current_nice(nice)) return 0;
  if (nice <= RAISED_NICE) return nice;
  if (setpriority(PRIO_PROCESS, 0, RAISED_NICE) != 0) {
    // Without the privilege, RLIMIT_NICE may still allow part of the way:
    // its soft limit L permits nice values down to 20 - L.
    rlimit limit{};
    if (getrlimit(RLIMIT_NICE, &limit) == 0) {
      int floor = lowest_nice_allowed(limit.rlim_cur);
      if (floor < nice) setpriority(PRIO_PROCESS, 0, floor);
    }
  }
  current_nice(nice);
  return nice;
}

ReaderState next_reader_state(ReaderState now, long long elapsed_ns,
                              long long busy_ns) {
  if (elapsed_ns < window_ns(now.policy)) return now;
  switch (now.policy) {
    case ReaderPolicy::kHeldBack:
      return {ReaderPolicy::kRealtime, 0};
    case ReaderPolicy::kRealtime:
      if (busy_ns * 2 <= elapsed_ns) return {ReaderPolicy::kRealtime, 0};
      if (now.busy_windows + 1 < READER_BUSY_WINDOWS) {
        return {ReaderPolicy::kRealtime, now.busy_windows + 1};
      }
      return {ReaderPolicy::kHeldBack, 0};
    case ReaderPolicy::kFair:
      break;
  }
  return now;
}

void raise_reader_priority() {
  reader_state = {take_policy(ReaderPolicy::kRealtime) ? ReaderPolicy::kRealtime
                                                       : ReaderPolicy::kFair,
                  0};
  start_window();
}

// The CPU clock is read only once a window has ended: it is a system call.
void bound_reader_priority() {
  if (reader_state.policy == ReaderPolicy::kFair) return;
  long long elapsed = clock_ns(CLOCK_MONOTONIC) - window_start_ns;
  if (elapsed < window_ns(reader_state.policy)) return;
  long long busy = clock_ns(CLOCK_THREAD_CPUTIME_ID) - window_busy_start_ns;
  ReaderState next = next_reader_state(reader_state, elapsed, busy);
  // A policy that cannot be taken leaves the count as it was.
  if (next.policy == reader_state.policy || take_policy(next.policy)) {
    reader_state = next;
  }
  start_window();
}
