#include "lifecycle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string_view>

#include "btf.h"
#include "platforms.h"
#include "report.h"

namespace {

const char EVENTS[] = "events";
const char REFUSED[] = "refused";
const char CPU_NUMBERS[] = "cpu_number";
const char START_FUNCTION[] = "trace_process_start";
const char EXIT_FUNCTION[] = "trace_process_exit";
const char CPU_UP_FUNCTION[] = "trace_cpu_up";
constexpr int PAGES_PER_CPU = 256;
constexpr int POLL_TIMEOUT_MS = 1000;
// A CPU whose perf context is not up yet is tried again this often, for at
// most 2 s; one still refused by then is going offline, and its next
// bring-up or refused record (or, without either, the next idle check)
// tries it anew.
constexpr int RETRY_MS = 50;
constexpr int RETRY_TRIES = 40;

// BCC (0.26, 0.31) has no case for 32-bit ARM and would parse the arch/arm
// headers as x86_64. What it lacks, for the ARMv7 kernels of Debian's
// armhf; core.ebpf.c's __arm__ blocks do the rest.
const char* const ARM32_CFLAGS[] = {
    // The headers' registers, asm constraints and 32-bit longs.
    "--target=armv7a-unknown-linux-gnueabihf",
    // What the kernel's own build passes for ARMv7; without it the headers
    // take an ARMv5 without SMP and stop.
    "-D__LINUX_ARM_ARCH__=7",
    // BCC's helpers declare __int128 functions, which clang gives only
    // 64-bit targets by default.
    "-fforce-enable-int128",
    // BCC's helpers stop at a machine they do not know ("bcc does not
    // support this platform yet"); their x86 register macros are never
    // used here.
    "-D__TARGET_ARCH_x86",
    // BCC 0.26's helpers shift an unsigned long by 32 (`v >> 32`), which
    // is 32 bits wide here: a warning at every start, in code this program
    // does not use.
    "-Wno-shift-count-overflow",
    // <asm/unified.h>, which BCC's helpers include before the program,
    // puts ".syntax unified" into it as top-level assembly, which the BPF
    // assembler rejects. Its guard is taken, with the six macros it defines
    // for a kernel in ARM mode, as Debian's armmp kernels are (core.ebpf.c
    // stops at any other).
    "-D__ASM_UNIFIED_H",
    "-DAR_CLASS(x...)=x",
    "-DM_CLASS(x...)=",
    "-DPSR_ISETSTATE=0",
    "-DARM(x...)=x",
    "-DTHUMB(x...)=",
    "-DWASM(instr)=#instr",
};

enum class SourceStatus { kRead, kRefused, kUnreadable };

// A 32-bit build's stat() fails with EOVERFLOW on a filesystem whose inode
// numbers pass 2^32 (XFS inode64, btrfs), and the probe file would be
// refused: CMakeLists.txt asks for 64-bit file offsets there.
static_assert(sizeof(ino_t) == 8 && sizeof(off_t) == 8,
              "build with -D_FILE_OFFSET_BITS=64");

// Root compiles the probe program into the kernel, so only a regular file
// that root or the effective user owns and that no group or other user may
// write is taken: anyone who could change it could run code in the kernel.
// Anything else is refused before it is opened, since opening a device or a
// FIFO already acts (a watchdog arms, a FIFO's writer is let go). The rules
// are checked again on the opened file, which must be the one examined, so
// that the name cannot be swapped in between; O_NONBLOCK keeps a FIFO
// swapped in from blocking the open.
SourceStatus read_source(const std::string& path, std::string& program) {
  struct stat named;
  if (stat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) {
    return SourceStatus::kRefused;
  }
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return SourceStatus::kRefused;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_dev != named.st_dev ||
      st.st_ino != named.st_ino || !S_ISREG(st.st_mode) ||
      (st.st_uid != 0 && st.st_uid != geteuid()) ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    close(fd);
    return SourceStatus::kRefused;
  }
  char chunk[65536];
  for (;;) {
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got > 0) {
      program.append(chunk, got);
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      close(fd);
      return SourceStatus::kUnreadable;
    }
  }
  close(fd);
  return SourceStatus::kRead;
}

// BCC names a trampoline program after its macro's prefix and the kernel
// function; 0.26 pastes them together, later releases put the module
// ("vmlinux__") between them. Only the name that the program has is found.
Status load_trampoline(Kernel& kernel, const std::string& prefix,
                       const std::string& function, std::string& name,
                       int& fd) {
  Status status;
  for (const std::string& candidate :
       {prefix + "vmlinux__" + function, prefix + function}) {
    name = candidate;
    status = kernel.load_tracing(name, fd);
    if (status.ok) break;
  }
  return status;
}

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  char chunk[65536];
  do {
    in.read(chunk, sizeof chunk);
    text.append(chunk, in.gcount());
  } while (in);
  return text;
}

}  // namespace

