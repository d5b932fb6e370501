// What the probes are told of the kernel, from BTF blobs and symbols made
// here and from the running kernel's own BTF: the functions of each entry
// and the layout defines.
#include "procwatch/kernel_facts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "btf_builder.h"
#include "platforms_matrix.h"
#include "procwatch/btf.h"

using namespace btf_builder;

namespace {

// The functions named `names` and a struct and a typedef named `others`.
std::string btf_of(const std::vector<std::string>& names,
                   const std::vector<std::string>& others = {}) {
  Builder b;
  b.basics();
  uint32_t proto = b.type(13, "", 0, 0);  // FUNC_PROTO, void (void)
  for (const std::string& name : names) b.type(12, name, 0, proto);
  for (const std::string& name : others) {
    b.type(STRUCT, name, 0, 0);
    b.type(8, name, 0, 1);  // TYPEDEF
  }
  return b.blob();
}

// Each architecture's functions, when the kernel has every one of them:
// the native execve and exit_group apart from the others.
TEST(Entries, EachArchitecturesNativeExecveAndExitGroupApart) {
  for (const SyscallEntries& arch : syscall_entries()) {
    SCOPED_TRACE(arch.native);
    EntryFunctions expected{{arch.native + "execve"},
                            {arch.native + "exit_group"},
                            {arch.native + "execveat"},
                            {}};
    for (const std::string& prefix : arch.exec_others) {
      expected.other_execs.push_back(prefix + "execve");
      expected.other_execs.push_back(prefix + "execveat");
    }
    for (const std::string& prefix : arch.exit_others) {
      expected.other_exits.push_back(prefix + "exit_group");
    }
    std::set<std::string> known;
    for (const auto* names : {&expected.execs, &expected.exits,
                              &expected.other_execs, &expected.other_exits}) {
      known.insert(names->begin(), names->end());
    }
    for (const std::string& name : known) {
      EXPECT_TRUE(entry_candidates().count(name)) << name;
    }
    EntryFunctions found = entry_functions(known);
    EXPECT_EQ(found.execs, expected.execs);
    EXPECT_EQ(found.exits, expected.exits);
    EXPECT_EQ(found.other_execs, expected.other_execs);
    EXPECT_EQ(found.other_exits, expected.other_exits);
    EXPECT_EQ(found.entry_kprobes, arch.entry_kprobes);
    // Plain sys_ names come too on some kernels; the wrappers' win.
    known.insert({"sys_execve", "sys_exit_group"});
    EXPECT_EQ(entry_functions(known).execs.front(), arch.native + "execve");
  }
  EXPECT_EQ(syscall_prefixes().back(), "sys_");
}

TEST(Entries, OnlyThoseTheKernelHas) {
  struct Case {
    const char* what;
    std::set<std::string> known;
    std::vector<std::string> execs, exits, other_execs, other_exits;
  } cases[] = {
      {"amd64 without x32",
       {"__x64_sys_execve", "__x64_sys_execveat", "__x64_sys_exit_group",
        "__ia32_compat_sys_execve", "__ia32_compat_sys_execveat",
        "__ia32_sys_exit_group"},
       {"__x64_sys_execve"},
       {"__x64_sys_exit_group"},
       {"__x64_sys_execveat", "__ia32_compat_sys_execve",
        "__ia32_compat_sys_execveat"},
       {"__ia32_sys_exit_group"}},
      {"arm64 without compat",
       {"__arm64_sys_execve", "__arm64_sys_exit_group"},
       {"__arm64_sys_execve"},
       {"__arm64_sys_exit_group"},
       {},
       {}},
      {"32-bit ARM, no wrappers",
       {"sys_execve", "sys_execveat", "sys_exit_group"},
       {"sys_execve"},
       {"sys_exit_group"},
       {"sys_execveat"},
       {}},
      {"no native exit_group",
       {"__x64_sys_execve", "__ia32_sys_exit_group"},
       {},
       {},
       {},
       {}},
      {"no native execve",
       {"__x64_sys_exit_group", "__ia32_compat_sys_execve"},
       {},
       {},
       {},
       {}},
      {"one architecture's execve, another's exit_group",
       {"__x64_sys_execve", "__arm64_sys_exit_group"},
       {},
       {},
       {},
       {}},
      {"nothing", {}, {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EntryFunctions found = entry_functions(c.known);
    EXPECT_EQ(found.execs, c.execs);
    EXPECT_EQ(found.exits, c.exits);
    EXPECT_EQ(found.other_execs, c.other_execs);
    EXPECT_EQ(found.other_exits, c.other_exits);
  }
}

// The native execve's and exit_group's trampolines and kprobes on the
// rest, or where the kernel takes no kprobe at the entries, a trampoline on
// each.
TEST(Entries, TrampolineWay) {
  const EntryFunctions entries{{"__pw_sys_execve"},
                               {"__pw_sys_exit_group"},
                               {"__pw_sys_execveat", "__pw32_sys_execve"},
                               {"__pw32_sys_exit_group"},
                               true,
                               true};
  EntryFunctions no_kprobes = entries;
  no_kprobes.entry_kprobes = false;
  struct Case {
    const char* what;
    EntryFunctions entries;
    TrampolineWay way;
  } cases[] = {
      {"kprobes at the entries",
       entries,
       {{"__pw_sys_execve"},
        {"__pw_sys_exit_group"},
        {"__pw_sys_execveat", "__pw32_sys_execve"},
        {"__pw32_sys_exit_group"}}},
      {"no kprobe at the entries",
       no_kprobes,
       {{"__pw_sys_execve", "__pw_sys_execveat", "__pw32_sys_execve"},
        {"__pw_sys_exit_group", "__pw32_sys_exit_group"},
        {},
        {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TrampolineWay way = trampoline_way(c.entries);
    EXPECT_EQ(way.execs, c.way.execs);
    EXPECT_EQ(way.exits, c.way.exits);
    EXPECT_EQ(way.kprobe_execs, c.way.kprobe_execs);
    EXPECT_EQ(way.kprobe_exits, c.way.kprobe_exits);
  }
}

// x32's entries are left out only where Debian's switch says it is off.
TEST(Entries, X32sOnlyWhereItsSwitchIsOn) {
  const std::set<std::string> amd64{
      "__x64_sys_execve", "__x64_compat_sys_execve",
      "__x64_compat_sys_execveat", "__ia32_compat_sys_execve"};
  const std::set<std::string> without{"__x64_sys_execve",
                                      "__ia32_compat_sys_execve"};
  struct Case {
    const char* x32_switch;
    std::set<std::string> expected;
  } cases[] = {
      {"N\n", without},
      {"Y\n", amd64},
      {"", amd64},  // a kernel without the switch: x32 is as it was built
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x32_switch);
    EXPECT_EQ(switched_on(amd64, c.x32_switch), c.expected);
  }
}

// A wrapper's inner functions would see each call a second time.
TEST(Entries, NeverTheWrappersInnerFunctions) {
  for (const std::string& name : entry_candidates()) {
    EXPECT_EQ(name.find("__se_"), std::string::npos) << name;
    EXPECT_EQ(name.find("__do_"), std::string::npos) << name;
  }
}

// Of BTF, only functions, and only by their whole names, a long one too; a
// name elsewhere in it is not one.
TEST(Entries, FromBtfFunctions) {
  const std::string long_name(70, 'x');
  std::string btf = btf_of({"__x64_sys_execve", "__x64_sys_exit_group", "f",
                            "__x64_sys_exacve", long_name},
                           {"__x64_sys_execveat"});
  std::set<std::string> wanted = entry_candidates();
  wanted.insert(long_name);
  EXPECT_EQ(Btf(btf).functions(wanted),
            (std::set<std::string>{"__x64_sys_execve", "__x64_sys_exit_group",
                                   long_name}));
  EXPECT_EQ(Btf(btf.substr(0, 20)).functions(entry_candidates()),
            std::set<std::string>{});
}

// Of the symbols, only those of functions, the kernel's or a module's.
TEST(Entries, FromKallsyms) {
  const std::string text =
      "ffffffff81000000 T _stext\n"
      "ffffffff81200000 T __x64_sys_execve\n"
      "ffffffff81200100 t __ia32_compat_sys_execve\n"
      "ffffffff81300000 D __x64_sys_exit_group\n"
      "0000000000000000 T __x64_sys_execveat\t[some_module]\n"
      "ffffffff81400000 W __ia32_sys_exit_group\n"
      "0000000000000000 T sys_execve";
  EXPECT_EQ(kallsyms_functions(text, entry_candidates()),
            (std::set<std::string>{"__x64_sys_execve", "__x64_sys_execveat",
                                   "__ia32_compat_sys_execve", "sys_execve"}));
  EXPECT_EQ(kallsyms_functions("", entry_candidates()),
            std::set<std::string>{});
}

TEST(Layout, AllTheFactsOrNone) {
  struct Case {
    const char* what;
    std::string btf;
    std::vector<std::string> defines;
  } cases[] = {
      {"all found",
       kernel_like().blob(),
       {"-DPROCWATCH_TASK_REAL_PARENT_OFFSET=2448",
        "-DPROCWATCH_TASK_TGID_OFFSET=2436",
        "-DPROCWATCH_CPUHP_BRINGUP_CPU=86"}},
      {"a kernel built with clang",
       kernel_like(8, "unsigned long").blob(),
       {"-DPROCWATCH_TASK_REAL_PARENT_OFFSET=2448",
        "-DPROCWATCH_TASK_TGID_OFFSET=2436",
        "-DPROCWATCH_CPUHP_BRINGUP_CPU=86"}},
      {"32-bit pointers", kernel_like(4).blob(), {}},
      {"32-bit pointers, built with clang",
       kernel_like(4, "unsigned long").blob(),
       {}},
      {"no unsigned long", kernel_like(8, "unsigned int").blob(), {}},
      {"no real_parent",
       [] {
         Builder b;
         b.basics();
         b.type(STRUCT, "task_struct", 1, 8);
         b.member("tgid", 1, 32);
         b.type(ENUM, "cpuhp_state", 1, 4);
         b.enumerator("CPUHP_BRINGUP_CPU", 86);
         return b.blob();
       }(),
       {}},
      {"no tgid",
       [] {
         Builder b;
         b.basics();
         b.type(STRUCT, "task_struct", 1, 8);
         b.member("real_parent", 3, 64);
         b.type(ENUM, "cpuhp_state", 1, 4);
         b.enumerator("CPUHP_BRINGUP_CPU", 86);
         return b.blob();
       }(),
       {}},
      {"no CPUHP_BRINGUP_CPU",
       [] {
         Builder b;
         b.basics();
         b.type(STRUCT, "task_struct", 2, 16);
         b.member("tgid", 1, 32);
         b.member("real_parent", 3, 64);
         return b.blob();
       }(),
       {}},
      {"no BTF", "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(layout_defines(c.btf), c.defines) << c.what;
  }
}

// The running kernel's BTF, or "" where it has none.
std::string running_btf() {
  std::ifstream in("/sys/kernel/btf/vmlinux", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The test matrix's row of this build's platform, or none.
const MatrixRow* this_platform() {
  for (const MatrixRow& row : MATRIX) {
    if (std::string(row.tuple) == PROCWATCH_TUPLE) return &row;
  }
  return nullptr;
}

// The running kernel names the entries of the prefix that the matrix gives
// this platform.
TEST(Entries, RunningKernel) {
  const std::string btf = running_btf();
  if (btf.empty()) GTEST_SKIP() << "this kernel has no BTF";
  const MatrixRow* row = this_platform();
  if (row == nullptr) {
    GTEST_SKIP() << "no row of platforms.txt is for this build's tuple, \""
                 << PROCWATCH_TUPLE << "\"";
  }
  EntryFunctions found =
      entry_functions(Btf(btf).functions(entry_candidates()));
  ASSERT_FALSE(found.execs.empty()) << row->name;
  EXPECT_EQ(found.execs.front(), std::string(row->prefix) + "execve");
  EXPECT_EQ(found.exits.front(), std::string(row->prefix) + "exit_group");
}

// A task_struct that the reader finds its way in.
TEST(Layout, RunningKernel) {
  const std::string btf = running_btf();
  if (btf.empty()) GTEST_SKIP() << "this kernel has no BTF";
  if (sizeof(void*) != 8) GTEST_SKIP() << "a 32-bit build";
  EXPECT_EQ(layout_defines(btf).size(), 3u);
}

// From one read of the BTF, what the two functions give on its bytes;
// where there is none, neither finds anything.
TEST(KernelFacts, RunningKernelsFromItsBtf) {
  const std::string btf = running_btf();
  const KernelFacts facts = running_kernel_facts();
  if (Btf(btf).ok()) {
    EntryFunctions found =
        entry_functions(Btf(btf).functions(entry_candidates()));
    EXPECT_EQ(facts.entries.execs, found.execs);
    EXPECT_EQ(facts.entries.exits, found.exits);
    EXPECT_EQ(facts.entries.other_execs, found.other_execs);
    EXPECT_EQ(facts.entries.other_exits, found.other_exits);
    EXPECT_EQ(facts.entries.in_btf, !found.execs.empty());
  }
  EXPECT_EQ(facts.layout, layout_defines(btf));
}

}  // namespace
