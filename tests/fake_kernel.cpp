#include "fake_kernel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

FakeKernel::FakeKernel() : pid_(getpid()), ppid_(getppid()) {}

std::string FakeKernel::logged() const {
  std::string text;
  for (const std::string& line : log) text += line + "\n";
  return text;
}

Status FakeKernel::init(const std::string& program,
                        const std::vector<std::string>& cflags) {
  std::string line = "init " + program;
  for (const std::string& flag : cflags) line += " " + flag;
  log.push_back(line);
  return compiled;
}

Status FakeKernel::number_cpus(const std::string& table_name) {
  log.push_back("number " + table_name);
  return numbered;
}

Status FakeKernel::load_tracing(const std::string& function, int& fd) {
  log.push_back("load " + function);
  if (!loadable.count(function)) return failure("no " + function);
  fd = next_fd_++;
  return {};
}

void FakeKernel::unload(const std::string& function) {
  log.push_back("unload " + function);
}

Status FakeKernel::attach_tracing(int fd) {
  log.push_back("attach " + std::to_string(fd));
  if (!trampolines_attach) return failure("attaching a trampoline: refused");
  return {};
}

Status FakeKernel::attach_kprobe(const std::string& kernel_function,
                                 const std::string& function, bool at_return) {
  log.push_back((at_return ? "kretprobe " : "kprobe ") + kernel_function + " " +
                function);
  auto error = kprobe_errors.find(kernel_function);
  if (error != kprobe_errors.end()) return failure(error->second);
  return {};
}

void FakeKernel::detach_all() { log.push_back("detach"); }

Status FakeKernel::attach_tracepoint(const std::string& tracepoint,
                                     const std::string& function) {
  log.push_back("tracepoint " + tracepoint + " " + function);
  auto error = tracepoint_errors.find(tracepoint);
  if (error != tracepoint_errors.end()) return failure(error->second);
  return {};
}

Status FakeKernel::open_cpu_buffer(const std::string& table_name, int cpu,
                                   RecordCallback callback, void* cookie,
                                   int buffer_pages, int& handle) {
  log.push_back("open " + table_name + " " + std::to_string(cpu));
  pages.push_back(buffer_pages);
  if (!table.ok) return table;
  std::vector<int>& errors = open_errors[cpu];
  if (!errors.empty()) {
    int error = errors.front();
    errors.erase(errors.begin());
    if (error != 0) {
      return failure("CPU " + std::to_string(cpu) + ": " + std::strerror(error),
                     error);
    }
  }
  for (int i = 0; i < in_flight[cpu]; ++i) write(exit_on(cpu));
  handle = next_fd_++;
  buffers_[handle] = Buffer{callback, cookie, true, {}};
  table_[cpu] = handle;
  return {};
}

Status FakeKernel::open_ring_buffer(const std::string& table_name,
                                    RecordCallback callback, void* cookie) {
  log.push_back("ring " + table_name);
  if (!ring.ok) return ring;
  ring_ = Buffer{callback, cookie, true, {}};
  return {};
}

void FakeKernel::settle() { log.push_back("settle"); }

bool FakeKernel::read_apart(int handle, int cpu, ReaderCalls) {
  if (log_apart) {
    log.push_back("apart " + std::to_string(handle) + " " +
                  std::to_string(cpu));
  }
  return false;
}

void FakeKernel::drain_buffer(int handle) {
  log.push_back("drain " + std::to_string(handle));
  hand_over(buffers_.at(handle));
}

void FakeKernel::drain_ring() {
  log.push_back("drain ring");
  hand_over(ring_);
}

void FakeKernel::close_buffer(int handle) {
  log.push_back("close " + std::to_string(handle));
  buffers_.erase(handle);
}

Status FakeKernel::poll_buffers(int timeout_ms, int& ready) {
  log.push_back(log_timeouts ? "poll " + std::to_string(timeout_ms) : "poll");
  ready = 0;
  struct stat out;
  if (log_written && fstat(STDOUT_FILENO, &out) == 0) {
    log.push_back("written " + std::to_string(out.st_size));
  }
  if (polled_ == polls.size() && stop != nullptr) {
    *stop = 1;
    return {};
  }
  const Poll& poll = polls[std::min(polled_, polls.size() - 1)];
  polled_ += polled_ < polls.size();
  if (poll.error != 0) return failure(std::strerror(poll.error), poll.error);
  for (int cpu : poll.down) {
    if (table_.count(cpu)) buffers_.at(table_[cpu]).on = false;
  }
  for (const Write& w : poll.writes) write(w);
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
  return {};
}

std::string FakeKernel::online_cpus() {
  log.push_back("online");
  return cpus[std::min(cpus_read_++, cpus.size() - 1)];
}

void FakeKernel::write(const Write& w) {
  process_event record = w.up >= 0
                             ? process_event{probe::CPU_UP_RECORD, w.up, 0}
                             : process_event{probe::EXIT_RECORD, pid_, ppid_};
  auto handle = table_.find(w.cpu);
  if (handle != table_.end() && buffers_.at(handle->second).on) {
    buffers_.at(handle->second).held.push_back(record);
  } else if (ring_.on) {
    ring_.held.push_back({probe::CPU_UP_RECORD, w.cpu, 0});
    ring_.held.push_back(record);
  }
}

void FakeKernel::hand_over(Buffer& buffer) {
  std::vector<process_event> held;
  held.swap(buffer.held);
  for (process_event& event : held) {
    buffer.callback(buffer.cookie, &event, sizeof event);
  }
}

KernelRun in_child(FakeKernel& kernel, const std::function<int()>& body,
                   fixture::Stdout to, std::chrono::milliseconds limit) {
  fixture::TempDir dir;
  const std::filesystem::path log = dir.path() / "log";
  KernelRun run;
  static_cast<fixture::Ran&>(run) = fixture::in_child(
      [&] {
        int status = body();
        std::ofstream(log) << kernel.logged();
        return status;
      },
      to, limit);
  run.log = fixture::read_file(log);
  return run;
}
