// A thread that reads one CPU's buffer on that CPU: woken there by the
// buffer's own record, it runs before the process that wrote it returns
// to user space, which a reader on another CPU cannot count on. A child
// that exits at once is then still there for its /proc entries to be read.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

class CpuReader {
 public:
  // What the thread calls: `begin` once, as it starts; `read` each time
  // `fd` is readable, then `after_read`.
  struct Calls {
    std::function<void()> begin, read, after_read;
  };
  CpuReader() = default;
  ~CpuReader() { stop(); }
  CpuReader(const CpuReader&) = delete;
  CpuReader& operator=(const CpuReader&) = delete;

  // Starts the thread, pinned to `cpu` where the process may run there,
  // with every signal blocked: they are the main thread's to take. False,
  // with nothing started, where it cannot be.
  bool start(int fd, int cpu, Calls calls);
  // Returns once the thread has ended; a read in progress is finished
  // first. Nothing where none runs.
  void stop();
  bool running() const { return thread_.joinable(); }
  // Whether the thread ended on its own: its wait failed, and `fd` is
  // read no more.
  bool failed() const { return failed_; }

 private:
  void run(int cpu);
  int fd_ = -1;
  int wake_ = -1;  // an eventfd that stop() writes
  Calls calls_;
  std::atomic<bool> failed_{false};
  std::thread thread_;
};
