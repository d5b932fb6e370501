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

// A record written on CPU `cpu`: the exit of the test process, or where
// `up` is a CPU's number, that CPU's bring-up.
struct Write {
  int cpu;
  int up = -1;
};
Write exit_on(int cpu) { return {cpu}; }
Write up(int cpu) { return {0, cpu}; }

// One poll: where `error` (-errno), it returns that; else the CPUs of
// `down` go offline, which turns their buffers' events off, then each
// record of `writes` goes to the buffer that the table names for its CPU,
// where that buffer is on, else to the ring after a bring-up record of that
// CPU, and every record held is handed over. An int n >= 0 writes n exits
// on CPU 0.
struct Poll {
  Poll(int exits) : error(exits < 0 ? exits : 0) {
    for (int i = 0; i < exits; ++i) writes.push_back(exit_on(0));
  }
  Poll(std::vector<Write> writes, std::vector<int> down = {})
      : writes(std::move(writes)), down(std::move(down)) {}
  int error = 0;
  std::vector<Write> writes;
  std::vector<int> down;
};

// Records what the run asks of the kernel side, one line per call, and
// answers as told.
class FakeKernel : public Kernel {
 public:
  // The tests compare the whole log as one text, so a missing call, an extra one or a changed
  // order fails them alike.
  std::vector<std::string> log;

  // init
  Status compiled;
  // What the write of the CPUs' numbers gives.
  Status numbered;
  // Names of the trampoline programs that load; whether they attach.
  std::set<std::string> loadable;
  bool trampolines_attach = true;
  // Tracepoints that fail to attach, with BCC's message.
  std::map<std::string, std::string> tracepoint_errors;
  // Where not ok, what every open gives.
  Status table{};
  // Where not ok, what the ring's open gives.
  Status ring{};
  // The errno that each open of a CPU's buffer gives, in turn, 0 for one
  // that opens; past the end they open.
  std::map<int, std::vector<int>> open_errors;
  // Exits written on a CPU as its new buffer opens, which reach the old
  // one, as the table still names it.
  std::map<int, int> in_flight;
  // What each poll does, in turn. Past the end the last one repeats, or,
  // where `stop` is set, the stop flag is raised.
  std::vector<Poll> polls{0};
  volatile std::sig_atomic_t* stop = nullptr;
  // Whether each poll logs how much stdout holds when it begins.
  bool log_written = false;
  // What each read of the online CPUs gives; past the end the last one.
  std::vector<std::string> cpus{"0-1"};

