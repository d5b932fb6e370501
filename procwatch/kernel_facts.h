// What the probes need to know of the running kernel: the functions that
// they trace, and where task_struct keeps what they read.
#pragma once

#include <set>
#include <string>
#include <vector>

// An architecture's entries into the kernel, by the prefixes of its
// functions of system calls, as in <prefix>execve.
struct SyscallEntries {
  std::string native;  // its own processes'
  // Those of its other processes (32-bit ones, x32's): where they enter for
  // execve and execveat, and for exit_group where it is not the native one.
  std::vector<std::string> exec_others, exit_others;
  // Whether its kernels take a kprobe at those functions' entries; where
  // not, every one of them needs its trampoline.
  bool entry_kprobes = true;
};
// Each architecture's, in the order tried: plain "sys_" last, for a kernel
// without wrappers (32-bit ARM).
const std::vector<SyscallEntries>& syscall_entries();
// Their native prefixes, in the same order.
std::vector<std::string> syscall_prefixes();

// The kernel functions that the probes trace: those of execve and execveat
// (the starts) and of exit_group (the exits), through every entry that the
// kernel has. First the two that nearly every start and exit takes, the
// native execve and exit_group, then the others: execveat, and the
// entries of the architecture's other processes (32-bit ones, x32's). None
// where the kernel names neither call as any architecture's.
struct EntryFunctions {
  std::vector<std::string> execs, exits;
  std::vector<std::string> other_execs, other_exits;
  // Whether the names are the kernel's BTF's, which trampolines need.
  bool in_btf = false;
  // The architecture's SyscallEntries::entry_kprobes.
  bool entry_kprobes = true;
  // Every entry's, the native one first.
  std::vector<std::string> all_execs() const;
  std::vector<std::string> all_exits() const;
};

// The first way to attach: the functions that take a trampoline, at their
// return (`execs`) or entry (`exits`), and those that take a kprobe. The
// native execve and exit_group have their trampolines, kprobes the rest,
// where the kernel takes them there; elsewhere every function its
// trampoline.
struct TrampolineWay {
  std::vector<std::string> execs, exits, kprobe_execs, kprobe_exits;
};
TrampolineWay trampoline_way(const EntryFunctions& entries);
// Every name that entry_functions() may take.
std::set<std::string> entry_candidates();
// From the functions among entry_candidates() that the kernel has: those of
// the first architecture whose native execve and exit_group are there.
EntryFunctions entry_functions(const std::set<std::string>& known);
// `known` less the functions through which no call can enter, by the
// running kernel's switches: x32's where `x32_switch`, the text of Debian's
// syscall.x32 parameter, says it is off.
std::set<std::string> switched_on(std::set<std::string> known,
                                  const std::string& x32_switch);
// Those of `names` that /proc/kallsyms's `text` lists as functions.
std::set<std::string> kallsyms_functions(const std::string& text,
                                         const std::set<std::string>& names);

// The defines that give the probe program, from the kernel's BTF `btf`,
// what it would otherwise take from the kernel's headers: the offsets of
// real_parent and tgid in task_struct, and the value of CPUHP_BRINGUP_CPU.
// All of them, or none where `btf` lacks one of them or the kernel's
// pointers are not 8 bytes wide, as the BPF target's are.
std::vector<std::string> layout_defines(const std::string& btf);

struct KernelFacts {
  EntryFunctions entries;
  std::vector<std::string> layout;
};
// The running kernel's, from one read of its BTF, which is megabytes and is
// given back before this returns (so before the compile); where it has
// none, the entries from its symbols, and no layout.
KernelFacts running_kernel_facts();