bool read_probe_source(const std::string& path, std::string& program) {
  switch (read_source(path, program)) {
    case SourceStatus::kRefused:
      std::cerr << "Failed to open " << path << std::endl;
      return false;
    case SourceStatus::kUnreadable:
      std::cerr << "Failed to read " << path << std::endl;
      return false;
    case SourceStatus::kRead:
      break;
  }
  return true;
}

std::string syscall_prefix(const std::string& btf,
                           const std::vector<std::string>& calls) {
  Btf types(btf);
  if (!types.ok()) return "";
  // Names are NUL-terminated and the section begins with an empty one, so
  // each whole name is found with a NUL on either side.
  std::string_view strings = types.strings();
  // Each platform's syscall wrappers; plain sys_ where there are none.
  for (const char* prefix : {PROCWATCH_SYSCALL_PREFIXES, "sys_"}) {
    bool all = !calls.empty();
    for (const std::string& call : calls) {
      all = all && strings.find(std::string(1, '\0') + prefix + call +
                                std::string(1, '\0')) != std::string::npos;
    }
    if (all) return prefix;
  }
  return "";
}

std::vector<std::string> layout_defines(const std::string& btf) {
  Btf types(btf);
  long real_parent = types.member_offset("task_struct", "real_parent");
  long tgid = types.member_offset("task_struct", "tgid");
  int64_t bringup = 0;
  // The program reads real_parent as a pointer of the BPF target, 8 bytes;
  // a kernel's pointers are as wide as its long, which GCC names "long
  // unsigned int" and clang "unsigned long".
  uint32_t long_size = types.int_size("long unsigned int");
  if (long_size == 0) long_size = types.int_size("unsigned long");
  if (real_parent < 0 || tgid < 0 || long_size != 8 ||
      !types.enumerator("cpuhp_state", "CPUHP_BRINGUP_CPU", bringup)) {
    return {};
  }
  return {"-DPROCWATCH_TASK_REAL_PARENT_OFFSET=" + std::to_string(real_parent),
          "-DPROCWATCH_TASK_TGID_OFFSET=" + std::to_string(tgid),
          "-DPROCWATCH_CPUHP_BRINGUP_CPU=" + std::to_string(bringup)};
}

// The kernel's BTF is readable without privilege.
std::string running_kernel_btf() {
  return read_file("/sys/kernel/btf/vmlinux");
}

void running_kernel_facts(std::string& prefix,
                          std::vector<std::string>& layout) {
  std::string btf = running_kernel_btf();
  prefix = syscall_prefix(btf, {"execve", "exit_group"});
  layout = layout_defines(btf);
}

// The trampolines' functions and the kernel's layout reach the program as
// defines on the compiler's command line rather than in its text, so that
// the file's bytes and the line numbers of BCC's messages stay as they are.
// Without the functions, only the tracepoints' are compiled; without the
// layout, the program takes it from the kernel's headers. The CPUs'
// numbers go into the program's table before any probe can run.
bool compile_probes(Kernel& kernel, const std::string& program,
                    const std::string& prefix,
                    const std::vector<std::string>& layout, Machine machine) {
  std::vector<std::string> cflags;
  if (!prefix.empty()) {
    cflags = {"-DPROCWATCH_EXECVE_FN=" + prefix + "execve",
              "-DPROCWATCH_EXIT_GROUP_FN=" + prefix + "exit_group"};
  }
  cflags.insert(cflags.end(), layout.begin(), layout.end());
  if (machine == Machine::kArm32) {
    cflags.insert(cflags.end(), std::begin(ARM32_CFLAGS),
                  std::end(ARM32_CFLAGS));
  }
  Status status = kernel.init(program, cflags);
  if (status.ok) status = kernel.number_cpus(CPU_NUMBERS);
  if (!status.ok) {
    std::cerr << "Failed to initialize BPF program: " << status.msg
              << std::endl;
    return false;
  }
  return true;
}

