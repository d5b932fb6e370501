// The least a BCC tracer does: load a program, attach its two syscall
// tracepoints as procwatch does, open a perf buffer and poll until SIGINT. Its
// memory is procwatch's floor.
//   bcc_floor PROGRAM.c
#include <bcc/BPF.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {
std::atomic<bool> stop{false};
void on_signal(int) { stop = true; }
void ignore(void*, void*, int) {}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: bcc_floor PROGRAM.c" << std::endl;
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream program;
  program << in.rdbuf();
  ebpf::BPF bpf;
  ebpf::StatusTuple s = bpf.init(program.str());
  if (s.code() == 0) {
    s = bpf.attach_tracepoint("syscalls:sys_exit_execve",
                              "trace_process_start");
  }
  if (s.code() == 0) {
    s = bpf.attach_tracepoint("syscalls:sys_enter_exit_group",
                              "trace_process_exit");
  }
  std::signal(SIGINT, on_signal);
  if (s.code() == 0)
    s = bpf.open_perf_buffer("events", ignore, nullptr, nullptr, 256);
  if (s.code() != 0) {
    std::cerr << "bcc_floor: " << s.msg() << std::endl;
    return 1;
  }
  ebpf::BPFPerfBuffer* buffer = bpf.get_perf_buffer("events");
  while (!stop) buffer->poll(1000);
  return 0;
}
