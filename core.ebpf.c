// Probe program: one record when an execve call returns, and one at each
// exit_group entry. Compiled by BCC at every start, so it includes only what
// it needs.

// procwatch stands in for 32-bit ARM's <asm/unified.h> with the macros of
// a kernel built in ARM mode (lifecycle.cpp).
#if defined(__arm__) && \
    (defined(CONFIG_THUMB2_KERNEL) || defined(CONFIG_CPU_V7M))
#error "<asm/unified.h> is stood in for an ARM-mode kernel only"
#endif

// procwatch reads where task_struct's two fields lie from the kernel's BTF
// and passes them as defines: parsing <linux/sched.h> was most of the
// compile's time. Without them (no BTF), the header.
#ifdef PROCWATCH_TASK_TGID_OFFSET
#define REAL_PARENT_OF(task) \
  ((const char *)(task) + PROCWATCH_TASK_REAL_PARENT_OFFSET)
#define TGID_OF(task) ((const char *)(task) + PROCWATCH_TASK_TGID_OFFSET)
// procwatch passes the offsets only for a kernel of 8-byte pointers.
typedef u64 kernel_pointer;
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
#ifdef __arm__
// The layout is ARM's, but BCC 0.26's LLVM 14 places each field access
// again once BCC has switched to BPF's 64-bit pointers (real_parent at
// 1824, not 1596, on 6.1). offsetof() is folded for ARM, and a byte
// offset stays as it is. A pointer is 4 bytes there.
#define REAL_PARENT_OF(task) \
  ((const char *)(task) + __builtin_offsetof(struct task_struct, real_parent))
#define TGID_OF(task) \
  ((const char *)(task) + __builtin_offsetof(struct task_struct, tgid))
typedef u32 kernel_pointer;
#else
#define REAL_PARENT_OF(task) (&((struct task_struct *)(task))->real_parent)
#define TGID_OF(task) (&((struct task_struct *)(task))->tgid)
typedef struct task_struct *kernel_pointer;
#endif
#endif

// Twin of struct process_event in report.h.
struct process_event {
  int type;  // 0: start, 1: exit
  int pid;
  int ppid;
};
_Static_assert(sizeof(struct process_event) == 12, "record size");

BPF_PERF_OUTPUT(events);

#ifdef __arm__
// BCC (0.26 to 0.31) rewrites events.perf_submit(ctx, data, size) as
//   bpf_perf_event_output(ctx, (void *)bpf_pseudo_fd(1, FD),
//                         CUR_CPU_IDENTIFIER, data, size)
// and parses for ARM, where (void *) cuts bpf_pseudo_fd's u64 map reference
// to 32 bits; once BCC has widened the pointers for BPF, the verifier
// refuses that ("pointer arithmetic on map_ptr prohibited"). So the call
// is taken over here: PROCWATCH_UNCAST swallows the cast, and the helper is
// called with the reference as the u64 it is. Where a later BCC writes the
// call otherwise, the compile stops with message B (an undeclared
// PROCWATCH_UNCAST, the assertion, or a wrong count of arguments), or the
// verifier refuses the program as before.
#define PROCWATCH_UNCAST(type)
#define PROCWATCH_MAP_REF(ref)                                                \
  ({                                                                          \
    _Static_assert(__builtin_types_compatible_p(__typeof__(ref), u64),        \
                   "BCC's perf_submit no longer passes bpf_pseudo_fd(): see " \
                   "the __arm__ block of core.ebpf.c");                       \
    (ref);                                                                    \
  })
#define bpf_perf_event_output(ctx, map, flags, data, size)                   \
  procwatch_perf_output(ctx, PROCWATCH_MAP_REF(PROCWATCH_UNCAST map), flags, \
                        data, size)
typedef long procwatch_perf_output_fn(void *ctx, u64 map, u64 flags, void *data,
                                      u64 size);
static procwatch_perf_output_fn *procwatch_perf_output =
    (void *)BPF_FUNC_perf_event_output;
#endif

// ctx is the tracepoint's or trampoline's context; only perf_submit uses it.
static __always_inline int submit(void *ctx, int type) {
  struct process_event event = {};
  void *task = (void *)bpf_get_current_task();
  kernel_pointer parent = 0;

  event.type = type;
  event.pid = bpf_get_current_pid_tgid() >> 32;
  bpf_probe_read_kernel(&parent, sizeof(parent), REAL_PARENT_OF(task));
  bpf_probe_read_kernel(&event.ppid, sizeof(event.ppid),
                        TGID_OF((void *)(unsigned long)parent));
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
