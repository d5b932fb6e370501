// The fake of the kernel side (procwatch/kernel.h) that every test of the
// run's steps drives: it records what the run asks of it, one line per
// call, and answers as told.
//
// The log holds what a step decides, not the run's tuning: a buffer's open
// is "open events CPU", its pages are kept in `pages`, and a poll is
// "poll", with its timeout only where `log_timeouts` is set. So a test
// asserts the details that its behaviour needs and no other.
#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "proc_fixture.h"
#include "procwatch/kernel.h"
#include "procwatch/probe_contract.h"

// A record written on CPU `cpu`: the exit of the test process, or where
// `up` is a CPU's number, that CPU's bring-up.
struct Write {
  int cpu;
  int up = -1;
};
inline Write exit_on(int cpu) { return {cpu}; }
inline Write up(int cpu) { return {0, cpu}; }

// One poll: where `error` (an errno), it fails with that; else the CPUs of
// `down` go offline, which turns their buffers' events off, then each
// record of `writes` goes to the buffer that the table names for its CPU,
// where that buffer is on, else to the ring after a bring-up record of that
// CPU, and every record held is handed over. An int n >= 0 writes n exits
// on CPU 0; -E fails with errno E.
struct Poll {
  Poll(int exits) : error(exits < 0 ? -exits : 0) {
    for (int i = 0; i < exits; ++i) writes.push_back(exit_on(0));
  }
  Poll(std::vector<Write> writes, std::vector<int> down = {})
      : writes(std::move(writes)), down(std::move(down)) {}
  int error = 0;
  std::vector<Write> writes;
  std::vector<int> down;
};

class FakeKernel : public Kernel {
 public:
  FakeKernel();

  std::vector<std::string> log;

  // What init gives.
  Status compiled;
  // What the write of the CPUs' numbers gives.
  Status numbered;
  // Names of the trampoline programs that load; whether they attach.
  std::set<std::string> loadable;
  bool trampolines_attach = true;
  // Tracepoints that fail to attach, with BCC's message.
  std::map<std::string, std::string> tracepoint_errors;
  // Kernel functions whose kprobes fail to attach, with BCC's message.
  std::map<std::string, std::string> kprobe_errors;
  // Where not ok, what every open of a CPU's buffer gives.
  Status table;
  // Where not ok, what the ring's open gives.
  Status ring;
  // The errno that each open of a CPU's buffer gives, in turn, 0 for one
  // that opens; past the end they open.
  std::map<int, std::vector<int>> open_errors;
  // Exits written on a CPU as its new buffer opens, which reach the old
  // one, as the table still names it.
  std::map<int, int> in_flight;
  // The pages asked for by each open of a CPU's buffer, in turn.
  std::vector<int> pages;
  // What each poll does, in turn. Past the end the last one repeats, or,
  // where `stop` is set, the stop flag is raised.
  std::vector<Poll> polls{0};
  volatile std::sig_atomic_t* stop = nullptr;
  // Whether each poll is logged with its timeout ("poll 50").
  bool log_timeouts = false;
  // Whether each poll logs how much stdout holds when it begins.
  bool log_written = false;
  // Whether read_apart ("apart HANDLE CPU"), end_reading_apart ("end
  // apart") and wake_poll ("wake") are logged; read_apart always declines, so
  // that every record still comes through poll_buffers.
  bool log_apart = false;
  // What each read of the online CPUs gives; past the end the last one.
  std::vector<std::string> cpus{"0-1"};

  // The log, a line each.
  std::string logged() const;

  Status init(const std::string& program,
              const std::vector<std::string>& cflags) override;
  Status number_cpus(const std::string& table_name) override;
  Status load_tracing(const std::string& function, int& fd) override;
  void unload(const std::string& function) override;
  Status attach_tracing(int fd) override;
  Status attach_kprobe(const std::string& kernel_function,
                       const std::string& function, bool at_return) override;
  Status attach_tracepoint(const std::string& tracepoint,
                           const std::string& function) override;
  void detach_all() override;
  Status open_cpu_buffer(const std::string& table_name, int cpu,
                         RecordCallback callback, void* cookie, int pages,
                         int& handle) override;
  Status open_ring_buffer(const std::string& table_name,
                          RecordCallback callback, void* cookie) override;
  void settle() override;
  bool read_apart(int handle, int cpu, ReaderCalls calls) override;
  void end_reading_apart() override {
    if (log_apart) log.push_back("end apart");
  }
  void wake_poll() override {
    if (log_apart) log.push_back("wake");
  }
  void drain_buffer(int handle) override;
  void drain_ring() override;
  void close_buffer(int handle) override;
  Status poll_buffers(int timeout_ms, int& ready) override;
  std::string online_cpus() override;
  long long monotonic_ms() override { return now_ms_; }

 private:
  struct Buffer {
    RecordCallback callback;
    void* cookie;
    bool on;
    std::vector<process_event> held;
  };
  void write(const Write& w);
  static void hand_over(Buffer& buffer);
  // The test process, alive while its lines are printed in a child.
  int pid_, ppid_;
  int next_fd_ = 10;
  std::map<int, int> table_;                  // CPU to handle
  std::map<int, Buffer> buffers_;             // by handle
  Buffer ring_{nullptr, nullptr, false, {}};  // on once open
  size_t polled_ = 0, cpus_read_ = 0;
  long long now_ms_ = 0;
};

// A run of `body` on `kernel` in a child (fixture::in_child), and the
// fake's log as it was when `body` returned.
struct KernelRun : fixture::Ran {
  std::string log;
};
KernelRun in_child(FakeKernel& kernel, const std::function<int()>& body,
                   fixture::Stdout to = fixture::Stdout::kFile,
                   std::chrono::milliseconds limit = std::chrono::seconds(5));
