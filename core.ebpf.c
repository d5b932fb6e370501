// Probe program: one record per execve and exit_group entry.
// Compiled by BCC at every start, so it includes only what it needs.
#include <linux/sched.h>

// Twin of struct process_event in report.h.
struct process_event {
  int type;  // 0: start, 1: exit
  int pid;
  int ppid;
};

BPF_PERF_OUTPUT(events);

static __always_inline int submit(struct pt_regs *ctx, int type) {
  struct process_event event = {};
  struct task_struct *task = (struct task_struct *)bpf_get_current_task();
  struct task_struct *parent = NULL;

  event.type = type;
  event.pid = bpf_get_current_pid_tgid() >> 32;
  bpf_probe_read_kernel(&parent, sizeof(parent), &task->real_parent);
  bpf_probe_read_kernel(&event.ppid, sizeof(event.ppid), &parent->tgid);
  events.perf_submit(ctx, &event, sizeof(event));
  return 0;
}

int trace_process_start(struct pt_regs *ctx) { return submit(ctx, 0); }

int trace_process_exit(struct pt_regs *ctx) { return submit(ctx, 1); }
