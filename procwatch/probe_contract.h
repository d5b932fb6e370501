// What the C++ side and core.ebpf.c agree on: the probe program's tables,
// functions, defines and record. A host test reads core.ebpf.c and checks
// every name here against it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace probe {

// Tables: one perf buffer per CPU; the ring for what a CPU's perf buffer
// refuses; each CPU's own number, written before any probe runs.
inline constexpr char EVENTS[] = "events";
inline constexpr char REFUSED[] = "procwatch_refused";
inline constexpr char CPU_NUMBERS[] = "procwatch_cpu_number";

// Functions, each with the tracepoint it is attached to: the syscall
// tracepoints, the last way to attach; each successful exec, whatever its
// entry; each CPU's bring-up. START_FUNCTION is also the return kprobe on
// each function of execve and execveat, which records only a call that
// EXEC_FUNCTION did not see, a failed one; EXIT_FUNCTION the kprobe on each
// function of exit_group.
inline constexpr char START_FUNCTION[] = "trace_process_start";
inline constexpr char START_TRACEPOINT[] = "syscalls:sys_exit_execve";
inline constexpr char EXIT_FUNCTION[] = "trace_process_exit";
inline constexpr char EXIT_TRACEPOINT[] = "syscalls:sys_enter_exit_group";
inline constexpr char EXEC_FUNCTION[] = "procwatch_exec";
inline constexpr char EXEC_TRACEPOINT[] = "sched:sched_process_exec";
inline constexpr char CPU_UP_FUNCTION[] = "procwatch_cpu_up";
inline constexpr char CPU_UP_TRACEPOINT[] = "cpuhp:cpuhp_exit";

// The trampolines' programs are named by BCC: one of these macros'
// prefixes, then the traced kernel function (trampoline_name.h). Each
// traces the function that its slot's define names, PREFIX<i> for i below
// the count: the native execve's and exit_group's, or where the kernel
// takes no kprobe at the entries (trampoline_way()), every one's.
inline constexpr char START_TRAMPOLINE[] = "kretfunc__";
inline constexpr char EXIT_TRAMPOLINE[] = "kfunc__";
inline constexpr char EXEC_FN_SLOT[] = "PROCWATCH_EXEC_FN_";
constexpr int EXEC_FN_SLOTS = 4;
inline constexpr char EXIT_FN_SLOT[] = "PROCWATCH_EXIT_FN_";
constexpr int EXIT_FN_SLOTS = 1;

// Defines on the compiler's command line, from the kernel's BTF: its
// layout.
inline constexpr char TASK_REAL_PARENT_OFFSET[] =
    "PROCWATCH_TASK_REAL_PARENT_OFFSET";
inline constexpr char TASK_TGID_OFFSET[] = "PROCWATCH_TASK_TGID_OFFSET";
inline constexpr char CPUHP_BRINGUP_CPU[] = "PROCWATCH_CPUHP_BRINGUP_CPU";

// What a record is, in its `type`.
enum RecordType : int32_t {
  START_RECORD = 0,
  EXIT_RECORD = 1,
  // The probe's note that CPU `pid` was brought up, or that its perf
  // buffer refused a record: the run gives it a new buffer and prints
  // nothing.
  CPU_UP_RECORD = 2,
};

}  // namespace probe

// One record, as the probe program writes it.
struct process_event {
  int32_t type;  // a probe::RecordType
  int32_t pid;
  int32_t ppid;
};
static_assert(sizeof(process_event) == 12, "record size");
static_assert(offsetof(process_event, type) == 0, "type offset");
static_assert(offsetof(process_event, pid) == 4, "pid offset");
static_assert(offsetof(process_event, ppid) == 8, "ppid offset");
