#include "procwatch/kernel_facts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <string_view>

#include "procwatch/btf.h"
#include "procwatch/probe_contract.h"
#include "procwatch/read_whole.h"

namespace {

const char* const EXEC_CALLS[] = {"execve", "execveat"};
const char EXIT_CALL[] = "exit_group";

// Empty where it cannot be read: the facts then say so.
std::string read_file(const char* path) {
  std::string text;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  if (!read_whole(fd, text).ok) text.clear();
  close(fd);
  return text;
}

// Debian's amd64 kernels refuse x32's system calls unless booted with
// syscall.x32=y, and show which here; where it is off, no call enters
// through x32's functions.
const char X32_SWITCH[] = "/sys/module/syscall/parameters/x32";
const char X32_PREFIX[] = "__x64_compat_sys_";

}  // namespace

// A 32-bit process (x32's too) enters through the compat functions of the
// calls whose arguments hold pointers (execve's arrays), and through the
// plain ones of the others, which ia32 wraps apart. s390's 31-bit wrapper of
// exit_group calls the native one, which sees both. Kernels of the same
// architecture differ: ppc64el's 6.1 has no wrappers (plain sys_).
const std::vector<SyscallEntries>& syscall_entries() {
  static const std::vector<SyscallEntries> entries{
      {"__x64_sys_",
       {"__ia32_compat_sys_", "__x64_compat_sys_"},
       {"__ia32_sys_"}},
      {"__arm64_sys_", {"__arm64_compat_sys_"}, {}},
      {"__s390x_sys_", {"__s390_compat_sys_"}, {}},
      {"__powerpc_sys_", {"__powerpc_compat_sys_"}, {}},
      // Debian 13's 6.12 refuses a kprobe there (EINVAL).
      {"__riscv_sys_", {"__riscv_compat_sys_"}, {}, false},
      {"sys_", {"compat_sys_"}, {}},
  };
  return entries;
}

std::vector<std::string> syscall_prefixes() {
  std::vector<std::string> prefixes;
  for (const SyscallEntries& arch : syscall_entries()) {
    prefixes.push_back(arch.native);
  }
  return prefixes;
}

std::set<std::string> entry_candidates() {
  std::set<std::string> names;
  for (const SyscallEntries& arch : syscall_entries()) {
    for (const std::string& prefix : arch.exec_others) {
      for (const char* call : EXEC_CALLS) names.insert(prefix + call);
    }
    for (const char* call : EXEC_CALLS) names.insert(arch.native + call);
    names.insert(arch.native + EXIT_CALL);
    for (const std::string& prefix : arch.exit_others) {
      names.insert(prefix + EXIT_CALL);
    }
  }
  return names;
}

EntryFunctions entry_functions(const std::set<std::string>& known) {
  EntryFunctions found;
  auto add = [&](std::vector<std::string>& to, const std::string& name) {
    if (known.count(name)) to.push_back(name);
  };
  for (const SyscallEntries& arch : syscall_entries()) {
    if (!known.count(arch.native + "execve") ||
        !known.count(arch.native + EXIT_CALL)) {
      continue;
    }
    add(found.execs, arch.native + EXEC_CALLS[0]);
    add(found.other_execs, arch.native + EXEC_CALLS[1]);
    for (const std::string& prefix : arch.exec_others) {
      for (const char* call : EXEC_CALLS) add(found.other_execs, prefix + call);
    }
    add(found.exits, arch.native + EXIT_CALL);
    for (const std::string& prefix : arch.exit_others) {
      add(found.other_exits, prefix + EXIT_CALL);
    }
    found.entry_kprobes = arch.entry_kprobes;
    break;
  }
  return found;
}

namespace {

std::vector<std::string> joined(std::vector<std::string> first,
                                const std::vector<std::string>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

}  // namespace

std::vector<std::string> EntryFunctions::all_execs() const {
  return joined(execs, other_execs);
}
std::vector<std::string> EntryFunctions::all_exits() const {
  return joined(exits, other_exits);
}

TrampolineWay trampoline_way(const EntryFunctions& entries) {
  if (!entries.entry_kprobes) {
    return {entries.all_execs(), entries.all_exits(), {}, {}};
  }
  return {entries.execs, entries.exits, entries.other_execs,
          entries.other_exits};
}

// "ADDRESS TYPE NAME[\t[MODULE]]": t and T are functions.
std::set<std::string> kallsyms_functions(const std::string& text,
                                         const std::set<std::string>& names) {
  std::set<std::string> found;
  std::istringstream lines(text);
  std::string address, type, name;
  while (lines >> address >> type >> name) {
    if ((type == "T" || type == "t") && names.count(name)) found.insert(name);
    lines.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return found;
}

namespace {

// From a BTF already read, which running_kernel_facts() walks once for all.
std::vector<std::string> layout_of(const Btf& types) {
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

}  // namespace

std::vector<std::string> layout_defines(const std::string& btf) {
  return layout_of(Btf(btf));
}

std::set<std::string> switched_on(std::set<std::string> known,
                                  const std::string& x32_switch) {
  if (x32_switch != "N\n") return known;
  for (auto it = known.begin(); it != known.end();) {
    it = it->compare(0, sizeof X32_PREFIX - 1, X32_PREFIX) == 0
             ? known.erase(it)
             : std::next(it);
  }
  return known;
}

// The kernel's BTF and its symbols' names are readable without privilege;
// the symbols are read only where the BTF does not name the entries.
KernelFacts running_kernel_facts() {
  KernelFacts facts;
  const std::string x32 = read_file(X32_SWITCH);
  {
    std::string btf = read_file("/sys/kernel/btf/vmlinux");
    Btf types(btf);
    facts.entries =
        entry_functions(switched_on(types.functions(entry_candidates()), x32));
    facts.entries.in_btf = !facts.entries.execs.empty();
    facts.layout = layout_of(types);
    if (facts.entries.in_btf) return facts;
  }
  facts.entries = entry_functions(switched_on(
      kallsyms_functions(read_file("/proc/kallsyms"), entry_candidates()),
      x32));
  return facts;
}
