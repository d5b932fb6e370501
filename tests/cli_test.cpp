// The executable as a black box, for the start-up failures that need no
// kernel support.
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include "proc_fixture.h"

using fixture::TempDir;
namespace fs = std::filesystem;

namespace {

struct Outcome {
  int status;  // -1: killed by a signal, the limit's included
  std::string out, err;
  bool timed_out;
};

// Each of these failures comes before any compile, so it takes milliseconds;
// a run that reaches BCC, or blocks, passes this bound and is killed.
constexpr std::chrono::milliseconds RUN_LIMIT(5000);

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs procwatch in `cwd` with `args`, capturing both streams.
Outcome run_in(const fs::path& cwd, const std::vector<std::string>& args) {
  TempDir out;
  fs::path out_file = out.path() / "out", err_file = out.path() / "err";
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 ||
        chdir(cwd.c_str()) != 0) {
      _exit(126);
    }
    std::vector<char*> argv{const_cast<char*>(PROCWATCH_BIN)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(PROCWATCH_BIN, argv.data());
    _exit(127);
  }
  fixture::Ended ended = fixture::wait_bounded(pid, RUN_LIMIT);
  int status = ended.status;
  bool timed_out = ended.timed_out;
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out_file),
          slurp(err_file), timed_out};
}

std::string last_line(const std::string& text) {
  size_t end = text.size() - (!text.empty() && text.back() == '\n');
  size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
  return text.substr(start == std::string::npos || end == 0 ? 0 : start + 1);
}

// A probe file with `mode`, whatever the umask.
void write_source(const fs::path& path, fs::perms mode) {
  std::ofstream(path) << "int x;\n";
  fs::permissions(path, mode);
}

// A probe file in `dir` that its owner and also `others` may write.
void write_writable(const fs::path& dir, fs::perms others) {
  write_source(dir / "core.ebpf.c",
               fs::perms::owner_read | fs::perms::owner_write | others);
}

const char* REFUSED = "Failed to open core.ebpf.c\n";

TEST(Cli, StartupFailuresWithoutKernel) {
  struct Case {
    const char* what;
    void (*make)(const fs::path& dir);
    std::vector<std::string> args;
    const char* err;  // the whole of stderr
    // Or, where BCC writes its own lines first, how stderr's last line
    // starts.
    const char* last_line_start = nullptr;
  } cases[] = {
      {"no source file",
       [](const fs::path&) {},
       {},
       "Failed to open core.ebpf.c\n"},
      {"dangling symlink",
       [](const fs::path& d) {
         fs::create_symlink(d / "nowhere.c", d / "core.ebpf.c");
       },
       {},
       "Failed to open core.ebpf.c\n"},
      // Not a regular file, so refused before any read.
      {"directory",
       [](const fs::path& d) { fs::create_directory(d / "core.ebpf.c"); },
       {},
       REFUSED},
      {"fifo",
       [](const fs::path& d) {
         ASSERT_EQ(mkfifo((d / "core.ebpf.c").c_str(), 0600), 0);
       },
       {},
       REFUSED},
      // Accepted, as a regular file of its own user, but reading fails.
      {"symlink to /proc/self/mem",
       [](const fs::path& d) {
         fs::create_symlink("/proc/self/mem", d / "core.ebpf.c");
       },
       {},
       "Failed to read core.ebpf.c\n"},
      {"symlink to /dev/zero",
       [](const fs::path& d) {
         fs::create_symlink("/dev/zero", d / "core.ebpf.c");
       },
       {},
       REFUSED},
      // Writable by others than its owner.
      {"group-writable",
       [](const fs::path& d) { write_writable(d, fs::perms::group_write); },
       {},
       REFUSED},
      {"world-writable",
       [](const fs::path& d) { write_writable(d, fs::perms::others_write); },
       {},
       REFUSED},
      {"arguments ignored",
       [](const fs::path&) {},
       {"--help", "-v", "x"},
       "Failed to open core.ebpf.c\n"},
      // Read whole and handed to BCC, which fails to compile it, with or
      // without kernel headers here.
      {"readable, but not a program",
       [](const fs::path& d) {
         std::ofstream(d / "core.ebpf.c") << "this is not C;\n";
       },
       {},
       nullptr,
       "Failed to initialize BPF program: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    c.make(dir.path());
    Outcome run = run_in(dir.path(), c.args);
    EXPECT_FALSE(run.timed_out) << "still running after the limit";
    EXPECT_EQ(run.status, 1);
    if (c.err != nullptr) {
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, c.err);
    } else {
      // BCC itself prints that it found no kernel headers on stdout.
      EXPECT_EQ(run.out.find("type: "), std::string::npos) << run.out;
      EXPECT_EQ(last_line(run.err).rfind(c.last_line_start, 0), 0u) << run.err;
      EXPECT_EQ(run.err.back(), '\n');
    }
  }
}

// The syscall that `pid` is blocked in, as /proc/PID/syscall gives its
// number, or -1 where it is in none (running, or gone).
long blocked_in(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  return in >> number ? number : -1;
}

// Opening a FIFO releases the writer blocked in its open, as opening a
// device runs its driver: refused, it must not have been opened at all.
TEST(Cli, FifoRefusedWithoutBeingOpened) {
  TempDir dir;
  fs::path fifo = dir.path() / "core.ebpf.c";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  pid_t pid = fork();
  if (pid == 0) _exit(open(fifo.c_str(), O_WRONLY) >= 0 ? 0 : 1);
  fixture::Child writer(pid);
  ASSERT_TRUE(fixture::eventually([&] {
    return blocked_in(pid) == SYS_openat;
  })) << "the writer never blocked in its open";

  Outcome run = run_in(dir.path(), {});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, REFUSED);
  // A reader's open wakes the writer at once, so it would be out of the call.
  EXPECT_EQ(blocked_in(pid), SYS_openat) << "the writer was let go";

  // Released by a reader now, it ends well.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  fixture::Ended ended = fixture::wait_bounded(writer.release(), RUN_LIMIT);
  close(reader);
  EXPECT_FALSE(ended.timed_out);
  EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0);
}

// A file that another user owns is refused even if only its owner may
// write it: that owner could change it before the next start.
TEST(Cli, ProbeFileOfAnotherOwnerRefused) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to give the file to another user";
  }
  TempDir dir;
  fs::path source = dir.path() / "core.ebpf.c";
  write_source(source, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(chown(source.c_str(), 65534, 65534), 0) << std::strerror(errno);
  Outcome run = run_in(dir.path(), {});
  EXPECT_FALSE(run.timed_out) << "still running after the limit";
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, REFUSED);
}

}  // namespace
