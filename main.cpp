// procwatch: prints a line for every execve and exit_group on the machine.
#include <bcc/BPF.h>
#include <fcntl.h>
#include <linux/bpf.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "report.h"

const std::string EBPF_SOURCE_PATH = "core.ebpf.c";

std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free,
              "set from a signal handler");

void signal_handler(int) { interrupted = true; }

namespace {

// An attached trampoline: it stays attached while this descriptor is open,
// and the kernel closes it at any exit, SIGKILL included.
struct Link {
  int fd = -1;
  Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link() { release(); }
  void release() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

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

// BCC names a trampoline program after its macro's prefix and the kernel
// function; 0.26 pastes them together, later releases put the module
// ("vmlinux__") between them. Only the name that the program has is found.
ebpf::StatusTuple load_trampoline(ebpf::BPF& bpf, const std::string& prefix,
                                  const std::string& function,
                                  std::string& name, int& fd) {
  ebpf::StatusTuple status(0);
  for (const std::string& candidate :
       {prefix + "vmlinux__" + function, prefix + function}) {
    name = candidate;
    status = bpf.load_func(name, BPF_PROG_TYPE_TRACING, fd);
    if (status.code() == 0) break;
  }
  return status;
}

// What bpf_attach_kfunc does, without the line that it writes to stderr
// when the kernel refuses: a refusal here only means the fallback.
ebpf::StatusTuple attach_trampoline(int prog_fd, Link& link) {
  union bpf_attr attr;
  std::memset(&attr, 0, sizeof attr);
  attr.raw_tracepoint.prog_fd = prog_fd;
  link.fd = static_cast<int>(
      syscall(__NR_bpf, BPF_RAW_TRACEPOINT_OPEN, &attr, sizeof attr));
  if (link.fd >= 0) return ebpf::StatusTuple(0);
  return ebpf::StatusTuple(-1, "attaching a trampoline: %s",
                           std::strerror(errno));
}

// The online CPUs as the kernel lists them ("0-3", "0,2-3"), or an empty
// text where that cannot be read. A read costs microseconds.
std::string online_cpus() {
  int fd = open("/sys/devices/system/cpu/online", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char text[4096];
  ssize_t got = read(fd, text, sizeof text);
  close(fd);
  return got > 0 ? std::string(text, got) : "";
}

// One perf buffer per online CPU on the table events, 256 pages each; at
// start and after a change of the online CPUs. False, with message D
// written, where it cannot be opened.
bool open_events(ebpf::BPF& bpf) {
  ebpf::StatusTuple status =
      bpf.open_perf_buffer("events", print_event, nullptr, nullptr, 256);
  if (status.code() != 0) {
    std::fprintf(stderr, "Error: open_perf_buffer: %s\n", status.msg().c_str());
    return false;
  }
  return true;
}

enum class SourceStatus { kRead, kRefused, kUnreadable };

// Reads the probe program into `program`. Root compiles it into the kernel,
// so only a regular file that root or the effective user owns and that no
// group or other user may write is taken: anyone who could change it could
// run code in the kernel. The checks are made on the opened file, so the
// name cannot be swapped between check and read; O_NONBLOCK keeps a FIFO
// from blocking the open. A directory is refused like any non-regular file.
SourceStatus read_probe_source(const std::string& path, std::string& program) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return SourceStatus::kRefused;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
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

}  // namespace

int main() {
  ebpf::BPF bpf;

  std::string program;
  switch (read_probe_source(EBPF_SOURCE_PATH, program)) {
    case SourceStatus::kRefused:
      std::cerr << "Failed to open " << EBPF_SOURCE_PATH << std::endl;
      return 1;
    case SourceStatus::kUnreadable:
      std::cerr << "Failed to read " << EBPF_SOURCE_PATH << std::endl;
      return 1;
    case SourceStatus::kRead:
      break;
  }

  // Trampolines are patched into the kernel's own functions, whose names
  // the kernel's BTF gives (readable without privilege). They reach the
  // program as defines on the compiler's command line rather than in its
  // text, so that the file's bytes and the line numbers of BCC's messages
  // stay as they are. Without BTF, only the tracepoints are compiled.
  std::string prefix = syscall_prefix(read_file("/sys/kernel/btf/vmlinux"),
                                      {"execve", "exit_group"});
  std::vector<std::string> cflags;
  if (!prefix.empty()) {
    cflags = {"-DPROCWATCH_EXECVE_FN=" + prefix + "execve",
              "-DPROCWATCH_EXIT_GROUP_FN=" + prefix + "exit_group"};
  }
  ebpf::StatusTuple init_status = bpf.init(program, cflags, {});
  if (init_status.code() != 0) {
    std::cerr << "Failed to initialize BPF program: " << init_status.msg()
              << std::endl;
    return 1;
  }

  // The start record is written when execve returns, so that /proc already
  // shows the new program. A return kprobe would miss execs beyond its fixed
  // number of instances in flight; a trampoline (fexit) has no such limit.
  // Trampolines come first: a syscall tracepoint sends every system call on
  // the machine down the slow path. Where the kernel cannot attach them (no
  // BTF, no JIT or no arch support), the syscall tracepoints, which every
  // architecture names alike, take their place. Programs are loaded only
  // when their way is tried, so one that this kernel rejects costs nothing.
  Link start_link, exit_link;
  ebpf::StatusTuple start_status(-1), exit_status(-1);
  if (!prefix.empty()) {
    std::string start_name, exit_name;
    int start_fd = -1, exit_fd = -1;
    start_status = load_trampoline(bpf, "kretfunc__", prefix + "execve",
                                   start_name, start_fd);
    exit_status = load_trampoline(bpf, "kfunc__", prefix + "exit_group",
                                  exit_name, exit_fd);
    if (start_status.code() == 0 && exit_status.code() == 0) {
      start_status = attach_trampoline(start_fd, start_link);
      exit_status = attach_trampoline(exit_fd, exit_link);
    }
    if (start_status.code() != 0 || exit_status.code() != 0) {
      start_link.release();
      exit_link.release();
      if (start_fd >= 0) bpf.unload_func(start_name);
      if (exit_fd >= 0) bpf.unload_func(exit_name);
    }
  }
  if (start_status.code() != 0 || exit_status.code() != 0) {
    start_status = bpf.attach_tracepoint("syscalls:sys_exit_execve",
                                         "trace_process_start");
    exit_status = bpf.attach_tracepoint("syscalls:sys_enter_exit_group",
                                        "trace_process_exit");
  }
  if (start_status.code() != 0 || exit_status.code() != 0) {
    std::cerr << "Failed to attach kprobes: " << start_status.msg() << " "
              << exit_status.msg() << std::endl;
    return 1;
  }

  // SIGTERM too, so kill, timeout and service managers get buffered lines
  // flushed and the probes released.
  std::signal(SIGINT, signal_handler);
  std::signal(SIGTERM, signal_handler);

  std::string cpus = online_cpus();
  if (!open_events(bpf)) return 1;
  ebpf::BPFPerfBuffer* buffer = bpf.get_perf_buffer("events");
  // Tracing has begun: a Type=notify service counts as started only now, so
  // that what runs after `systemctl start` returns is seen. Outside systemd
  // there is no socket to tell, and this does nothing.
  int notified = sd_notify(0, "READY=1");
  if (notified < 0) {
    std::fprintf(stderr, "Failed to notify systemd: %s\n",
                 std::strerror(-notified));
  }

  // A failed write stops the run like SIGINT: lines would only be lost.
  while (!interrupted && output_error() == 0) {
    // -1 is the stop signal interrupting the wait; the loop test handles it.
    buffer->poll(1000);
    std::string now = online_cpus();
    if (now.empty() || now == cpus) continue;
    // BCC opens one buffer per CPU online at the time, and the kernel turns
    // off the event of a CPU that goes offline: a CPU that comes online
    // would stay unwatched. What the old buffers hold is handed over first.
    cpus = now;
    buffer->poll(0);
    ebpf::StatusTuple closed = bpf.close_perf_buffer("events");
    if (closed.code() != 0) {
      std::fprintf(stderr, "Error: close_perf_buffer: %s\n",
                   closed.msg().c_str());
      return 1;
    }
    if (!open_events(bpf)) return 1;
    buffer = bpf.get_perf_buffer("events");
  }
  if (!flush_output()) {
    std::fprintf(stderr, "Failed to write standard output: %s\n",
                 std::strerror(output_error()));
    return 1;
  }
  return 0;
}
