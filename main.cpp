// procwatch: prints a line for every execve and exit_group on the machine.
#include <csignal>
#include <string>

#include "procwatch/attach.h"
#include "procwatch/bcc_kernel.h"
#include "procwatch/compile.h"
#include "procwatch/kernel_facts.h"
#include "procwatch/output.h"
#include "procwatch/priority.h"
#include "procwatch/probe_source.h"
#include "procwatch/readiness.h"
#include "procwatch/standard_streams.h"
#include "procwatch/startup_memory.h"
#include "procwatch/stop_signals.h"
#include "procwatch/tracing.h"

const std::string EBPF_SOURCE_PATH = "core.ebpf.c";

// What a signal handler may set on every platform and compiler.
volatile std::sig_atomic_t interrupted = 0;

void signal_handler(int) { interrupted = 1; }

// The run's steps, each ending it where it fails.
Status trace(Kernel& kernel) {
  std::string program;
  Status status = read_probe_source(EBPF_SOURCE_PATH, program);
  if (!status.ok) return status;

  const KernelFacts facts = running_kernel_facts();
  status = compile_probes(kernel, program, facts);
  if (!status.ok) return status;
  CpuWatch cpus;
  status = attach_probes(kernel, facts.entries, cpus);
  if (!status.ok) return status;

  handle_stop_signals(signal_handler);

  // Only once the compile is over, which at this priority would take the
  // CPU from everything else for its seconds to minutes; before the CPUs'
  // readers start, which inherit it.
  raise_priority();
  Tracing tracing(kernel, cpus);
  status = tracing.start();
  if (!status.ok) return status;
  notify_ready();
  // The compile is over: what it left is not needed for the rest of the run.
  release_startup_memory();
  return tracing.poll_until(interrupted);
}

int main() {
  hold_standard_descriptors();
  // Destroyed last: it detaches and unloads whatever was attached, on every
  // way out.
  BccKernel kernel;
  return finish_run(trace(kernel));
}
