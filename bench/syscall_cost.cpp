// The cost of the system calls that every process on a traced machine
// makes, timed by the guest's clock: in the instruction-counting guest
// (vm-run with PROCWATCH_VM_ACCEL=icount) a nanosecond is one instruction,
// so the figures repeat from boot to boot.
//   syscall_cost getppid N          ns per getppid, over N calls
//   syscall_cost exec N PROGRAM     us per fork, exec of PROGRAM and wait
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

// One exec of `program`, from a child that exits with 127 if it fails.
bool run(const char* program) {
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    execl(program, program, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  long n = argc >= 3 ? std::atol(argv[2]) : 0;
  if (argc == 3 && std::strcmp(argv[1], "getppid") == 0 && n > 0) {
    double begin = now_ns();
    // Through syscall(), so that no C library can answer from a cache.
    for (long i = 0; i < n; i++) syscall(SYS_getppid);
    std::printf("%.2f\n", (now_ns() - begin) / n);
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "exec") == 0 && n > 0) {
    double begin = now_ns();
    for (long i = 0; i < n; i++) {
      if (!run(argv[3])) {
        std::fprintf(stderr, "syscall_cost: %s did not run and exit 0\n",
                     argv[3]);
        return 1;
      }
    }
    std::printf("%.2f\n", (now_ns() - begin) / n / 1000);
    return 0;
  }
  std::fprintf(stderr,
               "usage: syscall_cost getppid N | syscall_cost exec N PROGRAM\n");
  return 2;
}
