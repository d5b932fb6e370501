// What the probe program needs to know of the running kernel, from its BTF
// rather than its headers.
#pragma once

#include <string>
#include <vector>

// The prefixes under which kernels name the functions of system calls, as
// in <prefix>execve: each architecture's wrappers, in the order tried, then
// plain "sys_" for a kernel without them (32-bit ARM).
const std::vector<std::string>& syscall_prefixes();

// The prefix under which the kernel whose BTF is `btf` (the bytes of
// /sys/kernel/btf/vmlinux) names the functions of system calls: the first
// of syscall_prefixes() that names a function for each of `calls`. "" where
// none does, or `btf` is not BTF.
std::string syscall_prefix(const std::string& btf,
                           const std::vector<std::string>& calls);
// The defines that give the probe program, from the kernel's BTF `btf`,
// what it would otherwise take from the kernel's headers: the offsets of
// real_parent and tgid in task_struct, and the value of CPUHP_BRINGUP_CPU.
// All of them, or none where `btf` lacks one of them or the kernel's
// pointers are not 8 bytes wide, as the BPF target's are.
std::vector<std::string> layout_defines(const std::string& btf);

struct KernelFacts {
  // For execve and exit_group; "" where the BTF names neither.
  std::string prefix;
  std::vector<std::string> layout;
};
// The running kernel's, from one read of its BTF, which is megabytes and is
// given back before this returns (so before the compile). Empty where it
// has no BTF.
KernelFacts running_kernel_facts();
