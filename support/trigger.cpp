// Known workloads for the real-kernel suite. Writes the pids it made, so
// the checks can pick their lines out of a whole machine's output, and
// "expect children N", so that they need not know the workload's size.
//
//   trigger workload OUT TARGET GATE
//                                 23 children exec TARGET, the first one
//                                 forked by a second thread; one child makes
//                                 a failed execve and stays alive until
//                                 GATE exists (at most 120 s); one child is
//                                 killed by SIGKILL. Writes "ready" once
//                                 only that child is left.
//   trigger storm OUT TARGET WORKERS COUNT [PER_CPU]
//                                 WORKERS loops, each forking COUNT children
//                                 that exec TARGET; writes the exec rate.
//                                 With PER_CPU, the loops are pinned
//                                 PER_CPU to each CPU the trigger may run
//                                 on, in order, round again where there
//                                 are more loops than that
//   trigger burst OUT SLEEP COUNT COUNT children exec SLEEP (a sleep binary)
//                                 at the same moment as "pw-burst 3"
//   trigger doors OUT GATE DOOR PROGRAM [DOOR PROGRAM]...
//                                 for each DOOR (native, ia32 or compat),
//                                 six children exec PROGRAM (pw-door or
//                                 pw-door32), which makes one exec call
//                                 through DOOR: execve, execveat and
//                                 fexecve, each once to succeed and once to
//                                 fail. Each holds until GATE.exit exists,
//                                 then exits through DOOR, and is reaped
//                                 once GATE.reap exists (each for at most
//                                 120 s). Writes "ready" once all are
//                                 started, and how each ended.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr int CHILDREN = 23;  // prime, so a miscount cannot hide in a pattern

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(2);
}

pid_t exec_child(const char* target) {
  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    char* argv[] = {const_cast<char*>("pw-target"), const_cast<char*>("alpha"),
                    const_cast<char*>("beta"), nullptr};
    execv(target, argv);
    _exit(127);
  }
  return pid;
}

void reap(pid_t pid, bool want_success) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) die("waitpid");
  if (want_success && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    std::fprintf(stderr, "trigger: child %d failed (status %#x)\n", pid,
                 status);
    std::exit(2);
  }
}

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Waits until `path` exists, for at most `seconds`.
bool wait_for_file(const char* path, int seconds) {
  for (int i = 0; i < seconds * 100; ++i) {
    if (access(path, F_OK) == 0) return true;
    timespec tick{0, 10 * 1000 * 1000};
    nanosleep(&tick, nullptr);
  }
  return false;
}

int workload(FILE* out, const char* target, const char* gate) {
  std::fprintf(out, "trigger %d %d\n", getpid(), getppid());
  std::fprintf(out, "expect children %d\n", CHILDREN);

  // Stays alive past its failed execve until the suite has seen its record
  // handled, so its start line is exact. It says when the call has
  // returned: its record is in the buffer by then.
  int returned[2];
  if (pipe(returned) != 0) die("pipe");
  pid_t failer = fork();
  if (failer < 0) die("fork");
  if (failer == 0) {
    close(returned[0]);
    char* argv[] = {const_cast<char*>("never-runs"), nullptr};
    execv("/nonexistent/procwatch-missing", argv);
    close(returned[1]);
    _exit(wait_for_file(gate, 120) ? 0 : 3);
  }
  close(returned[1]);
  char byte;
  while (read(returned[0], &byte, 1) < 0 && errno == EINTR) {
  }
  close(returned[0]);
  std::fprintf(out, "failer %d\n", failer);

  // The first child is forked by a second thread, which waits for it: the
  // child's parent task is then that thread, whose pid is not the
  // trigger's, and its ppid must still be the trigger's, the parent's tgid.
  pid_t threaded = 0;
  std::thread([&] {
    threaded = exec_child(target);
    reap(threaded, true);
  }).join();
  std::fprintf(out, "child %d\n", threaded);

  std::vector<pid_t> children;
  for (int i = 1; i < CHILDREN; ++i) children.push_back(exec_child(target));
  for (pid_t pid : children) {
    reap(pid, true);
    std::fprintf(out, "child %d\n", pid);
  }

  pid_t killed = fork();
  if (killed < 0) die("fork");
  if (killed == 0) {
    pause();
    _exit(0);
  }
  kill(killed, SIGKILL);
  reap(killed, false);
  std::fprintf(out, "killed %d\n", killed);

  std::fprintf(out, "ready\n");
  if (std::fflush(out) != 0) die("fflush");
  reap(failer, true);
  return 0;
}

// The CPUs this process may run on, in order.
std::vector<int> allowed_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) die("sched_getaffinity");
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

void pin_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) die("sched_setaffinity");
}

