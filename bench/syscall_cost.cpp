// The cost of the system calls that every process on a traced machine
// makes, timed by the guest's clock: in the instruction-counting guest
// (vm-run with PROCWATCH_VM_ACCEL=icount) a nanosecond is one instruction,
// so the figures repeat from boot to boot.
//   syscall_cost getppid N   ns per getppid, over N calls
//   syscall_cost exec N      us per fork, exec and wait of a child that
//                            exits at once, over N children
// The children exec this binary again, so copy it to a RAM file system
// first: the guest's shared root is a 9p file system, and while the vCPU
// waits for the host there, the guest's clock jumps to its next timer. It
// is linked statically for the same reason.
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

double now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e9 + t.tv_nsec;
}

// One exec of `program` in "exit" mode, from a child that exits with 127
// if it fails.
bool run(const char* program) {
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    execl(program, "syscall_cost", "exit", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "exit") == 0) return 0;
  long n = argc >= 3 ? std::atol(argv[2]) : 0;
  if (argc == 3 && std::strcmp(argv[1], "getppid") == 0 && n > 0) {
    double begin = now_ns();
    // Through syscall(), so that no C library can answer from a cache.
    for (long i = 0; i < n; i++) syscall(SYS_getppid);
    std::printf("%.2f\n", (now_ns() - begin) / n);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "exec") == 0 && n > 0) {
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length < 0) {
      std::perror("syscall_cost: /proc/self/exe");
      return 1;
    }
    self[length] = '\0';
    double begin = now_ns();
    for (long i = 0; i < n; i++) {
      if (!run(self)) {
        std::fprintf(stderr, "syscall_cost: %s did not run and exit 0\n", self);
        return 1;
      }
    }
    std::printf("%.2f\n", (now_ns() - begin) / n / 1000);
    return 0;
  }
  std::fprintf(stderr, "usage: syscall_cost getppid N | syscall_cost exec N\n");
  return 2;
}
