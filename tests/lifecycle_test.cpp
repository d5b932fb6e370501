// The run's decisions on a fake kernel side: what is loaded and attached,
// what ends the poll loop, and what reaches stdout and stderr.
#include "lifecycle.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <functional>
#include <map>
#include <set>

#include "platforms.h"
#include "proc_fixture.h"
#include "report.h"

using fixture::TempDir;

namespace {

// Records what the run asks of the kernel side, one line per call, and
// answers as told.
class FakeKernel : public Kernel {
 public:
  std::vector<std::string> log;

  // init
  Status compiled;
  // Names of the trampoline programs that load; whether they attach.
  std::set<std::string> loadable;
  bool trampolines_attach = true;
  // Tracepoints that fail to attach, with BCC's message.
  std::map<std::string, std::string> tracepoint_errors;
  // What each open gives, in turn; past the end the last one.
  std::vector<Status> opened{Status{}};
  Status closed;
  // What each poll returns, in turn: records handed over (each one the
  // exit of the test process), or -errno. Past the end the last one repeats,
  // or, where `stop` is set, the stop flag is raised.
  std::vector<int> polls{0};
  volatile std::sig_atomic_t* stop = nullptr;
  // Whether each poll logs how much stdout holds when it begins.
  bool log_written = false;
  // What each read of the online CPUs gives; past the end the last one.
  std::vector<std::string> cpus{"0-3"};

  Status init(const std::string& program,
              const std::vector<std::string>& cflags) override {
    std::string line = "init " + program;
    for (const auto& flag : cflags) line += " " + flag;
    log.push_back(line);
    return compiled;
  }
  Status load_tracing(const std::string& function, int& fd) override {
    log.push_back("load " + function);
    if (!loadable.count(function)) return {false, "no " + function};
    fd = next_fd_++;
    return {};
  }
  void unload(const std::string& function) override {
    log.push_back("unload " + function);
  }
  Status attach_tracing(int fd) override {
    log.push_back("attach " + std::to_string(fd));
    if (!trampolines_attach) return {false, "attaching a trampoline: refused"};
    return {};
  }
  void detach_tracing() override { log.push_back("detach"); }
  Status attach_tracepoint(const std::string& tracepoint,
                           const std::string& function) override {
    log.push_back("tracepoint " + tracepoint + " " + function);
    auto error = tracepoint_errors.find(tracepoint);
    if (error != tracepoint_errors.end()) return {false, error->second};
    return {};
  }
  Status open_perf_buffer(const std::string& table,
                          void (*callback)(void*, void*, int),
                          int pages) override {
    log.push_back("open " + table + " " + std::to_string(pages) +
                  (callback == print_event ? " print_event" : " ?"));
    callback_ = callback;
    return opened[std::min(opens_++, opened.size() - 1)];
  }
  Status close_perf_buffer(const std::string& table) override {
    log.push_back("close " + table);
    return closed;
  }
  int poll_perf_buffer(const std::string& table, int timeout_ms) override {
    log.push_back("poll " + table + " " + std::to_string(timeout_ms));
    struct stat out;
    if (log_written && fstat(STDOUT_FILENO, &out) == 0) {
      log.push_back("written " + std::to_string(out.st_size));
    }
    if (timeout_ms == 0) return 0;
    if (polled_ == polls.size() && stop != nullptr) {
      *stop = 1;
      return 0;
    }
    int result = polls[std::min(polled_, polls.size() - 1)];
    polled_ += polled_ < polls.size();
    process_event event{1, pid_, ppid_};
    for (int i = 0; i < result; ++i) callback_(nullptr, &event, sizeof event);
    return result;
  }
  std::string online_cpus() override {
    return cpus[std::min(cpus_read_++, cpus.size() - 1)];
  }

