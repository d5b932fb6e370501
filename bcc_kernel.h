// The kernel side through BCC: what the tool runs on.
#pragma once

#include <bcc/BPF.h>

#include <string>
#include <vector>

#include "lifecycle.h"

class BccKernel : public Kernel {
 public:
  explicit BccKernel(ebpf::BPF& bpf) : bpf_(bpf) {}
  ~BccKernel() override { detach_tracing(); }
  BccKernel(const BccKernel&) = delete;
  BccKernel& operator=(const BccKernel&) = delete;

  Status init(const std::string& program,
              const std::vector<std::string>& cflags) override;
  Status load_tracing(const std::string& function, int& fd) override;
  void unload(const std::string& function) override;
  Status attach_tracing(int fd) override;
  void detach_tracing() override;
  Status attach_tracepoint(const std::string& tracepoint,
                           const std::string& function) override;
  Status open_perf_buffer(const std::string& table,
                          void (*callback)(void*, void*, int),
                          int pages) override;
  Status close_perf_buffer(const std::string& table) override;
  int poll_perf_buffer(const std::string& table, int timeout_ms) override;
  std::string online_cpus() override;

 private:
  ebpf::BPF& bpf_;
  // Attached trampolines: each stays attached while its descriptor is
  // open, and the kernel closes them at any exit, SIGKILL included.
  std::vector<int> links_;
};
