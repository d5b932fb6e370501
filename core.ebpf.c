// Probe program: one record for each exec, one at each exit_group entry,
// and one when a CPU has been brought up. Compiled by BCC
// at every start, so it includes only what it needs.

// procwatch stands in for 32-bit ARM's <asm/unified.h> with the macros of
// a kernel built in ARM mode (procwatch/compile.cpp).
#if defined(__arm__) && \
    (defined(CONFIG_THUMB2_KERNEL) || defined(CONFIG_CPU_V7M))
#error "<asm/unified.h> is stood in for an ARM-mode kernel only"
#endif

// procwatch reads where task_struct's two fields lie from the kernel's BTF
// and passes them as defines: parsing <linux/sched.h> was most of the
// compile's time. Without them (no BTF), the header.
#ifdef PROCWATCH_TASK_TGID_OFFSET
#define PROCWATCH_REAL_PARENT_OF(task) \
  ((const char *)(task) + PROCWATCH_TASK_REAL_PARENT_OFFSET)
#define PROCWATCH_TGID_OF(task) \
  ((const char *)(task) + PROCWATCH_TASK_TGID_OFFSET)
// procwatch passes the offsets only for a kernel of 8-byte pointers.
typedef u64 procwatch_kernel_pointer;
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
#define PROCWATCH_REAL_PARENT_OF(task) \
  ((const char *)(task) + __builtin_offsetof(struct task_struct, real_parent))
#define PROCWATCH_TGID_OF(task) \
  ((const char *)(task) + __builtin_offsetof(struct task_struct, tgid))
typedef u32 procwatch_kernel_pointer;
#else
#define PROCWATCH_REAL_PARENT_OF(task) \
  (&((struct task_struct *)(task))->real_parent)
#define PROCWATCH_TGID_OF(task) (&((struct task_struct *)(task))->tgid)
typedef struct task_struct *procwatch_kernel_pointer;
#endif
#endif

// Twins of procwatch/probe_contract.h's.
enum procwatch_record_type {
  PROCWATCH_START_RECORD = 0,
  PROCWATCH_EXIT_RECORD = 1,
  // A CPU came up, or its perf buffer refused a record: procwatch gives it
  // a new buffer and prints nothing.
  PROCWATCH_CPU_UP_RECORD = 2,
};
struct process_event {
  int type;  // an enum procwatch_record_type
  int pid;   // of a PROCWATCH_CPU_UP_RECORD: the CPU's number
  int ppid;  // of a PROCWATCH_CPU_UP_RECORD: 0
};
_Static_assert(sizeof(struct process_event) == 12, "record size");

BPF_PERF_OUTPUT(events);
// One ring for every CPU, for what a CPU's perf buffer refuses: from when
// the CPU comes back up (a suspend's too) until procwatch has given it a
// new buffer, the kernel keeps its old event off. 256 KiB is a whole number
// of pages on every kernel (ppc64el's are 64 KiB).
BPF_RINGBUF_OUTPUT(procwatch_refused, (256 * 1024) / PAGE_SIZE);
// Each CPU's own number in its slot, written by procwatch before the probes
// attach. bpf_get_smp_processor_id() would tell it, but a kernel whose JIT
// inlines that helper refuses the program while the JIT is off (Debian 13's
// riscv64, where it is off by default).
BPF_PERCPU_ARRAY(procwatch_cpu_number, u64, 1);

#ifdef __arm__
// BCC (0.26 to 0.31) rewrites events.perf_submit(ctx, data, size) as
//   bpf_perf_event_output(ctx, (void *)bpf_pseudo_fd(1, FD),
//                         CUR_CPU_IDENTIFIER, data, size)
// refused.ringbuf_output(data, size, flags) as
//   bpf_ringbuf_output((void *)bpf_pseudo_fd(1, FD), data, size, flags)
// and a table's lookup(key), update(key, value) and delete(key) as
//   bpf_map_lookup_elem((void *)bpf_pseudo_fd(1, FD), key)
// and the like, and parses for ARM, where (void *) cuts bpf_pseudo_fd's u64 map
// reference to 32 bits; once BCC has widened the pointers for BPF, the verifier
// refuses that ("pointer arithmetic on map_ptr prohibited"). So the calls
// are taken over here: PROCWATCH_UNCAST swallows the cast, and the helper
// is called with the reference as the u64 it is. Where a later BCC writes a
// call otherwise, the compile stops with message B (an undeclared
// PROCWATCH_UNCAST, the assertion, or a wrong count of arguments), or the
// verifier refuses the program as before.
#define PROCWATCH_UNCAST(type)
#define PROCWATCH_MAP_REF(ref)                                                \
  ({                                                                          \
    _Static_assert(__builtin_types_compatible_p(__typeof__(ref), u64),        \
                   "BCC's map calls no longer pass bpf_pseudo_fd(): see the " \
                   "__arm__ block of core.ebpf.c");                           \
    (ref);                                                                    \
  })
