// Cost of print_event per record, each case run next to a floor: the same
// system calls made bare, so that the ratio shows what the code adds.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "proc_fixture.h"
#include "procwatch/probe_contract.h"
#include "procwatch/report_line.h"

namespace {

// One record and what its floor needs: the /proc paths, how much of
// cmdline to read, and a line as long as the one print_event writes.
struct Case {
  process_event event;
  std::string exe, comm, cmdline;
  size_t cmdline_bytes;  // bytes the floor reads from cmdline
  std::string line;
};

// What print_event writes for `event`, taken through a temporary file so
// that the floor can write a line of the same length.
std::string printed(const process_event& event) {
  std::fflush(stdout);
  FILE* tmp = std::tmpfile();
  int saved = dup(STDOUT_FILENO);
  dup2(fileno(tmp), STDOUT_FILENO);
  process_event copy = event;
  print_event(&copy, sizeof copy);
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string out;
  std::rewind(tmp);
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, tmp)) > 0;) {
    out.append(chunk, n);
  }
  std::fclose(tmp);
  return out;
}

Case make_case(int type, int pid, int ppid, size_t cmdline_bytes) {
  std::string dir = "/proc/" + std::to_string(pid) + "/";
  Case c{{type, pid, ppid}, dir + "exe",   dir + "comm",
         dir + "cmdline",   cmdline_bytes, ""};
  c.line = printed(c.event);
  return c;
}

// Room for the largest cmdline read, kept off the stack.
std::vector<char> read_buffer(1 << 17);

void bare_readlink(const Case& c) {
  char target[4096];
  ssize_t n = readlink(c.exe.c_str(), target, sizeof target);
  benchmark::DoNotOptimize(n);
}

void bare_read(const std::string& path, size_t count) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t n = read(fd, read_buffer.data(), count);
  benchmark::DoNotOptimize(n);
  close(fd);
}

void bare_line(const Case& c) {
  std::fwrite(c.line.data(), 1, c.line.size(), stdout);
}

// All three lookups and the line; for a zombie the readlink fails, as it
// does in print_event.
void floor_full(const Case& c) {
  bare_readlink(c);
  bare_read(c.comm, 4096);
  bare_read(c.cmdline, c.cmdline_bytes);
  bare_line(c);
}

// Start record of a pid that is gone: print_event stops after readlink.
void floor_gone(const Case& c) { bare_readlink(c); }

// The cases are only meaningful while the processes are in their states.
bool still_valid(benchmark::State& state, const Case& c, bool exists) {
  bool found =
      access(("/proc/" + std::to_string(c.event.pid)).c_str(), F_OK) == 0;
  if (found != exists) {
    state.SkipWithError("process is not in the expected state");
    return false;
  }
  if (exists == !c.line.empty()) return true;
  state.SkipWithError("print_event output differs from what was expected");
  return false;
}

// The timed loops, named so that callgrind can count their instructions
// alone (--toggle-collect).
__attribute__((noinline)) void measure_print(benchmark::State& state,
                                             const Case& c) {
  process_event event = c.event;
  for (auto _ : state) print_event(&event, sizeof event);
}

__attribute__((noinline)) void measure_floor(benchmark::State& state,
                                             const Case& c,
                                             void (*floor)(const Case&)) {
  for (auto _ : state) floor(c);
}

// A fixed iteration count from the environment, for instruction counts:
// callgrind sees every call, the ones gbench makes to size its runs too.
int fixed_iterations() {
  const char* text = std::getenv("PER_RECORD_ITERATIONS");
  return text == nullptr ? 0 : std::atoi(text);
}

