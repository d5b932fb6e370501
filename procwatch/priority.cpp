#include "procwatch/priority.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