#define bpf_perf_event_output(ctx, map, flags, data, size)                   \
  procwatch_perf_output(ctx, PROCWATCH_MAP_REF(PROCWATCH_UNCAST map), flags, \
                        data, size)
typedef long procwatch_perf_output_fn(void *ctx, u64 map, u64 flags, void *data,
                                      u64 size);
static procwatch_perf_output_fn *procwatch_perf_output =
    (void *)BPF_FUNC_perf_event_output;
#define bpf_ringbuf_output(map, data, size, flags)                        \
  procwatch_ringbuf_output(PROCWATCH_MAP_REF(PROCWATCH_UNCAST map), data, \
                           size, flags)
typedef long procwatch_ringbuf_output_fn(u64 map, void *data, u64 size,
                                         u64 flags);
static procwatch_ringbuf_output_fn *procwatch_ringbuf_output =
    (void *)BPF_FUNC_ringbuf_output;
#define bpf_map_lookup_elem(map, key) \
  procwatch_map_lookup(PROCWATCH_MAP_REF(PROCWATCH_UNCAST map), key)
typedef void *procwatch_map_lookup_fn(u64 map, void *key);
static procwatch_map_lookup_fn *procwatch_map_lookup =
    (void *)BPF_FUNC_map_lookup_elem;
#define bpf_map_update_elem(map, key, value, flags)                         \
  procwatch_map_update(PROCWATCH_MAP_REF(PROCWATCH_UNCAST map), key, value, \
                       flags)
typedef long procwatch_map_update_fn(u64 map, void *key, void *value,
                                     u64 flags);
static procwatch_map_update_fn *procwatch_map_update =
    (void *)BPF_FUNC_map_update_elem;
#define bpf_map_delete_elem(map, key) \
  procwatch_map_delete(PROCWATCH_MAP_REF(PROCWATCH_UNCAST map), key)
typedef long procwatch_map_delete_fn(u64 map, void *key);
static procwatch_map_delete_fn *procwatch_map_delete =
    (void *)BPF_FUNC_map_delete_elem;
#endif

// The record into this CPU's perf buffer, or where that refuses it other
// than for want of room, into the ring, after a record of this CPU's
// bring-up: procwatch then gives it a new buffer. A full buffer keeps the
// perf buffer's own account of what it lost.
#define PROCWATCH_ENOSPC 28  // Linux's on every architecture
static __always_inline void procwatch_output(void *ctx,
                                             struct process_event *event) {
  int refusal = events.perf_submit(ctx, event, sizeof(*event));
  if (refusal == 0 || refusal == -PROCWATCH_ENOSPC) return;
  int first = 0;
  u64 *cpu = procwatch_cpu_number.lookup(&first);
  if (!cpu) return;
  struct process_event up = {};
  up.type = PROCWATCH_CPU_UP_RECORD;
  up.pid = *cpu;
  procwatch_refused.ringbuf_output(&up, sizeof(up), 0);
  procwatch_refused.ringbuf_output(event, sizeof(*event), 0);
}

// ctx is the tracepoint's or trampoline's context; only perf_submit uses it.
static __always_inline int procwatch_submit(void *ctx,
                                            enum procwatch_record_type type) {
  struct process_event event = {};
  void *task = (void *)bpf_get_current_task();
  procwatch_kernel_pointer parent = 0;

  event.type = type;
  event.pid = bpf_get_current_pid_tgid() >> 32;
  bpf_probe_read_kernel(&parent, sizeof(parent),
                        PROCWATCH_REAL_PARENT_OF(task));
  bpf_probe_read_kernel(&event.ppid, sizeof(event.ppid),
                        PROCWATCH_TGID_OF((void *)(unsigned long)parent));
  procwatch_output(ctx, &event);
  return 0;
}

static __always_inline int procwatch_started(void *ctx) {
  return procwatch_submit(ctx, PROCWATCH_START_RECORD);
}
static __always_inline int procwatch_exiting(void *ctx) {
  return procwatch_submit(ctx, PROCWATCH_EXIT_RECORD);
}

// Each exec is recorded once, whatever its door (execve or execveat,
// native or 32-bit, fexecve too): each successful one where the kernel has
// put the new program in place, each failed call when it returns. The exec
// marks its thread, whose return then finds the mark and records nothing.
// LRU: a mark whose return was never seen (a return kprobe out of
// instances, an exec by the kernel itself) cannot fill the table.
BPF_TABLE("lru_hash", u64, u8, procwatch_exec_seen, 10240);