 private:
  // The test process, alive while its lines are printed in a child.
  pid_t pid_ = getpid(), ppid_ = getppid();
  int next_fd_ = 10;
  void (*callback_)(void*, void*, int) = nullptr;
  size_t polled_ = 0, cpus_read_ = 0, opens_ = 0;
};

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A run in a child process, whose stdout goes to a file or to /dev/full:
// what stdout holds at the end, and what stdio still held is lost, since
// the child ends with _exit.
enum class Stdout { kFile, kFull, kFullUnbuffered };
struct Ran {
  fixture::Ended ended;
  std::string out, err, log;
  int status() const {
    return WIFEXITED(ended.status) ? WEXITSTATUS(ended.status) : -1;
  }
};

Ran in_child(FakeKernel& kernel, const std::function<int()>& body,
             Stdout to = Stdout::kFile,
             std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  TempDir dir;
  auto out = dir.path() / "out", err = dir.path() / "err",
       log = dir.path() / "log";
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int o = to == Stdout::kFile
                ? open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)
                : open("/dev/full", O_WRONLY);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(126);
    if (to == Stdout::kFullUnbuffered) std::setvbuf(stdout, nullptr, _IONBF, 0);
    int status = body();
    std::ofstream(log) << joined(kernel.log);
    _exit(status);
  }
  Ran ran;
  ran.ended = fixture::wait_bounded(pid, limit);
  ran.out = slurp(out);
  ran.err = slurp(err);
  ran.log = slurp(log);
  return ran;
}

