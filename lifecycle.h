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
};

// The kernel side as the run uses it: BCC in the tool, a fake in tests.
class Kernel {
 public:
  virtual ~Kernel() = default;
  // Compiles the probe program and loads its tables.
  virtual Status init(const std::string& program,
                      const std::vector<std::string>& cflags) = 0;
  // Loads the compiled function `function` as a BPF trampoline program.
  virtual Status load_tracing(const std::string& function, int& fd) = 0;
  virtual void unload(const std::string& function) = 0;
  // Attaches a loaded trampoline program; it stays attached until
  // detach_tracing() or the end of the run.
  virtual Status attach_tracing(int fd) = 0;
  virtual void detach_tracing() = 0;
  virtual Status attach_tracepoint(const std::string& tracepoint,
                                   const std::string& function) = 0;
  // One buffer per online CPU on `table`, each record to `callback`.
  virtual Status open_perf_buffer(const std::string& table,
                                  void (*callback)(void*, void*, int),
                                  int pages) = 0;
  virtual Status close_perf_buffer(const std::string& table) = 0;
  // Waits at most `timeout_ms` and hands every record found to the
  // callback: their number, or -errno where the wait failed.
  virtual int poll_perf_buffer(const std::string& table, int timeout_ms) = 0;
  // The online CPUs as the kernel lists them ("0-3", "0,2-3"), or "" where
  // that cannot be read.
  virtual std::string online_cpus() = 0;
};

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
// message C, where neither way attaches both.
bool attach_probes(Kernel& kernel, const std::string& prefix);

// Makes SIGINT and SIGTERM call `handler`.
void handle_stop_signals(void (*handler)(int));

// The perf buffers on the probe program's table, from their opening to the
// end of the run.
class Tracing {
 public:
  explicit Tracing(Kernel& kernel) : kernel_(kernel) {}
  // Opens the buffers, then tells systemd that tracing has begun. False,
  // with message D, where they cannot be opened.
  bool start();
  // Polls until `stop` is set, a write to stdout fails or a poll fails,
  // writing out each poll's lines before the next wait and reopening the
  // buffers when the online CPUs change; then flushes stdout. The exit
  // status: 0 after a stop, else 1 with its message.
  int poll_until(const volatile std::sig_atomic_t& stop);

 private:
  bool open();
  int finish(int status);
  Kernel& kernel_;
  std::string cpus_;  // those the buffers were opened for
};