// per_cpu 0 leaves the loops where the scheduler puts them.
int storm(FILE* out, const char* target, int workers, int count, int per_cpu) {
  std::fprintf(out, "expect children %d\n", workers * count);
  std::vector<int> cpus;
  if (per_cpu > 0) cpus = allowed_cpus();
  double start = now();
  // Each loop hands its pids back over its own pipe and only this process
  // writes OUT: loops writing one shared file would interleave their lines.
  std::vector<pid_t> loops;
  std::vector<int> results;
  for (int w = 0; w < workers; ++w) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) die("pipe");
    std::fflush(out);
    pid_t pid = fork();
    if (pid < 0) die("fork");
    const int cpu = per_cpu > 0 ? cpus[(w / per_cpu) % cpus.size()] : -1;
    if (pid == 0) {
      close(fds[0]);
      if (cpu >= 0) pin_to(cpu);
      for (int i = 0; i < count; ++i) {
        pid_t child = exec_child(target);
        reap(child, true);
        std::string line = "child " + std::to_string(child) + "\n";
        if (write(fds[1], line.data(), line.size()) !=
            static_cast<ssize_t>(line.size())) {
          die("write");
        }
      }
      _exit(0);
    }
    close(fds[1]);
    if (cpu >= 0) std::fprintf(out, "loop %d %d\n", pid, cpu);
    loops.push_back(pid);
    results.push_back(fds[0]);
  }
  for (int fd : results) {
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) != 0) {
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) die("read");
      std::fwrite(buffer, 1, got, out);
    }
    close(fd);
  }
  for (pid_t pid : loops) reap(pid, true);
  double elapsed = now() - start;
  std::fprintf(out, "rate %.1f\n", workers * count / elapsed);
  return 0;
}

int burst(FILE* out, const char* sleep_binary, int count) {
  std::fprintf(out, "trigger %d %d\n", getpid(), getppid());
  std::fprintf(out, "expect children %d\n", count);
  int gate[2];
  if (pipe(gate) != 0) die("pipe");
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      close(gate[1]);
      char byte;
      // Every child wakes when the write end closes: they exec together.
      while (read(gate[0], &byte, 1) < 0 && errno == EINTR) {
      }
      char* argv[] = {const_cast<char*>("pw-burst"), const_cast<char*>("3"),
                      nullptr};
      execv(sleep_binary, argv);
      _exit(127);
    }
    children.push_back(pid);
    std::fprintf(out, "child %d\n", pid);
  }
  std::fflush(out);
  close(gate[0]);
  close(gate[1]);
  for (pid_t pid : children) reap(pid, true);
  return 0;
}

// The children of `doors` hold on the read end of one pipe, whose end lets
// them all go at once.
int doors(FILE* out, const std::string& gate,
          const std::vector<std::pair<std::string, std::string>>& doors) {
  std::fprintf(out, "trigger %d %d\n", getpid(), getppid());
  const char* const CALLS[] = {"execve", "execveat", "fexecve"};
  const char* const OUTCOMES[] = {"ok", "fail"};
  std::fprintf(out, "expect doors %zu\n", doors.size() * 6);
  int hold[2];
  if (pipe2(hold, O_CLOEXEC) != 0) die("pipe");
  std::vector<pid_t> children;
  for (const auto& [door, program] : doors) {
    std::string name = program.substr(program.rfind('/') + 1);
    for (const char* call : CALLS) {
      for (const char* outcome : OUTCOMES) {
        std::fflush(out);
        pid_t pid = fork();
        if (pid < 0) die("fork");
        if (pid == 0) {
          if (dup2(hold[0], 0) != 0) _exit(126);
          char* argv[] = {const_cast<char*>(name.c_str()),
                          const_cast<char*>(door.c_str()),
                          const_cast<char*>(call),
                          const_cast<char*>(outcome),
                          const_cast<char*>(program.c_str()),
                          nullptr};
          execv(program.c_str(), argv);
          _exit(127);
        }
        children.push_back(pid);
        std::fprintf(out, "door %d %s %s %s %s\n", pid, door.c_str(), call,
                     outcome, program.c_str());
      }
    }
  }
  close(hold[0]);
  std::fprintf(out, "ready\n");
  if (std::fflush(out) != 0) die("fflush");
  if (!wait_for_file((gate + ".exit").c_str(), 120)) {
    std::fprintf(out, "no %s.exit\n", gate.c_str());
  }
  close(hold[1]);
  if (!wait_for_file((gate + ".reap").c_str(), 120)) {
    std::fprintf(out, "no %s.reap\n", gate.c_str());
  }
  for (pid_t pid : children) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) die("waitpid");
    std::fprintf(out, "exited %d %d\n", pid, status);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: %s workload|storm|burst OUT TARGET "
                 "[GATE | W N [PER_CPU] | N]\n"
                 "       %s doors OUT GATE DOOR PROGRAM [DOOR PROGRAM]...\n",
                 argv[0], argv[0]);
    return 2;
  }
  FILE* out = std::fopen(argv[2], "w");
  if (out == nullptr) die(argv[2]);
  int rc = 2;
  if (std::strcmp(argv[1], "workload") == 0 && argc == 5) {
    rc = workload(out, argv[3], argv[4]);
  } else if (std::strcmp(argv[1], "storm") == 0 && (argc == 6 || argc == 7)) {
    rc = storm(out, argv[3], std::atoi(argv[4]), std::atoi(argv[5]),
               argc == 7 ? std::atoi(argv[6]) : 0);
  } else if (std::strcmp(argv[1], "burst") == 0 && argc == 5) {
    rc = burst(out, argv[3], std::atoi(argv[4]));
  } else if (std::strcmp(argv[1], "doors") == 0 && argc >= 6 && argc % 2 == 0) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int i = 4; i < argc; i += 2) pairs.emplace_back(argv[i], argv[i + 1]);
    rc = doors(out, argv[3], pairs);
  }
  if (std::fclose(out) != 0) die("fclose");
  return rc;
}