  Status init(const std::string& program,
              const std::vector<std::string>& cflags) override {
    std::string line = "init " + program;
    for (const auto& flag : cflags) line += " " + flag;
    log.push_back(line);
    return compiled;
  }
  Status number_cpus(const std::string& table_name) override {
    log.push_back("number " + table_name);
    return numbered;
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
  Status open_cpu_buffer(const std::string& table_name, int cpu,
                         RecordCallback callback, void* cookie, int pages,
                         int& handle) override {
    log.push_back("open " + table_name + " " + std::to_string(cpu) + " " +
                  std::to_string(pages));
    if (!table.ok) return table;
    std::vector<int>& errors = open_errors[cpu];
    if (!errors.empty()) {
      int error = errors.front();
      errors.erase(errors.begin());
      if (error != 0) {
        return {false, "CPU " + std::to_string(cpu) + ": " + strerror(error),
                error};
      }
    }
    for (int i = 0; i < in_flight[cpu]; ++i) write(exit_on(cpu));
    handle = next_fd_++;
    buffers_[handle] = Buffer{callback, cookie, true, {}};
    table_[cpu] = handle;
    return {};
  }
  Status open_ring_buffer(const std::string& table_name,
                          RecordCallback callback, void* cookie) override {
    log.push_back("ring " + table_name);
    if (!ring.ok) return ring;
    ring_ = Buffer{callback, cookie, true, {}};
    return {};
  }
  void settle() override { log.push_back("settle"); }
  void drain_buffer(int handle) override {
    log.push_back("drain " + std::to_string(handle));
    hand_over(buffers_.at(handle));
  }
  void drain_ring() override {
    log.push_back("drain ring");
    hand_over(ring_);
  }
  void close_buffer(int handle) override {
    log.push_back("close " + std::to_string(handle));
    buffers_.erase(handle);
  }
  int poll_buffers(int timeout_ms) override {
    log.push_back("poll " + std::to_string(timeout_ms));
    struct stat out;
    if (log_written && fstat(STDOUT_FILENO, &out) == 0) {
      log.push_back("written " + std::to_string(out.st_size));
    }
    if (polled_ == polls.size() && stop != nullptr) {
      *stop = 1;
      return 0;
    }
    const Poll& poll = polls[std::min(polled_, polls.size() - 1)];
    polled_ += polled_ < polls.size();
    if (poll.error != 0) return poll.error;
    for (int cpu : poll.down) {
      if (table_.count(cpu)) buffers_.at(table_[cpu]).on = false;
    }
    for (const Write& w : poll.writes) write(w);
    int ready = 0;
    for (auto& buffer : buffers_) {
      if (buffer.second.held.empty()) continue;
      ++ready;
      hand_over(buffer.second);
    }
    if (!ring_.held.empty()) {
      ++ready;
      hand_over(ring_);
    }
    // A wait that found nothing lasted its timeout.
    now_ms_ += ready > 0 ? 1 : timeout_ms;
    return ready;
  }
  std::string online_cpus() override {
    log.push_back("online");
    return cpus[std::min(cpus_read_++, cpus.size() - 1)];
  }
  long long monotonic_ms() override { return now_ms_; }

 private:
  struct Buffer {
    RecordCallback callback;
    void* cookie;
    bool on;
    std::vector<process_event> held;
  };
  void write(const Write& w) {
    process_event record = w.up >= 0 ? process_event{CPU_UP_RECORD, w.up, 0}
                                     : process_event{1, pid_, ppid_};
    auto handle = table_.find(w.cpu);
    if (handle != table_.end() && buffers_.at(handle->second).on) {
      buffers_.at(handle->second).held.push_back(record);
    } else if (ring_.on) {
      ring_.held.push_back({CPU_UP_RECORD, w.cpu, 0});
      ring_.held.push_back(record);
    }
  }
  static void hand_over(Buffer& buffer) {
    std::vector<process_event> held;
    held.swap(buffer.held);
    for (process_event& event : held) {
      buffer.callback(buffer.cookie, &event, sizeof event);
    }
  }
  // The test process, alive while its lines are printed in a child.
  pid_t pid_ = getpid(), ppid_ = getppid();
  int next_fd_ = 10;
  std::map<int, int> table_;                  // CPU to handle
  std::map<int, Buffer> buffers_;             // by handle
  Buffer ring_{nullptr, nullptr, false, {}};  // on once open
  size_t polled_ = 0, cpus_read_ = 0;
  long long now_ms_ = 0;
};

// Each line gets its newline, the last one too, so expected logs can be put together by plain
// concatenation; no calls at all give "".
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// A file that cannot be opened reads as "", so a child that ended before it wrote its log shows an
// empty one.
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
    // A child ended by a signal gives -1, which no exit status can equal.
    return WIFEXITED(ended.status) ? WEXITSTATUS(ended.status) : -1;
  }
};

// The body works on the child's copy of the kernel, flags and counters, so nothing it changes is
// seen by the caller. What the fake recorded comes back through the log file, and the caller must
// read Ran::log, not kernel.log.
Ran in_child(FakeKernel& kernel, const std::function<int()>& body,
             Stdout to = Stdout::kFile,
             std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  TempDir dir;
  auto out = dir.path() / "out", err = dir.path() / "err",
       log = dir.path() / "log";
  // Text still buffered at the fork would be copied into the child, and a flush there would write
  // it a second time, into the file under test.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int o = to == Stdout::kFile
                ? open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)
                : open("/dev/full", O_WRONLY);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // 126 marks a failed setup, apart from the 0, 1 and 99 that the bodies here return.
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(126);
    // Without a buffer each write reaches /dev/full at once, so the error shows while the record
    // is printed. With the buffer kept, a short line fails only when it is flushed.
    if (to == Stdout::kFullUnbuffered) std::setvbuf(stdout, nullptr, _IONBF, 0);
    int status = body();
    // The temporary stream is closed at the end of this statement, so the log is in its file
    // before _exit, which would not flush it.
    std::ofstream(log) << joined(kernel.log);
    // No destructor of the parent's objects runs in the child this way, so the copied TempDir does
    // not remove the directory before the parent has read the files.
    _exit(status);
  }
  Ran ran;
  // The wait comes before the reads, so that they find everything the ended child wrote.
  ran.ended = fixture::wait_bounded(pid, limit);
  ran.out = slurp(out);
  ran.err = slurp(err);
  ran.log = slurp(log);
  return ran;
}

