#include "procwatch/attach.h"

#include "procwatch/probe_contract.h"
#include "procwatch/trampoline_name.h"

namespace {

// Only the name that the program has is found.
Status load_trampoline(Kernel& kernel, const std::string& prefix,
                       const std::string& function, std::string& name,
                       int& fd) {
  Status status;
  for (const std::string& candidate : trampoline_names(prefix, function)) {
    name = candidate;
    status = kernel.load_tracing(name, fd);
    if (status.ok) break;
  }
  return status;
}

}  // namespace

// The start record is written when execve returns, so that /proc already
// shows the new program. A return kprobe would miss execs beyond its fixed
// number of instances in flight; a trampoline (fexit) has no such limit.
// Trampolines come first: a syscall tracepoint sends every system call on
// the machine down the slow path. Where the kernel cannot attach them (no
// BTF, no JIT or no arch support), the syscall tracepoints, which every
// architecture names alike, take their place. Programs are loaded only
// when their way is tried, so one that this kernel rejects costs nothing.
Status attach_probes(Kernel& kernel, const std::string& prefix,
                     CpuWatch& cpus) {
  Status start = failure(""), exit = failure("");
  if (!prefix.empty()) {
    std::string start_name, exit_name;
    int start_fd = -1, exit_fd = -1;
    start = load_trampoline(kernel, probe::START_TRAMPOLINE, prefix + "execve",
                            start_name, start_fd);
    exit = load_trampoline(kernel, probe::EXIT_TRAMPOLINE,
                           prefix + "exit_group", exit_name, exit_fd);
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
    start = kernel.attach_tracepoint(probe::START_TRACEPOINT,
                                     probe::START_FUNCTION);
    exit =
        kernel.attach_tracepoint(probe::EXIT_TRACEPOINT, probe::EXIT_FUNCTION);
  }
  if (!start.ok || !exit.ok) {
    return failure("Failed to attach kprobes: " + start.msg + " " + exit.msg);
  }
  // A kernel without this tracepoint (or without tracefs, which only the
  // trampolines do not need) still traces, with the idle check, which
  // misses a CPU that went off and on between two checks, a suspend's too.
  cpus =
      kernel.attach_tracepoint(probe::CPU_UP_TRACEPOINT, probe::CPU_UP_FUNCTION)
              .ok
          ? CpuWatch::kBringUpRecords
          : CpuWatch::kOnlineListWhenIdle;
  return {};
}
