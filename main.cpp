// procwatch: prints a line for every execve and exit_group on the machine.
#include <csignal>
#include <string>
#include <vector>

#include "bcc_kernel.h"
#include "lifecycle.h"
#include "memory.h"

const std::string EBPF_SOURCE_PATH = "core.ebpf.c";

// What a signal handler may set on every platform and compiler.
volatile std::sig_atomic_t interrupted = 0;

void signal_handler(int) { interrupted = 1; }

int main() {
  // Destroyed last: it detaches and unloads whatever was attached, on every
  // way out.
  BccKernel kernel;

  std::string program;
  if (!read_probe_source(EBPF_SOURCE_PATH, program)) return 1;

  std::string prefix;
  std::vector<std::string> layout;
  running_kernel_facts(prefix, layout);
  if (!compile_probes(kernel, program, prefix, layout)) return 1;
  CpuWatch cpus;
  if (!attach_probes(kernel, prefix, cpus)) return 1;

  handle_stop_signals(signal_handler);

  Tracing tracing(kernel, cpus);
  if (!tracing.start()) return 1;
  // The compile is over: what it left is not needed for the rest of the run.
  release_startup_memory();
  return tracing.poll_until(interrupted);
}
