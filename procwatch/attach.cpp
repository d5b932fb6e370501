#include "procwatch/attach.h"

#include "procwatch/compile.h"
#include "procwatch/probe_contract.h"
#include "procwatch/trampoline_name.h"

namespace {

// Only the name that the program has is found.
Status load_trampoline(Kernel& kernel, const std::string& prefix,
                       const std::string& function,
                       std::vector<std::string>& loaded,
                       std::vector<int>& fds) {
  Status status;
  for (const std::string& name : trampoline_names(prefix, function)) {
    int fd = -1;
    status = kernel.load_tracing(name, fd);
    if (status.ok) {
      loaded.push_back(name);
      fds.push_back(fd);
      break;
    }
  }
  return status;
}

// Each way's start and exit statuses, the first failure of each.
struct Attached {
  Status start, exit;
  bool ok() const { return start.ok && exit.ok; }
};

// Kprobes on `execs` (at their return) and `exits`, then the exec
// tracepoint, last: until it marks an exec, the returns record each one,
// so no exec is lost or counted twice while the way attaches, and a way
// that fails leaves no mark behind.
void attach_kprobes_and_exec(Kernel& kernel,
                             const std::vector<std::string>& execs,
                             const std::vector<std::string>& exits,
                             Attached& way, std::vector<std::string>& loaded) {
  if (way.ok() && !execs.empty()) loaded.push_back(probe::START_FUNCTION);
  for (const std::string& fn : execs) {
    if (way.ok()) {
      way.start = kernel.attach_kprobe(fn, probe::START_FUNCTION, true);
    }
  }
  if (way.ok() && !exits.empty()) loaded.push_back(probe::EXIT_FUNCTION);
  for (const std::string& fn : exits) {
    if (way.ok()) {
      way.exit = kernel.attach_kprobe(fn, probe::EXIT_FUNCTION, false);
    }
  }
  if (way.ok()) {
    loaded.push_back(probe::EXEC_FUNCTION);
    way.start =
        kernel.attach_tracepoint(probe::EXEC_TRACEPOINT, probe::EXEC_FUNCTION);
  }
}

// Trampolines as trampoline_way() gives them, then its kprobes. Programs
// are loaded only when their way is tried, so one that this kernel rejects
// costs nothing, and all of them are loaded before any attaches.
Attached attach_trampolines(Kernel& kernel, const EntryFunctions& entries,
                            std::vector<std::string>& loaded) {
  const TrampolineWay plan = trampoline_way(entries);
  Attached way;
  std::vector<int> start_fds, exit_fds;
  for (const std::string& fn : plan.execs) {
    if (way.ok()) {
      way.start = load_trampoline(kernel, probe::START_TRAMPOLINE, fn, loaded,
                                  start_fds);
    }
  }
  for (const std::string& fn : plan.exits) {
    if (way.ok()) {
      way.exit =
          load_trampoline(kernel, probe::EXIT_TRAMPOLINE, fn, loaded, exit_fds);
    }
  }
  for (int fd : start_fds) {
    if (way.ok()) way.start = kernel.attach_tracing(fd);
  }
  for (int fd : exit_fds) {
    if (way.ok()) way.exit = kernel.attach_tracing(fd);
  }
  attach_kprobes_and_exec(kernel, plan.kprobe_execs, plan.kprobe_exits, way,
                          loaded);
  return way;
}

Attached attach_kprobes(Kernel& kernel, const EntryFunctions& entries,
                        std::vector<std::string>& loaded) {
  Attached way;
  attach_kprobes_and_exec(kernel, entries.all_execs(), entries.all_exits(), way,
                          loaded);
  return way;
}

// A way that failed is undone before the next is tried: its probes
// detached, and its programs unloaded, since the next one loads a function
// of the same name as another type of program.
void undo(Kernel& kernel, std::vector<std::string>& loaded) {
  kernel.detach_all();
  for (const std::string& function : loaded) kernel.unload(function);
  loaded.clear();
}

}  // namespace

// Trampolines come first: they patch only the functions that they trace,
// and a return trampoline has no limit of calls in flight. Kprobes too
// cost only the calls they watch, but a return kprobe has a fixed number of
// instances in flight: both ways take each successful exec from its
// tracepoint, whatever its entry, and only a failed call from its return.
// The syscall tracepoints, which every architecture names alike, come last:
// they send every system call on the machine down the slow path, and
// arm64's skip 32-bit tasks.
Status attach_probes(Kernel& kernel, const EntryFunctions& entries,
                     CpuWatch& cpus) {
  Attached way{failure(""), failure("")};
  std::vector<std::string> loaded;
  if (has_trampoline_slots(entries)) {
    way = attach_trampolines(kernel, entries, loaded);
    if (!way.ok()) undo(kernel, loaded);
  }
  if (!way.ok() && !entries.execs.empty() && !entries.exits.empty()) {
    way = attach_kprobes(kernel, entries, loaded);
    if (!way.ok()) undo(kernel, loaded);
  }
  if (!way.ok()) {
    way.start = kernel.attach_tracepoint(probe::START_TRACEPOINT,
                                         probe::START_FUNCTION);
    way.exit =
        kernel.attach_tracepoint(probe::EXIT_TRACEPOINT, probe::EXIT_FUNCTION);
  }
  if (!way.ok()) {
    return failure("Failed to attach kprobes: " + way.start.msg + " " +
                   way.exit.msg);
  }
  // A kernel without this tracepoint (or without tracefs) still traces,
  // with the idle check, which misses a CPU that went off and on between
  // two checks, a suspend's too.
  cpus =
      kernel.attach_tracepoint(probe::CPU_UP_TRACEPOINT, probe::CPU_UP_FUNCTION)
              .ok
          ? CpuWatch::kBringUpRecords
          : CpuWatch::kOnlineListWhenIdle;
  return {};
}