// The line print_event writes for this process's exit, as the fake hands
// it over.
std::string own_exit_line() {
  // The expected line is made by print_event itself. FakeKernel takes its pids when it is
  // constructed, before the fork, so the lines printed in the child name this same process and can
  // be compared whole.
  testing::internal::CaptureStdout();
  process_event event{1, getpid(), getppid()};
  print_event(nullptr, &event, sizeof event);
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// Any prefix: the platforms' come from BTF.
const std::string START_PROG = "kretfunc__vmlinux____pw_sys_execve",
                  EXIT_PROG = "kfunc__vmlinux____pw_sys_exit_group";
// Starts are taken where execve returns, when its outcome is settled. exit_group does not return,
// so exits can only be taken at its entry.
const char* TRACEPOINTS =
    "tracepoint syscalls:sys_exit_execve trace_process_start\n"
    "tracepoint syscalls:sys_enter_exit_group trace_process_exit\n";

const char* CPU_UP = "tracepoint cpuhp:cpuhp_exit trace_cpu_up\n";

TEST(Attach, TrampolinesFirstThenTheTracepoints) {
  const CpuWatch RECORDS = CpuWatch::kBringUpRecords,
                 LIST = CpuWatch::kOnlineListWhenIdle;
  struct Case {
    const char* what;
    std::string prefix;
    std::function<void(FakeKernel&)> set;
    bool attached;
    CpuWatch cpus;
    std::string log, err;
  } cases[] = {
      {"trampolines, as BCC 0.31 names them", "__pw_sys_",
       [](FakeKernel& k) {
         k.loadable = {START_PROG, EXIT_PROG};
       },
       true, RECORDS,
       "load " + START_PROG + "\nload " + EXIT_PROG +
           "\nattach 10\nattach 11\n" + CPU_UP,
       ""},
      {"trampolines, as BCC 0.26 names them", "__pw_sys_",
       [](FakeKernel& k) {
         k.loadable = {"kretfunc____pw_sys_execve",
                       "kfunc____pw_sys_exit_group"};
       },
       true, RECORDS,
       std::string("load kretfunc__vmlinux____pw_sys_execve\n"
                   "load kretfunc____pw_sys_execve\n"
                   "load kfunc__vmlinux____pw_sys_exit_group\n"
                   "load kfunc____pw_sys_exit_group\nattach 10\nattach 11\n") +
           CPU_UP,
       ""},
      {"loaded but refused: the tracepoints", "__pw_sys_",
       [](FakeKernel& k) {
         k.loadable = {START_PROG, EXIT_PROG};
         k.trampolines_attach = false;
       },
       true, RECORDS,
       "load " + START_PROG + "\nload " + EXIT_PROG +
           "\nattach 10\nattach 11\ndetach\nunload " + START_PROG +
           "\nunload " + EXIT_PROG + "\n" + TRACEPOINTS + CPU_UP,
       ""},
      {"no BTF: the tracepoints alone", "", [](FakeKernel&) {}, true, RECORDS,
       std::string(TRACEPOINTS) + CPU_UP, ""},
      {"no bring-up tracepoint: the idle list, and no message", "__pw_sys_",
       [](FakeKernel& k) {
         k.loadable = {START_PROG, EXIT_PROG};
         k.tracepoint_errors["cpuhp:cpuhp_exit"] = "no cpuhp";
       },
       true, LIST,
       "load " + START_PROG + "\nload " + EXIT_PROG +
           "\nattach 10\nattach 11\n" + CPU_UP,
       ""},
      {"no exit function: what loaded is unloaded, then message C", "__pw_sys_",
       [](FakeKernel& k) {
         k.loadable = {START_PROG};
         k.tracepoint_errors["syscalls:sys_enter_exit_group"] =
             "no trace_process_exit";
       },
       false, RECORDS,
       "load " + START_PROG + "\nload " + EXIT_PROG +
           "\nload kfunc____pw_sys_exit_group\ndetach\nunload " + START_PROG +
           "\n" + TRACEPOINTS,
       "Failed to attach kprobes:  no trace_process_exit\n"},
      {"both tracepoints refused: both messages", "",
       [](FakeKernel& k) {
         k.tracepoint_errors = {{"syscalls:sys_exit_execve", "a"},
                                {"syscalls:sys_enter_exit_group", "b"}};
       },
       false, RECORDS, TRACEPOINTS, "Failed to attach kprobes: a b\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeKernel kernel;
    c.set(kernel);
    testing::internal::CaptureStderr();
    // Neither value, so that an attach that leaves it unset shows.
    CpuWatch cpus = static_cast<CpuWatch>(-1);
    bool attached = attach_probes(kernel, c.prefix, cpus);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(attached, c.attached);
    if (c.attached) {
      EXPECT_EQ(cpus, c.cpus);
    }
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
    Status compiled, numbered;
    std::string log, err;
  };
  // The CPUs' numbers go into their table once the program has compiled.
  const std::string numbered = "number cpu_number\n";
  Case cases[] = {
      {"__pw_sys_",
       {},
       Machine::kOther,
       {},
       {},
       "init prog -DPROCWATCH_EXECVE_FN=__pw_sys_execve "
       "-DPROCWATCH_EXIT_GROUP_FN=__pw_sys_exit_group\n" +
           numbered,
       ""},
      {"__pw_sys_",
       {"-DA=1", "-DB=2"},
       Machine::kOther,
       {},
       {},
       "init prog -DPROCWATCH_EXECVE_FN=__pw_sys_execve "
       "-DPROCWATCH_EXIT_GROUP_FN=__pw_sys_exit_group -DA=1 -DB=2\n" +
           numbered,
       ""},
      {"",
       {"-DA=1"},
       Machine::kOther,
       {},
       {},
       "init prog -DA=1\n" + numbered,
       ""},
      {"", {}, Machine::kOther, {}, {}, "init prog\n" + numbered, ""},
      {"",
       {},
       Machine::kOther,
       {false, "<text>:1:1: error"},
       {},
       "init prog\n",
       "Failed to initialize BPF program: <text>:1:1: error\n"},
      // BCC parses 32-bit ARM only when told the target.
      {"",
       {},
       Machine::kArm32,
       {},
       {},
       "init prog" + arm32 + "\n" + numbered,
       ""},
      {"__pw_sys_",
       {},
       Machine::kArm32,
       {},
       {},
       "init prog -DPROCWATCH_EXECVE_FN=__pw_sys_execve "
       "-DPROCWATCH_EXIT_GROUP_FN=__pw_sys_exit_group" +
           arm32 + "\n" + numbered,
       ""},
      {"",
       {},
       Machine::kOther,
       {},
       {false, "cpu_number: Invalid argument"},
       "init prog\n" + numbered,
       "Failed to initialize BPF program: cpu_number: Invalid argument\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    FakeKernel kernel;
    kernel.compiled = c.compiled;
    kernel.numbered = c.numbered;
    testing::internal::CaptureStderr();
    EXPECT_EQ(compile_probes(kernel, "prog", c.prefix, c.layout, c.machine),
              c.compiled.ok && c.numbered.ok);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(joined(kernel.log), c.log);
  }
}

int stop_signals = 0;
void count_stop(int) { ++stop_signals; }

TEST(StopSignals, IntAndTermCallTheHandler) {
  FakeKernel unused;
  // In a child, because the handlers would otherwise stay installed in the test process, and a
  // signal left at its default would kill it.
  Ran ran = in_child(unused, [] {
    handle_stop_signals(count_stop);
    // raise returns after the handler has run in this thread, so the count is settled when it is
    // read below.
    raise(SIGTERM);
    raise(SIGINT);
    struct sigaction hup;
    // With a null new action this only reads the current one: SIGHUP must be left at its default.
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
    // The copy leaves out the last byte, which the zeroed address keeps as the terminator.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Set once the socket is bound, so a sender that sees the variable finds a receiver. The
    // variable belongs to the whole process, so one NotifySocket may exist at a time.
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  // Without the unset, later tests would send to a socket that is gone. The directory is removed
  // after this body, as the member dir_ is destroyed last.
  ~NotifySocket() {
    unsetenv("NOTIFY_SOCKET");
    close(fd_);
  }
  // What was sent, or "" where nothing was.
  std::string received() {
    char text[256];
    // A local datagram is queued by the time its send returns, so there is nothing to wait for
    // after start(); where none was sent, this returns an error instead of blocking.
    ssize_t got = recv(fd_, text, sizeof text, MSG_DONTWAIT);
    return got > 0 ? std::string(text, got) : "";
  }

 private:
  TempDir dir_;
  int fd_;
};

const CpuWatch RECORDS = CpuWatch::kBringUpRecords;

std::string repeated(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

std::string open_cpu(int cpu) {
  return "open events " + std::to_string(cpu) + " 256\n";
}
// CPU `cpu`'s buffer replaced by a new one, the old one `old`, then the ring
// read out.
std::string swapped(int cpu, int old) {
  return open_cpu(cpu) + "settle\ndrain " + std::to_string(old) + "\nclose " +
         std::to_string(old) + "\ndrain ring\n";
}

const std::string RING = "ring refused\n";

// The default start: CPUs 0 and 1 (buffers 10 and 11), the list read
// before and after the opens.
const std::string OPEN =
    "online\n" + open_cpu(0) + open_cpu(1) + RING + "online\n";

TEST(Tracing, StartOpensEveryOnlineCpuThenTellsSystemd) {
  struct Case {
    const char* what;
    std::function<void(FakeKernel&)> set;
    bool started;
    std::string log, err;
  } cases[] = {
      {"every online CPU", [](FakeKernel&) {}, true, OPEN, ""},
      {"a list with a gap", [](FakeKernel& k) { k.cpus = {"0,2-3\n"}; }, true,
       "online\n" + open_cpu(0) + open_cpu(2) + open_cpu(3) + RING + "online\n",
       ""},
      {"one brought up meanwhile, then opened too",
       [](FakeKernel& k) {
         k.cpus = {"0-1", "0-2"};
       },
       true, OPEN + open_cpu(2), ""},
      {"one whose perf context is not up: tried later",
       [](FakeKernel& k) { k.open_errors[1] = {ENODEV}; }, true, OPEN, ""},
      {"another error: message D",
       [](FakeKernel& k) { k.open_errors[1] = {EPERM}; }, false,
       "online\n" + open_cpu(0) + open_cpu(1),
       "Error: open_perf_buffer: CPU 1: Operation not permitted\n"},
      {"no table: message D",
       [](FakeKernel& k) {
         k.table = {false, "no table events"};
       },
       false, "online\n" + open_cpu(0),
       "Error: open_perf_buffer: no table events\n"},
      {"no ring: message D",
       [](FakeKernel& k) {
         k.ring = {false, "no table refused"};
       },
       false, "online\n" + open_cpu(0) + open_cpu(1) + RING,
       "Error: open_perf_buffer: no table refused\n"},
      {"the list unreadable: message D", [](FakeKernel& k) { k.cpus = {""}; },
       false, "online\n",
       "Error: open_perf_buffer: the online CPUs cannot be read\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NotifySocket systemd;
    FakeKernel kernel;
    c.set(kernel);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Tracing(kernel, RECORDS).start(), c.started);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(joined(kernel.log), c.log);
    EXPECT_EQ(systemd.received(), c.started ? "READY=1" : "")
        << "ready only once tracing";
  }
}

const std::string POLL = "poll 1000\n";

TEST(Tracing, WhatEndsThePolls) {
  const std::string line = own_exit_line();
  ASSERT_NE(line.find("type: exit pid: "), std::string::npos) << line;
  struct Case {
    const char* what;
    std::vector<Poll> polls;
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
      {"a CPU's buffer that cannot be replaced: message D",
       {Poll({up(1)})},
       false,
       false,
       Stdout::kFile,
       1,
       "",
       "Error: open_perf_buffer: CPU 1: Too many open files\n",
       OPEN + POLL + open_cpu(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    volatile std::sig_atomic_t stop = c.stopped_before;
    FakeKernel kernel;
    kernel.polls = c.polls;
    kernel.open_errors[1] = {0, EMFILE};
    if (c.stop_at_end) kernel.stop = &stop;
    // A loop that spins on an error is stopped here.
    Ran ran = in_child(
        kernel,
        [&] {
          Tracing tracing(kernel, RECORDS);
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

// A run on `kernel` in a child until its polls are done: what it printed
// and asked.
Ran polled(FakeKernel& kernel, CpuWatch cpus = RECORDS) {
  volatile std::sig_atomic_t stop = 0;
  kernel.stop = &stop;
  return in_child(kernel, [&] {
    Tracing tracing(kernel, cpus);
    if (!tracing.start()) return 99;
    return tracing.poll_until(stop);
  });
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
    Tracing tracing(kernel, RECORDS);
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

// The kernel turns off the buffer of a CPU that goes offline: the one that
// comes up gets a new one, and nothing is lost on it or on the others.
TEST(Tracing, ABringUpReplacesThatCpusBufferAlone) {
  const std::string line = own_exit_line();
  struct Case {
    const char* what;
    std::vector<std::string> cpus;
    std::map<int, int> in_flight;
    std::vector<Poll> polls;
    int lines;
    std::string log;
  } cases[] = {
      {"CPU 1 off and on within one poll: its records reach the new buffer",
       {"0-1"},
       {},
       {Poll({up(1)}, {1}), Poll({exit_on(1), exit_on(0)})},
       2,
       OPEN + POLL + swapped(1, 11) + POLL + POLL},
      {"records written before the swap: read out of the old buffer",
       {"0-1"},
       {{1, 2}},
       {Poll({up(1), exit_on(1)})},
       3,
       OPEN + POLL + swapped(1, 11) + POLL},
      {"CPU 0's records meanwhile: read as ever",
       {"0-1"},
       {},
       {Poll({exit_on(0), up(1), exit_on(0)}), Poll({exit_on(0)})},
       3,
       OPEN + POLL + swapped(1, 11) + POLL + POLL},
      {"up three times in one poll: one new buffer",
       {"0-1"},
       {},
       {Poll({up(1), up(1), up(1)}, {1}), Poll({exit_on(1)})},
       1,
       OPEN + POLL + swapped(1, 11) + POLL + POLL},
      {"a suspend: every CPU but 0 down, then a record each",
       {"0-3"},
       {},
       {Poll({up(1), up(2), up(3)}, {1, 2, 3}),
        Poll({exit_on(1), exit_on(2), exit_on(3)})},
       3,
       "online\n" + open_cpu(0) + open_cpu(1) + open_cpu(2) + open_cpu(3) +
           RING + "online\n" + POLL + swapped(3, 13) + swapped(2, 12) +
           swapped(1, 11) + POLL + POLL},
      {"a suspend, and records on CPU 2 before its swap: through the ring",
       {"0-3"},
       {},
       {Poll({up(1), up(2), up(3), exit_on(2), exit_on(2)}, {1, 2, 3}),
        Poll({exit_on(1), exit_on(2), exit_on(3)})},
       5,
       "online\n" + open_cpu(0) + open_cpu(1) + open_cpu(2) + open_cpu(3) +
           RING + "online\n" + POLL + swapped(2, 12) + swapped(3, 13) +
           swapped(1, 11) + POLL + POLL},
      {"a bring-up written on a CPU whose new buffer is not open yet: "
       "through the ring, with that CPU's own",
       {"0-2"},
       {},
       {Poll({up(1), Write{1, 2}}, {1, 2}), Poll({exit_on(2)})},
       1,
       "online\n" + open_cpu(0) + open_cpu(1) + open_cpu(2) + RING +
           "online\n" + POLL + swapped(2, 12) + swapped(1, 11) + POLL + POLL},
      {"records refused while its new buffer opens: read out of the ring "
       "after the swap, which they ask for no more",
       {"0-1"},
       {{1, 2}},
       {Poll({up(1)}, {1})},
       2,
       OPEN + POLL + swapped(1, 11) + POLL},
      {"a record on a CPU down since its swap: through the ring, then a "
       "new buffer",
       {"0-1"},
       {},
       {Poll({up(1)}, {1}), Poll({exit_on(1)}, {1}), Poll({exit_on(1)})},
       2,
       OPEN + POLL + swapped(1, 11) + POLL + swapped(1, 12) + POLL + POLL},
      {"a CPU that was offline at start: a buffer of its own",
       {"0"},
       {},
       {Poll({up(1)}), Poll({exit_on(1)})},
       1,
       "online\n" + open_cpu(0) + RING + "online\n" + POLL + open_cpu(1) +
           POLL + POLL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeKernel kernel;
    kernel.cpus = c.cpus;
    kernel.in_flight = c.in_flight;
    kernel.polls = c.polls;
    Ran ran = polled(kernel);
    EXPECT_EQ(ran.status(), 0);
    EXPECT_EQ(ran.err, "");
    EXPECT_EQ(ran.out, repeated(line, c.lines)) << "lines, none lost";
    EXPECT_EQ(ran.log, c.log);
  }
}

// A CPU listed online before its perf context is up: the others are read
// meanwhile, and it is tried every 50 ms.
TEST(Tracing, ACpuNotUpYetIsTriedAgain) {
  const std::string line = own_exit_line();
  const std::string RETRY_POLL = "poll 50\n";
  struct Case {
    const char* what;
    std::vector<int> errors;  // CPU 1's opens
    std::vector<Poll> polls;
    int lines;
    std::string log;
  } cases[] = {
      {"at its bring-up, CPU 0 read meanwhile",
       {0, ENODEV, ENODEV},
       {Poll({up(1)}, {1}), Poll({exit_on(0)}), 0, 0, Poll({exit_on(1)})},
       2,
       OPEN + POLL + open_cpu(1) + RETRY_POLL + RETRY_POLL + open_cpu(1) +
           RETRY_POLL + swapped(1, 11) + POLL + POLL},
      {"at start",
       {ENODEV},
       {0, Poll({exit_on(1)})},
       1,
       OPEN + RETRY_POLL + open_cpu(1) + POLL + POLL},
      {"at start, then brought up before its retry",
       {ENODEV},
       {Poll({up(1)}), Poll({exit_on(1)})},
       1,
       OPEN + RETRY_POLL + open_cpu(1) + POLL + POLL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeKernel kernel;
    kernel.open_errors[1] = c.errors;
    kernel.polls = c.polls;
    Ran ran = polled(kernel);
    EXPECT_EQ(ran.status(), 0);
    EXPECT_EQ(ran.err, "");
    EXPECT_EQ(ran.out, repeated(line, c.lines));
    EXPECT_EQ(ran.log, c.log);
  }
}

// One still refused after 2 s is going offline; its next bring-up brings
// it back, and the poll waits its full second meanwhile.
TEST(Tracing, ACpuRefusedFor2sWaitsForItsNextBringUp) {
  const std::string line = own_exit_line();
  FakeKernel kernel;
  kernel.open_errors[1] = std::vector<int>(41, ENODEV);
  kernel.open_errors[1][0] = 0;
  kernel.polls = std::vector<Poll>(45, 0);
  kernel.polls[0] = Poll({up(1)}, {1});
  kernel.polls.push_back(Poll({up(1)}));
  kernel.polls.push_back(Poll({exit_on(1)}));
  Ran ran = polled(kernel);
  EXPECT_EQ(ran.status(), 0);
  EXPECT_EQ(ran.out, line);
  EXPECT_EQ(ran.log, OPEN + POLL + repeated(open_cpu(1) + "poll 50\n", 39) +
                         open_cpu(1) + repeated(POLL, 6) + swapped(1, 11) +
                         POLL + POLL);
}

// Without the bring-up records, a poll that found nothing reads the list;
// with them, it is read only at start.
TEST(Tracing, TheOnlineListIsReadOnlyWithoutRecordsAndWhenIdle) {
  const std::string line = own_exit_line();
  struct Case {
    const char* what;
    CpuWatch watch;
    std::vector<std::string> cpus;
    std::vector<Poll> polls;
    int lines;
    std::string log;
  } cases[] = {
      {"with records: never after start",
       RECORDS,
       {"0", "0", "0-1"},
       {0, 0},
       0,
       "online\n" + open_cpu(0) + RING + "online\n" + repeated(POLL, 3)},
      {"without: one more after an idle poll",
       CpuWatch::kOnlineListWhenIdle,
       {"0", "0", "0-1"},
       {0, Poll({exit_on(1)})},
       1,
       "online\n" + open_cpu(0) + RING + "online\n" + POLL + "online\n" +
           open_cpu(1) + POLL + POLL + "online\n"},
      {"without: not while records come",
       CpuWatch::kOnlineListWhenIdle,
       {"0"},
       {1, 1},
       2,
       "online\n" + open_cpu(0) + RING + "online\n" + repeated(POLL, 3) +
           "online\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeKernel kernel;
    kernel.cpus = c.cpus;
    kernel.polls = c.polls;
    Ran ran = polled(kernel, c.watch);
    EXPECT_EQ(ran.status(), 0);
    EXPECT_EQ(ran.out, repeated(line, c.lines));
    EXPECT_EQ(ran.log, c.log);
  }
}

TEST(CpuList, AsTheKernelWritesIt) {
  struct Case {
    std::string text;
    std::vector<int> cpus;
  } cases[] = {
      {"0\n", {0}},
      {"0-3\n", {0, 1, 2, 3}},
      {"0,2-3,5\n", {0, 2, 3, 5}},
      {"0-1", {0, 1}},
      {"", {}},
      {"\n", {}},
      {"0-", {}},
      {"3-1\n", {}},
      {"0,\n", {}},
      {"0 1\n", {}},
      {"-1\n", {}},
      {"0-99999\n", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cpu_list(c.text), c.cpus) << c.text;
  }
}

// A BTF blob: its header, `types` as the type section, then NUL-separated
// `names` as the string section, which starts with the empty name.
std::string btf_blob(const std::vector<std::string>& names,
                     const std::string& types = "", uint16_t magic = 0xeb9f,
                     uint32_t extra_str_len = 0) {
  // The leading NUL is the empty name, and it also puts a NUL before the first real name, so each
  // name has one on both sides. {"execve", "exit_group"} gives 1 + 7 + 11 = 19 bytes.
  std::string strings(1, '\0');
  for (const std::string& name : names) strings += name + '\0';
  // Both offsets count from the end of the header: the types start at 0 and the strings right
  // after them, at types.size(). Numbers are in this machine's byte order. extra_str_len makes the
  // header claim more string bytes than the blob has.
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
  // The raw bytes of the struct are the header, so padding between its fields would shift them: 2
  // + 1 + 1 + 5 * 4 = 24.
  static_assert(sizeof header == 24, "btf_header");
  return std::string(reinterpret_cast<const char*>(&header), sizeof header) +
         types + strings;
}

// A prefix counts when both of these names exist with it.
const std::vector<std::string> CALLS{"execve", "exit_group"};

// Each platform's prefix, and plain sys_ for a kernel without wrappers.
TEST(SyscallPrefix, EachPlatformsPrefix) {
  std::vector<std::string> prefixes{PROCWATCH_SYSCALL_PREFIXES, "sys_"};
  for (const std::string& prefix : prefixes) {
    SCOPED_TRACE(prefix);
    std::string execve = prefix + "execve", exit = prefix + "exit_group";
    // In the second blob below both prefixes are complete, with the plain names partly first, so
    // the order of the names cannot decide. When prefix is itself sys_, that blob just holds its
    // names twice.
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
  // An empty prefix means the build knows none for its target, so there is nothing to compare
  // with.
  if (expected.empty()) GTEST_SKIP() << "no platform row for this build";
  // The extra parentheses keep this from being parsed as the declaration of a function.
  std::string btf((std::istreambuf_iterator<char>(in)),
                  std::istreambuf_iterator<char>());
  EXPECT_EQ(syscall_prefix(btf, CALLS), expected);
}

}  // namespace