void add_pair(const std::string& name, const Case* c, bool exists,
              void (*floor)(const Case&)) {
  auto* value = benchmark::RegisterBenchmark(name.c_str(),
                                             [c, exists](benchmark::State& s) {
                                               if (still_valid(s, *c, exists))
                                                 measure_print(s, *c);
                                             });
  auto* bare = benchmark::RegisterBenchmark(
      (name + "/floor").c_str(), [c, exists, floor](benchmark::State& s) {
        if (still_valid(s, *c, exists)) measure_floor(s, *c, floor);
      });
  if (int n = fixed_iterations(); n > 0) {
    value->Iterations(n);
    bare->Iterations(n);
  }
}

// The children, killed and reaped when this goes (at the end of main).
struct Processes {
  fixture::TempDir dir;
  std::string sleeper = dir.copy_binary("/bin/sleep", "sleeper");
  std::string big_arg = std::string(64 * 1024, 'a');
  std::vector<std::string> many_args =
      std::vector<std::string>(1000, "1000000s");

  fixture::Child live = fixture::spawn(sleeper, {"sleeper", "1000000"});
  fixture::Child small = fixture::spawn(sleeper, {"argument", "1000000"});
  fixture::Child big = fixture::spawn(sleeper, with_args(big_arg, many_args));
  fixture::Child big_alone = fixture::spawn(sleeper, {big_arg, "1000000"});
  // 1 KiB, and the longest the kernel takes (128 KiB with its NUL).
  fixture::Child kib =
      fixture::spawn(sleeper, {std::string(1024, 'k'), "1000000"});
  fixture::Child longest =
      fixture::spawn(sleeper, {std::string(128 * 1024 - 1, 'l'), "1000000"});
  fixture::Child zombie = fixture::spawn_zombie("zombie-kid");
  pid_t gone = fixture::gone_pid();

  static std::vector<std::string> with_args(
      const std::string& first, const std::vector<std::string>& rest) {
    std::vector<std::string> argv{first};
    argv.insert(argv.end(), rest.begin(), rest.end());
    return argv;
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // Reports go to the original stdout; the report lines print_event writes
  // go to /dev/null through stdout, with stdio's usual full buffering.
  std::fflush(stdout);
  int report_fd = dup(STDOUT_FILENO);
  if (report_fd < 0 || std::freopen("/dev/null", "w", stdout) == nullptr) {
    std::perror("redirecting stdout");
    return 1;
  }
  __gnu_cxx::stdio_filebuf<char> report_buf(report_fd, std::ios::out);
  std::streambuf* original = std::cout.rdbuf(&report_buf);

  auto procs = std::make_unique<Processes>();
  const int self = getpid();
  const size_t all = 4096;
  std::vector<std::unique_ptr<Case>> cases;
  auto keep = [&](Case c) {
    cases.push_back(std::make_unique<Case>(std::move(c)));
    return cases.back().get();
  };
  add_pair("live",
           keep(make_case(probe::START_RECORD, procs->live.pid(), self, all)),
           true, floor_full);
  add_pair("zombie",
           keep(make_case(probe::EXIT_RECORD, procs->zombie.pid(), self, all)),
           true, floor_full);
  add_pair("gone", keep(make_case(probe::START_RECORD, procs->gone, self, all)),
           false, floor_gone);
  // The growth floors read cmdline up to and with the first NUL, or as much
  // of it as a line can print (32 KiB), whichever is less.
  auto growth = [&](const char* name, pid_t pid, size_t arg) {
    add_pair(name,
             keep(make_case(probe::START_RECORD, pid, self,
                            std::min<size_t>(arg + 1, LINE_LIMIT))),
             true, floor_full);
  };
  growth("growth_8B", procs->small.pid(), 8);
  growth("growth_1KiB", procs->kib.pid(), 1024);
  growth("growth_64KiB_1000args", procs->big.pid(), 64 * 1024);
  growth("growth_64KiB_1arg", procs->big_alone.pid(), 64 * 1024);
  growth("growth_128KiB", procs->longest.pid(), 128 * 1024 - 1);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::cout.flush();
  std::cout.rdbuf(original);
  return 0;
}