// The start record is written when execve returns, so that /proc already
// shows the new program. A return kprobe would miss execs beyond its fixed
// number of instances in flight; a trampoline (fexit) has no such limit.
// Trampolines come first: a syscall tracepoint sends every system call on
// the machine down the slow path. Where the kernel cannot attach them (no
// BTF, no JIT or no arch support), the syscall tracepoints, which every
// architecture names alike, take their place. Programs are loaded only
// when their way is tried, so one that this kernel rejects costs nothing.
bool attach_probes(Kernel& kernel, const std::string& prefix, CpuWatch& cpus) {
  Status start{false, ""}, exit{false, ""};
  if (!prefix.empty()) {
    std::string start_name, exit_name;
    int start_fd = -1, exit_fd = -1;
    start = load_trampoline(kernel, "kretfunc__", prefix + "execve", start_name,
                            start_fd);
    exit = load_trampoline(kernel, "kfunc__", prefix + "exit_group", exit_name,
                           exit_fd);
    if (start.ok && exit.ok) {
      start = kernel.attach_tracing(start_fd);
      exit = kernel.attach_tracing(exit_fd);
    }
    if (!start.ok || !exit.ok) {
      kernel.detach_tracing();
      if (start_fd >= 0) kernel.unload(start_name);
      if (exit_fd >= 0) kernel.unload(exit_name);
    }
  }
  if (!start.ok || !exit.ok) {
    start =
        kernel.attach_tracepoint("syscalls:sys_exit_execve", START_FUNCTION);
    exit = kernel.attach_tracepoint("syscalls:sys_enter_exit_group",
                                    EXIT_FUNCTION);
  }
  if (!start.ok || !exit.ok) {
    std::cerr << "Failed to attach kprobes: " << start.msg << " " << exit.msg
              << std::endl;
    return false;
  }
  // A kernel without this tracepoint (or without tracefs, which only the
  // trampolines do not need) still traces, with the idle check, which
  // misses a CPU that went off and on between two checks, a suspend's too.
  cpus = kernel.attach_tracepoint("cpuhp:cpuhp_exit", CPU_UP_FUNCTION).ok
             ? CpuWatch::kBringUpRecords
             : CpuWatch::kOnlineListWhenIdle;
  return true;
}

// SIGTERM too, so kill, timeout and service managers get buffered lines
// flushed and the probes released.
void handle_stop_signals(void (*handler)(int)) {
  std::signal(SIGINT, handler);
  std::signal(SIGTERM, handler);
}

std::vector<int> cpu_list(const std::string& text) {
  std::vector<int> cpus;
  const char* at = text.c_str();
  for (;;) {
    char* end;
    if (*at < '0' || *at > '9') return {};
    long first = std::strtol(at, &end, 10), last = first;
    if (*end == '-') {
      at = end + 1;
      if (*at < '0' || *at > '9') return {};
      last = std::strtol(at, &end, 10);
    }
    // Beyond any machine's count: not a list of CPUs.
    if (last < first || last >= 1 << 16) return {};
    for (long cpu = first; cpu <= last; ++cpu) cpus.push_back(cpu);
    at = end;
    if (*at != ',') break;
    ++at;
  }
  if (*at == '\n') ++at;
  if (*at != '\0') return {};
  return cpus;
}

// Every buffer hands its records here: a CPU's bring-up is noted, to be
// acted on once this poll's records are all read, and the rest printed.
// The ring's bring-up records name a CPU whose buffer refused a record.
void Tracing::on_record(void* cookie, void* data, int size) {
  auto* tracing = static_cast<Tracing*>(cookie);
  process_event event;
  if (size >= static_cast<int>(sizeof event)) {
    std::memcpy(&event, data, sizeof event);
    if (event.type == CPU_UP_RECORD) {
      if (event.pid >= 0) tracing->came_up_.push_back(event.pid);
      return;
    }
  }
  print_event(nullptr, data, size);
}

// The kernel turns off the event of a CPU that goes offline, so one that
// comes up needs a new buffer. The table is pointed at the new buffer
// before the old one is read out and closed: the records written until then
// are in the old one, or, since the CPU came up, in the ring, and the other
// CPUs' buffers are never interrupted. Once the probes have settled, what
// the ring holds was refused before the swap, so its notes of this CPU are
// stale. False, with message D, where the open fails other than for a CPU
// whose perf context is not up yet (ENODEV), which is tried again later.
bool Tracing::watch(int cpu) {
  int handle = -1;
  Status status = kernel_.open_cpu_buffer(EVENTS, cpu, on_record, this,
                                          PAGES_PER_CPU, handle);
  if (!status.ok && status.error == ENODEV) {
    retry_later(cpu);
    return true;
  }
  if (!status.ok) {
    std::fprintf(stderr, "Error: open_perf_buffer: %s\n", status.msg.c_str());
    return false;
  }
  retries_.erase(std::remove_if(retries_.begin(), retries_.end(),
                                [cpu](const Retry& r) { return r.cpu == cpu; }),
                 retries_.end());
  if (static_cast<size_t>(cpu) >= buffers_.size()) buffers_.resize(cpu + 1, -1);
  int old = buffers_[cpu];
  buffers_[cpu] = handle;
  if (old >= 0) {
    kernel_.settle();
    size_t noted = came_up_.size();
    kernel_.drain_buffer(old);
    kernel_.close_buffer(old);
    kernel_.drain_ring();
    came_up_.erase(std::remove(came_up_.begin() + noted, came_up_.end(), cpu),
                   came_up_.end());
  }
  return true;
}

