// The perf buffers on the probe program's table, one per CPU, and the poll
// loop that reads them, from their opening to the end of the run.
#pragma once

#include <csignal>
#include <mutex>
#include <vector>

#include "procwatch/attach.h"
#include "procwatch/kernel.h"

class Tracing {
 public:
  Tracing(Kernel& kernel, CpuWatch cpus) : kernel_(kernel), cpu_watch_(cpus) {}
  // The CPUs' readers hand their records to this object: none may outlive
  // it, where a start that failed never reached poll_until.
  ~Tracing() { kernel_.end_reading_apart(); }
  Tracing(const Tracing&) = delete;
  Tracing& operator=(const Tracing&) = delete;
  // Opens a buffer for each online CPU, each read from then on by a thread
  // of its own on that CPU where the kernel side can, and the ring for what
  // they refuse. Not ok, with message D ("Error: open_perf_buffer: ..."), where
  // one cannot be opened.
  Status start();
  // Polls until `stop` is set, a write to stdout fails or a poll fails,
  // replacing the buffer of each CPU that came up or whose buffer refused a
  // record, and writing out each poll's lines before the next wait; then
  // ends the CPUs' readers. Not ok where a poll failed; a failed write is
  // the writer's to report.
  Status poll_until(const volatile std::sig_atomic_t& stop);

 private:
  static void on_record(void* cookie, void* data, int size);
  Status poll_loop(const volatile std::sig_atomic_t& stop);
  size_t noted_count();
  Status watch(int cpu);
  void retry_later(int cpu);
  Status catch_up();
  void note_online();
  Kernel& kernel_;
  CpuWatch cpu_watch_;
  std::vector<int> buffers_;  // each CPU's handle, -1 where it has none
  // CPUs brought up, to watch after this poll; each CPU's reader notes
  // them too.
  std::mutex came_up_lock_;
  std::vector<int> came_up_;
  struct Retry {
    int cpu, tries;
    long long due_ms;
  };
  std::vector<Retry> retries_;  // CPUs whose perf context was not up yet
  std::vector<int> online_;     // as last read
};
