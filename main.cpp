// procwatch: prints a line for every execve and exit_group on the machine.
#include <bcc/BPF.h>
#include <linux/bpf.h>
#include <sys/syscall.h>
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

}  // namespace

int main() {
  ebpf::BPF bpf;

  std::ifstream source(EBPF_SOURCE_PATH, std::ios::binary);
  if (!source) {
    std::cerr << "Failed to open " << EBPF_SOURCE_PATH << std::endl;
    return 1;
  }
  std::string program;
  char chunk[65536];
  do {
    source.read(chunk, sizeof chunk);
    program.append(chunk, source.gcount());
  } while (source);
  // eof ends the loop normally; bad means the read itself failed (such as
  // the name being a directory).
  if (source.bad()) {
    std::cerr << "Failed to read " << EBPF_SOURCE_PATH << std::endl;
    return 1;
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

  ebpf::StatusTuple buffer_status =
      bpf.open_perf_buffer("events", print_event, nullptr, nullptr, 256);
  if (buffer_status.code() != 0) {
    std::fprintf(stderr, "Error: open_perf_buffer: %s\n",
                 buffer_status.msg().c_str());
    return 1;
  }
  ebpf::BPFPerfBuffer* buffer = bpf.get_perf_buffer("events");

  // A failed write stops the run like SIGINT: lines would only be lost.
  while (!interrupted && output_error() == 0) {
    // -1 is the stop signal interrupting the wait; the loop test handles it.
    buffer->poll(1000);
  }
  if (!flush_output()) {
    std::fprintf(stderr, "Failed to write standard output: %s\n",
                 std::strerror(output_error()));
    return 1;
  }
  return 0;
}
