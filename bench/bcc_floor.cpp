// The least a BCC tracer does, procwatch's floors. It compiles and attaches
// a program as procwatch does (trampolines where the kernel takes them,
// else the syscall tracepoints), opens the same perf buffer and polls
// until SIGINT.
//   bcc_floor PROGRAM.c          reads and ignores every record: the
//                                memory floor, and on procwatch's program
//                                the cost of a record and its wakeup
//   bcc_floor --lines PROGRAM.c  per record, a readlink of exe, a read of
//                                comm and of cmdline into stack buffers and
//                                one write of the line: the cost floor of a
//                                line
#include <bcc/BPF.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "procwatch/attach.h"
#include "procwatch/bcc_kernel.h"
#include "procwatch/compile.h"
#include "procwatch/cpu_list.h"
#include "procwatch/kernel_facts.h"
#include "procwatch/output.h"
#include "procwatch/probe_contract.h"

namespace {

std::atomic<bool> stop{false};
void on_signal(int) { stop = true; }
void ignore(void*, void*, int) {}

// Reads at most size - 1 bytes of `path`; -1 where it cannot be opened.
ssize_t read_into(const char* path, char* buffer, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t got = read(fd, buffer, size - 1);
  close(fd);
  return got;
}

// Appends `text` to the line at `end`, within `limit`.
char* append(char* end, const char* limit, const char* text, size_t length) {
  size_t room = static_cast<size_t>(limit - end);
  if (length > room) length = room;
  std::memcpy(end, text, length);
  return end + length;
}
char* append(char* end, const char* limit, const char* text) {
  return append(end, limit, text, std::strlen(text));
}

void line(void*, void* data, int) {
  process_event event;
  std::memcpy(&event, data, sizeof event);
  char path[64], exe[4096], comm[64], cmdline[4096], text[8448];
  std::snprintf(path, sizeof path, "/proc/%d/exe", event.pid);
  ssize_t exe_length = readlink(path, exe, sizeof exe);
  std::snprintf(path, sizeof path, "/proc/%d/comm", event.pid);
  ssize_t comm_length = read_into(path, comm, sizeof comm);
  std::snprintf(path, sizeof path, "/proc/%d/cmdline", event.pid);
  ssize_t cmdline_length = read_into(path, cmdline, sizeof cmdline);
  // Up to the first NUL: the first argument.
  cmdline[cmdline_length > 0 ? cmdline_length : 0] = '\0';
  if (comm_length > 0 && comm[comm_length - 1] == '\n') comm_length--;

  const char* limit = text + sizeof text - 1;
  char* end = text;
  char numbers[64];
  std::snprintf(numbers, sizeof numbers, "type: %s pid: %d ppid: %d path: ",
                event.type == probe::START_RECORD ? "start" : "exit", event.pid,
                event.ppid);
  end = append(end, limit, numbers);
  end = exe_length > 0 ? append(end, limit, exe, exe_length)
                       : append(end, limit, "unknown");
  end = append(end, limit, " name: ");
  end = comm_length > 0 ? append(end, limit, comm, comm_length)
                        : append(end, limit, "unknown");
  end = append(end, limit, " cmdline: ");
  end = append(end, limit, cmdline);
  *end++ = '\n';
  if (write(STDOUT_FILENO, text, end - text) < 0) stop = true;
}

}  // namespace

int main(int argc, char** argv) {
  bool lines = argc == 3 && std::strcmp(argv[1], "--lines") == 0;
  if (argc != 2 && !lines) {
    std::cerr << "usage: bcc_floor [--lines] PROGRAM.c" << std::endl;
    return 2;
  }
  std::ifstream in(argv[argc - 1]);
  std::stringstream program;
  program << in.rdbuf();
  BccKernel kernel;
  const KernelFacts facts = running_kernel_facts();
  CpuWatch cpus;
  Status status = compile_probes(kernel, program.str(), facts);
  if (status.ok) status = attach_probes(kernel, facts.entries, cpus);
  if (!status.ok) return finish_run(status);
  std::signal(SIGINT, on_signal);
  // A buffer on each CPU online now, of procwatch's 256 pages; the floor
  // follows no CPU that comes up later.
  for (int cpu : cpu_list(kernel.online_cpus())) {
    int handle;
    Status s = kernel.open_cpu_buffer(probe::EVENTS, cpu, lines ? line : ignore,
                                      nullptr, 256, handle);
    if (!s.ok) {
      std::cerr << "bcc_floor: " << s.msg << std::endl;
      return 1;
    }
  }
  int ready;
  while (!stop) kernel.poll_buffers(1000, ready);
  return 0;
}
