// Probe program: one record when an execve call returns, and one at each
// exit_group entry. Compiled by BCC at every start, so it includes only what
// it needs.

// procwatch reads where task_struct's two fields lie from the kernel's BTF
// and passes them as defines: parsing <linux/sched.h> was most of the
// compile's time. Without them (no BTF), the header.
#ifdef PROCWATCH_TASK_TGID_OFFSET
#define REAL_PARENT_OF(task) \
  ((const char *)(task) + PROCWATCH_TASK_REAL_PARENT_OFFSET)
#define TGID_OF(task) ((const char *)(task) + PROCWATCH_TASK_TGID_OFFSET)
#else
// A ppc64 kernel built with GCC picks GCC's asm constraint for DS-form
// loads ("YZ<>"), which clang rejects; clang's own is "Z<>". The header's
// guard keeps this choice for every later include.
#ifdef CONFIG_PPC64
#include <asm/asm-compat.h>
#undef DS_FORM_CONSTRAINT
#define DS_FORM_CONSTRAINT "Z<>"
#endif

// Newer x86 kernel headers (6.12's) name the per-CPU address space twice in
// a cast, which clang reports at every start; the doubled qualifier is
// harmless.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wduplicate-decl-specifier"
#include <linux/sched.h>
#pragma clang diagnostic pop
#define REAL_PARENT_OF(task) (&((struct task_struct *)(task))->real_parent)
#define TGID_OF(task) (&((struct task_struct *)(task))->tgid)
#endif

// Twin of struct process_event in report.h.
struct process_event {
  int type;  // 0: start, 1: exit
  int pid;
  int ppid;
};
_Static_assert(sizeof(struct process_event) == 12, "record size");

BPF_PERF_OUTPUT(events);

// ctx is the tracepoint's or trampoline's context; only perf_submit uses it.
static __always_inline int submit(void *ctx, int type) {
  struct process_event event = {};
  void *task = (void *)bpf_get_current_task();
  void *parent = 0;

  event.type = type;
  event.pid = bpf_get_current_pid_tgid() >> 32;
  bpf_probe_read_kernel(&parent, sizeof(parent), REAL_PARENT_OF(task));
  bpf_probe_read_kernel(&event.ppid, sizeof(event.ppid), TGID_OF(parent));
  events.perf_submit(ctx, &event, sizeof(event));
  return 0;
}

// On syscalls:sys_exit_execve: by then /proc shows the new program (or,
// after a failed call, the unchanged one).
int trace_process_start(void *ctx) { return submit(ctx, 0); }

// On syscalls:sys_enter_exit_group, as the call begins.
int trace_process_exit(void *ctx) { return submit(ctx, 1); }

// The same two records from BPF trampolines, which patch only the two
// kernel functions: a syscall tracepoint makes every system call on the
// machine take the slow path. procwatch names the functions, which differ
// by architecture, in these defines; without them only the tracepoints
// remain. BCC names each program after the function it traces, so the
// macros below expand the defines before BCC's paste their names.
#ifdef PROCWATCH_EXECVE_FN
#define AFTER_RETURN_OF(fn, ...) KRETFUNC_PROBE(fn, __VA_ARGS__)
#define AT_ENTRY_OF(fn, ...) KFUNC_PROBE(fn, __VA_ARGS__)

// fexit: as at sys_exit_execve, the call has returned.
AFTER_RETURN_OF(PROCWATCH_EXECVE_FN, void *regs, long ret) { return submit(ctx, 0); }

AT_ENTRY_OF(PROCWATCH_EXIT_GROUP_FN, void *regs) { return submit(ctx, 1); }
#endif
