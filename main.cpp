// procwatch: prints a line for every execve and exit_group on the machine.
#include <bcc/BPF.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "report.h"

const std::string EBPF_SOURCE_PATH = "core.ebpf.c";

std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free,
              "set from a signal handler");

void signal_handler(int) { interrupted = true; }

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
