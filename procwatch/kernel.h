// The port to the kernel side as the run uses it: BCC's in the tool
// (bcc_kernel.h), one fake in the tests.
#pragma once

#include <string>
#include <vector>

#include "procwatch/status.h"

// Where a buffer hands each record: (cookie, record, its size).
using RecordCallback = void (*)(void*, void*, int);

// What a buffer read on a thread of its own (read_apart) calls on that
// thread: `begin` as it starts, `after_read` after each read.
struct ReaderCalls {
  void (*begin)();
  void (*after_read)();
};

class Kernel {
 public:
  virtual ~Kernel() = default;
  // Compiles the probe program and loads its tables.
  virtual Status init(const std::string& program,
                      const std::vector<std::string>& cflags) = 0;
  // Writes each possible CPU's own number into its slot of the per-CPU
  // array `table`'s first entry, where the program has that table.
  virtual Status number_cpus(const std::string& table) = 0;
  // Loads the compiled function `function` as a BPF trampoline program.
  virtual Status load_tracing(const std::string& function, int& fd) = 0;
  virtual void unload(const std::string& function) = 0;
  // Attaches a loaded trampoline program.
  virtual Status attach_tracing(int fd) = 0;
  // Attaches the compiled function `function` as a kprobe at the entry of
  // the kernel function `kernel_function`, or where `at_return` as a return
  // kprobe, with the kernel's own number of instances in flight.
  virtual Status attach_kprobe(const std::string& kernel_function,
                               const std::string& function, bool at_return) = 0;
  virtual Status attach_tracepoint(const std::string& tracepoint,
                                   const std::string& function) = 0;
  // Detaches every probe attached so far. Each stays attached until then
  // or the end of the run.
  virtual void detach_all() = 0;
  // Opens a perf buffer on CPU `cpu`, whose records go to `callback` with
  // `cookie`, and makes it the one that the probes' writes to `table` reach
  // on that CPU; `handle` names it below. A buffer that it replaces keeps
  // what was written to it before.
  virtual Status open_cpu_buffer(const std::string& table, int cpu,
                                 RecordCallback callback, void* cookie,
                                 int pages, int& handle) = 0;
  // Opens the ring buffer `table`, one for all CPUs, whose records go to
  // `callback` with `cookie`; poll_buffers reads it with the perf buffers.
  virtual Status open_ring_buffer(const std::string& table,
                                  RecordCallback callback, void* cookie) = 0;
  // Returns once no probe can still be writing to a buffer that its table
  // no longer names.
  virtual void settle() = 0;
  // From now on, reads the buffer of CPU `cpu` on a thread of its own,
  // pinned to that CPU, where the buffer's callback then runs; poll_buffers
  // reads it no more, and drain_buffer and close_buffer end that thread
  // first. False where it cannot, and poll_buffers still reads it.
  virtual bool read_apart(int handle, int cpu, ReaderCalls calls) = 0;
  // Ends every thread that read_apart started, each once its read in
  // progress is done; what their buffers still hold stays there.
  virtual void end_reading_apart() = 0;
  // Has the poll_buffers that waits, or else the next one, return at once:
  // for a reader thread whose record asks the poll loop to act.
  virtual void wake_poll() = 0;
  // Hands every record in the buffer to its callback.
  virtual void drain_buffer(int handle) = 0;
  // The same for the ring buffer.
  virtual void drain_ring() = 0;
  virtual void close_buffer(int handle) = 0;
  // Waits at most `timeout_ms` for records in the open buffers and hands
  // every one found to its callback; `ready` is the number of buffers read.
  // Not ok, with its errno, where the wait failed.
  virtual Status poll_buffers(int timeout_ms, int& ready) = 0;
  // The text of /sys/devices/system/cpu/online; "" where it cannot be read.
  virtual std::string online_cpus() = 0;
  // A monotonic clock, in milliseconds.
  virtual long long monotonic_ms() = 0;
};
