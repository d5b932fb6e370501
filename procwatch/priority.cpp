#include "procwatch/priority.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

namespace {

// getpriority's -1 is also a nice value: errno tells the failure apart.
bool current_nice(int& nice) {
  errno = 0;
  nice = getpriority(PRIO_PROCESS, 0);
  return !(nice == -1 && errno != 0);
}

}  // namespace

int raise_priority() {
  int nice = 0;
  if (!current_nice(nice)) return 0;
  if (nice <= RAISED_NICE) return nice;
  if (setpriority(PRIO_PROCESS, 0, RAISED_NICE) != 0) {
    // Without the privilege, RLIMIT_NICE may still allow part of the way:
    // its soft limit L permits nice values down to 20 - L.
    rlimit limit{};
    if (getrlimit(RLIMIT_NICE, &limit) == 0 &&
        limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= 40) {
      int floor = std::max(RAISED_NICE, 20 - static_cast<int>(limit.rlim_cur));
      if (floor < nice) setpriority(PRIO_PROCESS, 0, floor);
    }
  }
  current_nice(nice);
  return nice;
}