// On sched:sched_process_exec.
int procwatch_exec(void *ctx) {
  u64 thread = bpf_get_current_pid_tgid();
  u8 seen = 1;
  procwatch_exec_seen.update(&thread, &seen);
  return procwatch_started(ctx);
}

static __always_inline int procwatch_returned(void *ctx) {
  u64 thread = bpf_get_current_pid_tgid();
  if (procwatch_exec_seen.lookup(&thread)) {
    procwatch_exec_seen.delete(&thread);
    return 0;
  }
  return procwatch_started(ctx);
}

// The return kprobe on each function of execve and execveat. Also on
// syscalls:sys_exit_execve, the last way to attach, where nothing marks a
// thread, so that it records every call: by then /proc shows the new
// program (or, after a failed call, the unchanged one). A syscall
// tracepoint sends every system call on the machine down the slow path,
// and arm64's skip 32-bit tasks.
int trace_process_start(void *ctx) { return procwatch_returned(ctx); }

// The kprobe at the entry of each function of exit_group; also on
// syscalls:sys_enter_exit_group, as the call begins.
int trace_process_exit(void *ctx) { return procwatch_exiting(ctx); }

// The same from BPF trampolines on the native execve and exit_group, where
// the kernel takes them: a return kprobe has a fixed number of instances in
// flight, a trampoline no limit, and costs each call less; nearly every
// call comes this way, the failed ones of a search along PATH too. The
// other entries (execveat, 32-bit processes') keep their kprobes: each
// trampoline is a program of its own to compile and load at every start.
// Where the kernel takes no kprobe at those functions, each has its
// trampoline. procwatch names the functions, which differ by architecture,
// in the slots' defines. BCC names each program after the function it
// traces, so the macros below expand the defines before BCC's paste their
// names.
#define PROCWATCH_AFTER_RETURN_OF(fn, ...) KRETFUNC_PROBE(fn, __VA_ARGS__)
#define PROCWATCH_AT_ENTRY_OF(fn, ...) KFUNC_PROBE(fn, __VA_ARGS__)
// One line each, so that a probe file without the exit is this one less
// the lines of procwatch_exiting(ctx) and trace_process_exit.
// clang-format off
#ifdef PROCWATCH_EXEC_FN_0
PROCWATCH_AFTER_RETURN_OF(PROCWATCH_EXEC_FN_0, void *regs, long ret) { return procwatch_returned(ctx); }
#endif
#ifdef PROCWATCH_EXEC_FN_1
PROCWATCH_AFTER_RETURN_OF(PROCWATCH_EXEC_FN_1, void *regs, long ret) { return procwatch_returned(ctx); }
#endif
#ifdef PROCWATCH_EXEC_FN_2
PROCWATCH_AFTER_RETURN_OF(PROCWATCH_EXEC_FN_2, void *regs, long ret) { return procwatch_returned(ctx); }
#endif
#ifdef PROCWATCH_EXEC_FN_3
PROCWATCH_AFTER_RETURN_OF(PROCWATCH_EXEC_FN_3, void *regs, long ret) { return procwatch_returned(ctx); }
#endif
#ifdef PROCWATCH_EXIT_FN_0
PROCWATCH_AT_ENTRY_OF(PROCWATCH_EXIT_FN_0, void *regs) { return procwatch_exiting(ctx); }
#endif
// clang-format on

// A CPU that has been brought up (after a suspend too, or offline and back
// within one poll) needs a new perf buffer: the kernel turned off the event
// of its old one when it went down. The record waits in the buffer of the
// CPU that brought it up, which stays watched, even while procwatch is
// frozen. The step's number differs between kernels; procwatch may give it.
#ifndef PROCWATCH_CPUHP_BRINGUP_CPU
#include <linux/cpuhotplug.h>
#define PROCWATCH_CPUHP_BRINGUP_CPU CPUHP_BRINGUP_CPU
#endif

// cpuhp:cpuhp_exit's record after the common fields, as in its format file.
struct procwatch_cpuhp_exit_args {
  u64 common;
  u32 cpu;
  int state;  // the CPU's state once the step ran
  int idx;    // the step that ran
  int ret;
};

// The bring-up step itself runs the new CPU's own steps to the end, so its
// state is then past the step; the step's teardown leaves it one below.
int procwatch_cpu_up(struct procwatch_cpuhp_exit_args *args) {
  if (args->idx != PROCWATCH_CPUHP_BRINGUP_CPU ||
      args->state < PROCWATCH_CPUHP_BRINGUP_CPU || args->ret != 0) {
    return 0;
  }
  struct process_event event = {};
  event.type = PROCWATCH_CPU_UP_RECORD;
  event.pid = args->cpu;
  procwatch_output(args, &event);
  return 0;
}
