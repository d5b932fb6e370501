#include "procwatch/kernel_facts.h"

#include <cstdint>
#include <fstream>
#include <string_view>

#include "procwatch/btf.h"
#include "procwatch/probe_contract.h"

const std::vector<std::string>& syscall_prefixes() {
  static const std::vector<std::string> prefixes{
      "__x64_sys_",     "__arm64_sys_", "__s390x_sys_",
      "__powerpc_sys_", "__riscv_sys_", "sys_",
  };
  return prefixes;
}

std::string syscall_prefix(const std::string& btf,
                           const std::vector<std::string>& calls) {
  Btf types(btf);
  if (!types.ok()) return "";
  // Names are NUL-terminated and the section begins with an empty one, so
  // each whole name is found with a NUL on either side.
  std::string_view strings = types.strings();
  for (const std::string& prefix : syscall_prefixes()) {
    bool all = !calls.empty();
    for (const std::string& call : calls) {
      all = all && strings.find(std::string(1, '\0') + prefix + call +
                                std::string(1, '\0')) != std::string::npos;
    }
    if (all) return prefix;
  }
  return "";
}

std::vector<std::string> layout_defines(const std::string& btf) {
  Btf types(btf);
  long real_parent = types.member_offset("task_struct", "real_parent");
  long tgid = types.member_offset("task_struct", "tgid");
  int64_t bringup = 0;
  // The program reads real_parent as a pointer of the BPF target, 8 bytes;
  // a kernel's pointers are as wide as its long, which GCC names "long
  // unsigned int" and clang "unsigned long".
  uint32_t long_size = types.int_size("long unsigned int");
  if (long_size == 0) long_size = types.int_size("unsigned long");
  if (real_parent < 0 || tgid < 0 || long_size != 8 ||
      !types.enumerator("cpuhp_state", "CPUHP_BRINGUP_CPU", bringup)) {
    return {};
  }
  auto define = [](const char* name, int64_t value) {
    return std::string("-D") + name + "=" + std::to_string(value);
  };
  return {define(probe::TASK_REAL_PARENT_OFFSET, real_parent),
          define(probe::TASK_TGID_OFFSET, tgid),
          define(probe::CPUHP_BRINGUP_CPU, bringup)};
}

// The kernel's BTF is readable without privilege.
KernelFacts running_kernel_facts() {
  std::string btf;
  {
    std::ifstream in("/sys/kernel/btf/vmlinux", std::ios::binary);
    char chunk[65536];
    do {
      in.read(chunk, sizeof chunk);
      btf.append(chunk, in.gcount());
    } while (in);
  }
  return {syscall_prefix(btf, {"execve", "exit_group"}), layout_defines(btf)};
}