// The line print_event writes for this process's exit, as the fake hands
// it over.
std::string own_exit_line() {
  testing::internal::CaptureStdout();
  process_event event{1, getpid(), getppid()};
  print_event(nullptr, &event, sizeof event);
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// Any prefix: the platforms' come from BTF.
const std::string START_PROG = "kretfunc__vmlinux____pw_sys_execve",
                  EXIT_PROG = "kfunc__vmlinux____pw_sys_exit_group";
const char* TRACEPOINTS =
    "tracepoint syscalls:sys_exit_execve trace_process_start\n"
    "tracepoint syscalls:sys_enter_exit_group trace_process_exit\n";

TEST(Attach, TrampolinesFirstThenTheTracepoints) {
  struct Case {
    const char* what;
    std::string prefix;
    std::function<void(FakeKernel&)> set;
    bool attached;
    std::string log, err;
  } cases[] = {
      {"trampolines, as BCC 0.31 names them", "__pw_sys_",
       [](FakeKernel& k) {
         k.loadable = {START_PROG, EXIT_PROG};
       },
       true,
       "load " + START_PROG + "\nload " + EXIT_PROG +
           "\nattach 10\nattach 11\n",
       ""},
      {"trampolines, as BCC 0.26 names them", "__pw_sys_",
       [](FakeKernel& k) {
         k.loadable = {"kretfunc____pw_sys_execve",
                       "kfunc____pw_sys_exit_group"};
       },
       true,
       "load kretfunc__vmlinux____pw_sys_execve\n"
       "load kretfunc____pw_sys_execve\n"
       "load kfunc__vmlinux____pw_sys_exit_group\n"
       "load kfunc____pw_sys_exit_group\nattach 10\nattach 11\n",
       ""},
      {"loaded but refused: the tracepoints", "__pw_sys_",
       [](FakeKernel& k) {
         k.loadable = {START_PROG, EXIT_PROG};
         k.trampolines_attach = false;
       },
       true,
       "load " + START_PROG + "\nload " + EXIT_PROG +
           "\nattach 10\nattach 11\ndetach\nunload " + START_PROG +
           "\nunload " + EXIT_PROG + "\n" + TRACEPOINTS,
       ""},
      {"no BTF: the tracepoints alone", "", [](FakeKernel&) {}, true,
       TRACEPOINTS, ""},
      {"no exit function: what loaded is unloaded, then message C", "__pw_sys_",
       [](FakeKernel& k) {
         k.loadable = {START_PROG};
         k.tracepoint_errors["syscalls:sys_enter_exit_group"] =
             "no trace_process_exit";
       },
       false,
       "load " + START_PROG + "\nload " + EXIT_PROG +
           "\nload kfunc____pw_sys_exit_group\ndetach\nunload " + START_PROG +
           "\n" + TRACEPOINTS,
       "Failed to attach kprobes:  no trace_process_exit\n"},
      {"both tracepoints refused: both messages", "",
       [](FakeKernel& k) {
         k.tracepoint_errors = {{"syscalls:sys_exit_execve", "a"},
                                {"syscalls:sys_enter_exit_group", "b"}};
       },
       false, TRACEPOINTS, "Failed to attach kprobes: a b\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeKernel kernel;
    c.set(kernel);
    testing::internal::CaptureStderr();
    bool attached = attach_probes(kernel, c.prefix);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(attached, c.attached);
    EXPECT_EQ(joined(kernel.log), c.log);
  }
}

TEST(Compile, TrampolineFunctionsAndLayoutAsDefines) {
  const std::string arm32 =
      " --target=armv7a-unknown-linux-gnueabihf -D__LINUX_ARM_ARCH__=7"
      " -fforce-enable-int128 -D__TARGET_ARCH_x86 -Wno-shift-count-overflow"
      " -D__ASM_UNIFIED_H -DAR_CLASS(x...)=x -DM_CLASS(x...)="
      " -DPSR_ISETSTATE=0 -DARM(x...)=x -DTHUMB(x...)= -DWASM(instr)=#instr";
  struct Case {
    std::string prefix;
    std::vector<std::string> layout;
    Machine machine;
    Status compiled;
    std::string log, err;
  } cases[] = {
      {"__pw_sys_",
       {},
       Machine::kOther,
       {},
       "init prog -DPROCWATCH_EXECVE_FN=__pw_sys_execve "
       "-DPROCWATCH_EXIT_GROUP_FN=__pw_sys_exit_group\n",
       ""},
      {"__pw_sys_",
       {"-DA=1", "-DB=2"},
       Machine::kOther,
       {},
       "init prog -DPROCWATCH_EXECVE_FN=__pw_sys_execve "
       "-DPROCWATCH_EXIT_GROUP_FN=__pw_sys_exit_group -DA=1 -DB=2\n",
       ""},
      {"", {"-DA=1"}, Machine::kOther, {}, "init prog -DA=1\n", ""},
      {"", {}, Machine::kOther, {}, "init prog\n", ""},
      {"",
       {},
       Machine::kOther,
       {false, "<text>:1:1: error"},
       "init prog\n",
       "Failed to initialize BPF program: <text>:1:1: error\n"},
      // BCC parses 32-bit ARM only when told the target.
      {"", {}, Machine::kArm32, {}, "init prog" + arm32 + "\n", ""},
      {"__pw_sys_",
       {},
       Machine::kArm32,
       {},
       "init prog -DPROCWATCH_EXECVE_FN=__pw_sys_execve "
       "-DPROCWATCH_EXIT_GROUP_FN=__pw_sys_exit_group" +
           arm32 + "\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    FakeKernel kernel;
    kernel.compiled = c.compiled;
    testing::internal::CaptureStderr();
    EXPECT_EQ(compile_probes(kernel, "prog", c.prefix, c.layout, c.machine),
              c.compiled.ok);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(joined(kernel.log), c.log);
  }
}

int stop_signals = 0;
void count_stop(int) { ++stop_signals; }

TEST(StopSignals, IntAndTermCallTheHandler) {
  FakeKernel unused;
  Ran ran = in_child(unused, [] {
    handle_stop_signals(count_stop);
    raise(SIGTERM);
    raise(SIGINT);
    struct sigaction hup;
    sigaction(SIGHUP, nullptr, &hup);
    return stop_signals == 2 && hup.sa_handler == SIG_DFL ? 0 : 1;
  });
  EXPECT_TRUE(WIFEXITED(ran.ended.status))
      << "killed by signal " << WTERMSIG(ran.ended.status);
  EXPECT_EQ(ran.status(), 0);
}

// A datagram socket where sd_notify finds one, as under systemd.
class NotifySocket {
 public:
  NotifySocket() {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (dir_.path() / "notify").string();
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  ~NotifySocket() {
    unsetenv("NOTIFY_SOCKET");
    close(fd_);
  }
  // What was sent, or "" where nothing was.
  std::string received() {
    char text[256];
    ssize_t got = recv(fd_, text, sizeof text, MSG_DONTWAIT);
    return got > 0 ? std::string(text, got) : "";
  }

 private:
  TempDir dir_;
  int fd_;
};

TEST(Tracing, StartOpensTheBuffersThenTellsSystemd) {
  {
    NotifySocket systemd;
    FakeKernel kernel;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(Tracing(kernel).start());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(joined(kernel.log), "open events 256 print_event\n");
    EXPECT_EQ(systemd.received(), "READY=1");
  }
  {
    NotifySocket systemd;
    FakeKernel kernel;
    kernel.opened = {{false, "no table events"}};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Tracing(kernel).start());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: open_perf_buffer: no table events\n");
    EXPECT_EQ(systemd.received(), "") << "ready before tracing";
  }
}

const std::string POLL = "poll events 1000\n",
                  OPEN = "open events 256 print_event\n";

std::string repeated(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

TEST(Tracing, WhatEndsThePolls) {
  const std::string line = own_exit_line();
  ASSERT_NE(line.find("type: exit pid: "), std::string::npos) << line;
  struct Case {
    const char* what;
    std::vector<int> polls;
    bool stop_at_end;  // else the last poll's result repeats
    bool stopped_before;
    Stdout to;
    int status;
    std::string out, err, log;
  } cases[] = {
      {"stopped before the first poll",
       {0},
       true,
       true,
       Stdout::kFile,
       0,
       "",
       "",
       OPEN},
      {"stopped after records: all of them flushed",
       {2, 0, 1},
       true,
       false,
       Stdout::kFile,
       0,
       repeated(line, 3),
       "",
       OPEN + repeated(POLL, 4)},
      {"interrupted waits go on",
       {-EINTR, 1, -EINTR},
       true,
       false,
       Stdout::kFile,
       0,
       line,
       "",
       OPEN + repeated(POLL, 4)},
      {"a lasting poll error ends the run, the lines before it flushed",
       {1, -EBADF},
       false,
       false,
       Stdout::kFile,
       1,
       line,
       "Failed to poll the perf buffer: Bad file descriptor\n",
       OPEN + repeated(POLL, 2)},
      {"a failed write ends the run at its poll",
       {1},
       false,
       false,
       Stdout::kFullUnbuffered,
       1,
       "",
       "Failed to write standard output: No space left on device\n",
       OPEN + POLL},
      {"a failed write of a poll's lines ends the run at that poll",
       {1},
       true,
       false,
       Stdout::kFull,
       1,
       "",
       "Failed to write standard output: No space left on device\n",
       OPEN + POLL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    volatile std::sig_atomic_t stop = c.stopped_before;
    FakeKernel kernel;
    kernel.polls = c.polls;
    if (c.stop_at_end) kernel.stop = &stop;
    // A loop that spins on an error is stopped here.
    Ran ran = in_child(
        kernel,
        [&] {
          Tracing tracing(kernel);
          if (!tracing.start()) return 99;
          return tracing.poll_until(stop);
        },
        c.to, std::chrono::seconds(1));
    EXPECT_FALSE(ran.ended.timed_out) << "still polling after a second";
    EXPECT_EQ(ran.status(), c.status);
    EXPECT_EQ(ran.out, c.out);
    EXPECT_EQ(ran.err, c.err);
    EXPECT_EQ(ran.log, c.log);
  }
}

// A quiet machine's lines must not wait in stdio's buffer for the next
// record or the end of the run: the journal would show them late.
TEST(Tracing, EachPollsLinesAreWrittenBeforeTheNextWait) {
  const std::string line = own_exit_line();
  volatile std::sig_atomic_t stop = 0;
  FakeKernel kernel;
  kernel.polls = {2, 0, 1};
  kernel.stop = &stop;
  kernel.log_written = true;
  Ran ran = in_child(kernel, [&] {
    Tracing tracing(kernel);
    if (!tracing.start()) return 99;
    return tracing.poll_until(stop);
  });
  EXPECT_EQ(ran.status(), 0);
  EXPECT_EQ(ran.out, repeated(line, 3));
  auto written = [&](int lines) {
    return POLL + "written " + std::to_string(lines * line.size()) + "\n";
  };
  EXPECT_EQ(ran.log, OPEN + written(0) + written(2) + written(2) + written(3));
}

// A CPU that comes online would stay unwatched in buffers opened before.
TEST(Tracing, ReopensWhenTheOnlineCpusChange) {
  const std::string HAND_OVER = "poll events 0\nclose events\n";
  struct Case {
    const char* what;
    std::vector<std::string> cpus;
    Status closed, reopened;
    int status;
    std::string err, log;
  } cases[] = {
      {"unchanged", {"0-3"}, {}, {}, 0, "", OPEN + repeated(POLL, 3)},
      {"unreadable", {"0-3", ""}, {}, {}, 0, "", OPEN + repeated(POLL, 3)},
      {"one fewer after the second poll: handed over, then reopened",
       {"0-3", "0-3", "0-2"},
       {},
       {},
       0,
       "",
       OPEN + POLL + POLL + HAND_OVER + OPEN + POLL},
      {"one more",
       {"0-2", "0-3"},
       {},
       {},
       0,
       "",
       OPEN + POLL + HAND_OVER + OPEN + POLL + POLL},
      {"the close fails",
       {"0-3", "0-2"},
       {false, "x"},
       {},
       1,
       "Error: close_perf_buffer: x\n",
       OPEN + POLL + HAND_OVER},
      {"the reopen fails",
       {"0-3", "0-2"},
       {},
       {false, "y"},
       1,
       "Error: open_perf_buffer: y\n",
       OPEN + POLL + HAND_OVER + OPEN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    volatile std::sig_atomic_t stop = 0;
    FakeKernel kernel;
    kernel.polls = {0, 0};
    kernel.stop = &stop;
    kernel.cpus = c.cpus;
    kernel.closed = c.closed;
    kernel.opened = {Status{}, c.reopened};
    Tracing tracing(kernel);
    ASSERT_TRUE(tracing.start());
    testing::internal::CaptureStderr();
    EXPECT_EQ(tracing.poll_until(stop), c.status);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(joined(kernel.log), c.log);
  }
}

// A BTF blob: its header, `types` as the type section, then NUL-separated
// `names` as the string section, which starts with the empty name.
std::string btf_blob(const std::vector<std::string>& names,
                     const std::string& types = "", uint16_t magic = 0xeb9f,
                     uint32_t extra_str_len = 0) {
  std::string strings(1, '\0');
  for (const std::string& name : names) strings += name + '\0';
  struct {
    uint16_t magic;
    uint8_t version, flags;
    uint32_t hdr_len, type_off, type_len, str_off, str_len;
  } header{magic,
           1,
           0,
           24,
           0,
           static_cast<uint32_t>(types.size()),
           static_cast<uint32_t>(types.size()),
           static_cast<uint32_t>(strings.size() + extra_str_len)};
  static_assert(sizeof header == 24, "btf_header");
  return std::string(reinterpret_cast<const char*>(&header), sizeof header) +
         types + strings;
}

const std::vector<std::string> CALLS{"execve", "exit_group"};

// Each platform's prefix, and plain sys_ for a kernel without wrappers.
TEST(SyscallPrefix, EachPlatformsPrefix) {
  std::vector<std::string> prefixes{PROCWATCH_SYSCALL_PREFIXES, "sys_"};
  for (const std::string& prefix : prefixes) {
    SCOPED_TRACE(prefix);
    std::string execve = prefix + "execve", exit = prefix + "exit_group";
    EXPECT_EQ(syscall_prefix(btf_blob({"task_struct", execve, exit}), CALLS),
              prefix);
    // Found in any order; a platform's prefix comes before plain sys_.
    EXPECT_EQ(syscall_prefix(btf_blob({"sys_execve", exit, "sys_exit_group",
                                       "__compat_sys_execve", execve}),
                             CALLS),
              prefix);
  }
}

TEST(SyscallPrefix, NamesBothCallsWholeInTheStringSection) {
  const std::string PREFIX =
      std::vector<std::string>{PROCWATCH_SYSCALL_PREFIXES}[0];
  const std::string EXECVE = PREFIX + "execve", EXIT = PREFIX + "exit_group";
  struct Case {
    const char* what;
    std::string btf;
  } cases[] = {
      {"only execve", btf_blob({EXECVE, PREFIX + "exit"})},
      {"only a longer name", btf_blob({EXECVE + "at", EXIT})},
      {"only inside longer names",
       btf_blob({"__se_sys_execve", "__do_sys_exit_group"})},
      {"only a shorter name", btf_blob({PREFIX + "exec", EXIT})},
      {"a prefix of no platform",
       btf_blob({"__compat_sys_execve", "__compat_sys_exit_group"})},
      {"names in the type section",
       btf_blob({}, std::string(1, '\0') + EXECVE + '\0' + EXIT + '\0')},
      {"not BTF", btf_blob({EXECVE, EXIT}, "", 0x9feb)},
      {"strings past the end", btf_blob({EXECVE, EXIT}, "", 0xeb9f, 1)},
      {"cut header", btf_blob({EXECVE, EXIT}).substr(0, 20)},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(syscall_prefix(c.btf, CALLS), "") << c.what;
  }
}

// The running kernel's own BTF, where it has one.
TEST(SyscallPrefix, RunningKernel) {
  std::ifstream in("/sys/kernel/btf/vmlinux", std::ios::binary);
  if (!in) GTEST_SKIP() << "this kernel has no BTF";
  std::string expected = PROCWATCH_TARGET_SYSCALL_PREFIX;
  if (expected.empty()) GTEST_SKIP() << "no platform row for this build";
  std::string btf((std::istreambuf_iterator<char>(in)),
                  std::istreambuf_iterator<char>());
  EXPECT_EQ(syscall_prefix(btf, CALLS), expected);
}

}  // namespace
