// procwatch: prints a line for every execve and exit_group on the machine.
#include <bcc/BPF.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "report.h"

const std::string EBPF_SOURCE_PATH = "core.ebpf.c";

std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free,
              "set from a signal handler");

void signal_handler(int) { interrupted = true; }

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

// One perf buffer per online CPU on the table events, 256 pages each.
ebpf::StatusTuple open_events(ebpf::BPF& bpf) {
  return bpf.open_perf_buffer("events", print_event, nullptr, nullptr, 256);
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

  ebpf::StatusTuple init_status = bpf.init(program, {}, {});
  if (init_status.code() != 0) {
    std::cerr << "Failed to initialize BPF program: " << init_status.msg()
              << std::endl;
    return 1;
  }

  // The start record is written when execve returns, so that /proc already
  // shows the new program. A return kprobe would miss execs beyond its fixed
  // number of instances in flight. The exit record comes from the syscall's
  // entry tracepoint, which every architecture has under one name; a kprobe
  // needs each architecture's own prefix for the function.
  ebpf::StatusTuple start_status =
      bpf.attach_tracepoint("syscalls:sys_exit_execve", "trace_process_start");
  ebpf::StatusTuple exit_status = bpf.attach_tracepoint(
      "syscalls:sys_enter_exit_group", "trace_process_exit");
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
  ebpf::StatusTuple buffer_status = open_events(bpf);
  if (buffer_status.code() != 0) {
    std::fprintf(stderr, "Error: open_perf_buffer: %s\n",
                 buffer_status.msg().c_str());
    return 1;
  }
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
    buffer_status = open_events(bpf);
    if (buffer_status.code() != 0) {
      std::fprintf(stderr, "Error: open_perf_buffer: %s\n",
                   buffer_status.msg().c_str());
      return 1;
    }
    buffer = bpf.get_perf_buffer("events");
  }
  if (!flush_output()) {
    std::fprintf(stderr, "Failed to write standard output: %s\n",
                 std::strerror(output_error()));
    return 1;
  }
  return 0;
}