void Tracing::retry_later(int cpu) {
  long long due = kernel_.monotonic_ms() + RETRY_MS;
  for (auto it = retries_.begin(); it != retries_.end(); ++it) {
    if (it->cpu != cpu) continue;
    if (++it->tries >= RETRY_TRIES) {
      retries_.erase(it);
    } else {
      it->due_ms = due;
    }
    return;
  }
  retries_.push_back({cpu, 1, due});
}

// Those whose retry is due, then the CPUs brought up or refusing during the
// last poll, one new buffer each however often it was noted.
bool Tracing::catch_up() {
  if (!retries_.empty()) {
    long long now = kernel_.monotonic_ms();
    std::vector<int> due;
    for (const Retry& retry : retries_) {
      if (retry.due_ms <= now) due.push_back(retry.cpu);
    }
    for (int cpu : due) {
      if (!watch(cpu)) return false;
    }
  }
  while (!came_up_.empty()) {
    int cpu = came_up_.back();
    came_up_.erase(std::remove(came_up_.begin(), came_up_.end(), cpu),
                   came_up_.end());
    // Reading out an old buffer may note more.
    if (!watch(cpu)) return false;
  }
  return true;
}

// Without the bring-up records: a CPU listed now and not at the last read
// came up in between.
void Tracing::note_online() {
  std::vector<int> now = cpu_list(kernel_.online_cpus());
  if (now.empty()) return;
  for (int cpu : now) {
    if (std::find(online_.begin(), online_.end(), cpu) == online_.end()) {
      came_up_.push_back(cpu);
    }
  }
  online_ = now;
}

// A CPU that comes up while the buffers open may write its record before
// the table names the buffer of the CPU that brought it up, so the list is
// read again once all are open. Tracing has begun then: a Type=notify
// service counts as started only now, so that what runs after `systemctl
// start` returns is seen. Outside systemd there is no socket to tell, and
// this does nothing.
bool Tracing::start() {
  online_ = cpu_list(kernel_.online_cpus());
  if (online_.empty()) {
    std::fprintf(stderr,
                 "Error: open_perf_buffer: the online CPUs cannot be read\n");
    return false;
  }
  for (int cpu : online_) {
    if (!watch(cpu)) return false;
  }
  Status ring = kernel_.open_ring_buffer(REFUSED, on_record, this);
  if (!ring.ok) {
    std::fprintf(stderr, "Error: open_perf_buffer: %s\n", ring.msg.c_str());
    return false;
  }
  note_online();
  if (!catch_up()) return false;
  int notified = sd_notify(0, "READY=1");
  if (notified < 0) {
    std::fprintf(stderr, "Failed to notify systemd: %s\n",
                 std::strerror(-notified));
  }
  return true;
}

int Tracing::poll_until(const volatile std::sig_atomic_t& stop) {
  // A failed write stops the run like a stop signal: lines would only be
  // lost.
  while (!stop && output_error() == 0) {
    int polled =
        kernel_.poll_buffers(retries_.empty() ? POLL_TIMEOUT_MS : RETRY_MS);
    // A stop signal interrupting the wait; the loop test handles it.
    if (polled == -EINTR) continue;
    // A lasting failure would otherwise turn the loop into a busy one.
    if (polled < 0) {
      std::fprintf(stderr, "Failed to poll the perf buffer: %s\n",
                   std::strerror(-polled));
      return finish(1);
    }
    if (polled == 0 && cpu_watch_ == CpuWatch::kOnlineListWhenIdle) {
      note_online();
    }
    if (!catch_up()) return finish(1);
    // What this poll and the swaps printed is written out before the next
    // wait: a quiet machine's lines would otherwise sit in stdio's buffer,
    // and the journal or a pipe gets one write per wakeup rather than one
    // per line. A failed write ends the loop through output_error().
    flush_output();
  }
  return finish(0);
}

// Lines already printed reach stdout whichever way the run ends.
int Tracing::finish(int status) {
  if (!flush_output()) {
    std::fprintf(stderr, "Failed to write standard output: %s\n",
                 std::strerror(output_error()));
    return 1;
  }
  return status;
}
