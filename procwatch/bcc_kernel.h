// The kernel side through BCC: what the tool runs on.
#pragma once

#include <bcc/BPF.h>
#include <bcc/table_storage.h>
#include <sys/epoll.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "procwatch/cpu_reader.h"
#include "procwatch/kernel.h"

struct perf_reader;
struct ring_buffer;

class BccKernel : public Kernel {
 public:
  BccKernel();
  ~BccKernel() override;
  BccKernel(const BccKernel&) = delete;
  BccKernel& operator=(const BccKernel&) = delete;

  Status init(const std::string& program,
              const std::vector<std::string>& cflags) override;
  Status load_tracing(const std::string& function, int& fd) override;
  void unload(const std::string& function) override;
  Status attach_tracing(int fd) override;
  Status attach_kprobe(const std::string& kernel_function,
                       const std::string& function, bool at_return) override;
  Status attach_tracepoint(const std::string& tracepoint,
                           const std::string& function) override;
  void detach_all() override;
  Status open_cpu_buffer(const std::string& table, int cpu,
                         RecordCallback callback, void* cookie, int pages,
                         int& handle) override;
  Status number_cpus(const std::string& table) override;
  Status open_ring_buffer(const std::string& table, RecordCallback callback,
                          void* cookie) override;
  void settle() override;
  bool read_apart(int handle, int cpu, ReaderCalls calls) override;
  void end_reading_apart() override;
  void wake_poll() override;
  void drain_buffer(int handle) override;
  void drain_ring() override;
  void close_buffer(int handle) override;
  Status poll_buffers(int timeout_ms, int& ready) override;
  std::string online_cpus() override;
  long long monotonic_ms() override;

 private:
  int table_fd(const std::string& table);
  bool add_to_epoll(int fd, void* ptr);
  // Ends the thread that reads `handle`, if any, and puts the buffer back
  // in the epoll set.
  void take_back(int handle);
  // The program's tables, which BCC keeps private otherwise; it outlives
  // the program, whose end removes them from it.
  std::unique_ptr<ebpf::TableStorage> tables_;
  // Detaches and unloads whatever was attached, on every way out.
  std::unique_ptr<ebpf::BPF> bpf_;
  bool init_failed_ = false;
  // Attached trampolines: each stays attached while its descriptor is
  // open, and the kernel closes them at any exit, SIGKILL included.
  std::vector<int> links_;
  // What detach_all() detaches; BCC's end detaches them too.
  std::vector<std::pair<std::string, bpf_probe_attach_type>> kprobes_;
  std::vector<std::string> tracepoints_;
  int epoll_;
  std::map<int, perf_reader*> readers_;  // by their descriptors, the handles
  // The buffers that a thread of their own reads, out of the epoll set.
  std::map<int, std::unique_ptr<CpuReader>> apart_;
  // An eventfd in the epoll set that wake_poll() writes, opened with the
  // first of them; -1 before.
  int wake_ = -1;
  ring_buffer* ring_ = nullptr;  // in the epoll set as nullptr
  RecordCallback ring_callback_ = nullptr;
  void* ring_cookie_ = nullptr;
  std::vector<epoll_event> ready_;  // room for all of them
};
