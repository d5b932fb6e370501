// The run's decisions, from the probe file to the exit status, on an
// interface to the kernel side that the tool gives BCC's and tests fake.
#pragma once

#include <csignal>
#include <string>
#include <vector>

// What a library call gives back: ok, or not with the library's message.
struct Status {
  bool ok = true;
  std::string msg;
  int error = 0;  // errno, where the failure has one
};

// Where a perf buffer hands each record: (cookie, record, its size).
using RecordCallback = void (*)(void*, void*, int);

// The kernel side as the run uses it: BCC in the tool, a fake in tests.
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
  // Attaches a loaded trampoline program; it stays attached until
  // detach_tracing() or the end of the run.
  virtual Status attach_tracing(int fd) = 0;
  virtual void detach_tracing() = 0;
  virtual Status attach_tracepoint(const std::string& tracepoint,
                                   const std::string& function) = 0;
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
  // Hands every record in the buffer to its callback.
  virtual void drain_buffer(int handle) = 0;
  // The same for the ring buffer.
  virtual void drain_ring() = 0;
  virtual void close_buffer(int handle) = 0;
  // Waits at most `timeout_ms` for records in the open buffers and hands
  // every one found to its callback: the number of buffers read, or -errno
  // where the wait failed.
  virtual int poll_buffers(int timeout_ms) = 0;
  virtual std::string online_cpus() = 0;
  // A monotonic clock, in milliseconds.
  virtual long long monotonic_ms() = 0;
};

// How the run learns that a CPU came online: from the probes' record of
// each bring-up, or, where that probe would not attach, from the list of
// online CPUs, read when a poll found nothing.
enum class CpuWatch { kBringUpRecords, kOnlineListWhenIdle };

// The CPUs of a list as the kernel writes it ("0-3,5\n"), in order; none
// where the text is no such list.
std::vector<int> cpu_list(const std::string& text);

// Reads the probe program from `path` into `program`. False, with its
// message on stderr, where the file is refused or cannot be read.
bool read_probe_source(const std::string& path, std::string& program);

// The prefix under which the kernel whose BTF is `btf` (the bytes of
// /sys/kernel/btf/vmlinux) names the functions of system calls, as in
// <prefix>execve: the first of the platforms' prefixes (platforms.txt), then
// plain "sys_", that names a function for each of `calls`. "" where none
// does, or `btf` is not BTF.
std::string syscall_prefix(const std::string& btf,
                           const std::vector<std::string>& calls);
// The defines that give the probe program, from the kernel's BTF `btf`,
// what it would otherwise take from the kernel's headers: the offsets of
// real_parent and tgid in task_struct, and the value of CPUHP_BRINGUP_CPU.
// All of them, or none where `btf` lacks one of them or the kernel's
// pointers are not 8 bytes wide, as the BPF target's are.
std::vector<std::string> layout_defines(const std::string& btf);
// The running kernel's BTF; "" where it has none.
std::string running_kernel_btf();
// The syscall prefix for execve and exit_group and the layout defines of
// the running kernel, from one read of its BTF, which is megabytes and is
// given back before this returns (so before the compile).
void running_kernel_facts(std::string& prefix,
                          std::vector<std::string>& layout);

// The machines whose kernel headers BCC cannot parse without being told
// more, and the one this build runs on.
enum class Machine { kOther, kArm32 };
#ifdef __arm__
constexpr Machine kThisMachine = Machine::kArm32;
#else
constexpr Machine kThisMachine = Machine::kOther;
#endif

// Compiles `program` for `machine`, with the trampolines' functions named
// where `prefix` is known and the `layout` defines. False, with message B,
// where BCC cannot.
bool compile_probes(Kernel& kernel, const std::string& program,
                    const std::string& prefix,
                    const std::vector<std::string>& layout,
                    Machine machine = kThisMachine);
// Attaches the start and exit probes: trampolines where `prefix` is known
// and the kernel takes them, else the syscall tracepoints. False, with
// message C, where neither way attaches both. Then the probe of CPU
// bring-ups, whose attach decides `cpus`.
bool attach_probes(Kernel& kernel, const std::string& prefix, CpuWatch& cpus);

// Makes SIGINT and SIGTERM call `handler`.
void handle_stop_signals(void (*handler)(int));

// The perf buffers on the probe program's table, one per CPU, from their
// opening to the end of the run.
class Tracing {
 public:
  Tracing(Kernel& kernel, CpuWatch cpus) : kernel_(kernel), cpu_watch_(cpus) {}
  // Opens a buffer for each online CPU and the ring for what they refuse,
  // then tells systemd that tracing has begun. False, with message D, where
  // one cannot be opened.
  bool start();
  // Polls until `stop` is set, a write to stdout fails or a poll fails,
  // replacing the buffer of each CPU that came up or whose buffer refused a
  // record, and writing out each poll's lines before the next wait; then
  // flushes stdout. The exit status: 0 after a stop, else 1 with its
  // message.
  int poll_until(const volatile std::sig_atomic_t& stop);

 private:
  static void on_record(void* cookie, void* data, int size);
  bool watch(int cpu);
  void retry_later(int cpu);
  bool catch_up();
  void note_online();
  int finish(int status);
  Kernel& kernel_;
  CpuWatch cpu_watch_;
  std::vector<int> buffers_;  // each CPU's handle, -1 where it has none
  std::vector<int> came_up_;  // CPUs brought up, to watch after this poll
  struct Retry {
    int cpu, tries;
    long long due_ms;
  };
  std::vector<Retry> retries_;  // CPUs whose perf context was not up yet
  std::vector<int> online_;     // as last read
};
