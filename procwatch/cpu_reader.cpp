#include "procwatch/cpu_reader.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

bool CpuReader::start(int fd, int cpu, Calls calls) {
  if (running()) return false;
  wake_ = eventfd(0, EFD_CLOEXEC);
  if (wake_ < 0) return false;
  fd_ = fd;
  calls_ = std::move(calls);
  failed_ = false;
  // The thread inherits the mask it is started with.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  try {
    thread_ = std::thread(&CpuReader::run, this, cpu);
  } catch (...) {
    // No thread to be had: the caller reads the buffer itself.
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (running()) return true;
  close(wake_);
  wake_ = -1;
  return false;
}

void CpuReader::stop() {
  if (!running()) return;
  uint64_t one = 1;
  if (write(wake_, &one, sizeof one) < 0) {
    // An eventfd takes a write of 8 bytes until its count would overflow.
  }
  thread_.join();
  close(wake_);
  wake_ = -1;
}

void CpuReader::run(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  // Where the process may not run on it (taskset, a cpuset), the thread
  // still reads, wherever it is put.
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  if (calls_.begin) calls_.begin();
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
  for (;;) {
    int found = poll(fds, 2, -1);
    if (found < 0 && errno == EINTR) continue;
    if (found < 0) {
      failed_ = true;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) != 0) {
      calls_.read();
      if (calls_.after_read) calls_.after_read();
    }
    // Else poll would return at once from now on.
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      failed_ = true;
      return;
    }
  }
}
