// What the probe program is told of the kernel, from BTF blobs made here
// and from the running kernel's own BTF: the syscall prefix and the layout
// defines.
#include "procwatch/kernel_facts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "btf_builder.h"
#include "platforms_matrix.h"

using namespace btf_builder;

namespace {

// A BTF blob: `types` as the type section, then NUL-separated `names` as
// the string section, which starts with the empty name.
std::string btf_blob(const std::vector<std::string>& names,
                     const std::string& types = "", uint16_t magic = 0xeb9f,
                     uint32_t extra_str_len = 0) {
  Builder b;
  b.raw(types);
  for (const std::string& name : names) b.name_off(name);
  return b.blob([&](uint32_t* header) {
    header[0] = 1u << 16 | magic;  // version 1
    header[5] += extra_str_len;
  });
}

const std::vector<std::string> CALLS{"execve", "exit_group"};

// Each platform's prefix, and plain sys_ for a kernel without wrappers.
TEST(SyscallPrefix, EachPlatformsPrefix) {
  for (const std::string& prefix : syscall_prefixes()) {
    SCOPED_TRACE(prefix);
    std::string execve = prefix + "execve", exit = prefix + "exit_group";
    EXPECT_EQ(syscall_prefix(btf_blob({"task_struct", execve, exit}), CALLS),
              prefix);
    // Found in any order; a platform's prefix comes before plain sys_.
    EXPECT_EQ(syscall_prefix(btf_blob({"sys_execve", exit, "sys_exit_group",
                                       "__compat_sys_execve", execve}),
                             CALLS),
              prefix);
  }
  EXPECT_EQ(syscall_prefixes().back(), "sys_");
}

TEST(SyscallPrefix, NamesBothCallsWholeInTheStringSection) {
  const std::string PREFIX = syscall_prefixes().front();
  const std::string EXECVE = PREFIX + "execve", EXIT = PREFIX + "exit_group";
  struct Case {
    const char* what;
    std::string btf;
  } cases[] = {
      {"only execve", btf_blob({EXECVE, PREFIX + "exit"})},
      {"only a longer name", btf_blob({EXECVE + "at", EXIT})},
      {"only inside longer names",
       btf_blob({"__se_sys_execve", "__do_sys_exit_group"})},
      {"only a shorter name", btf_blob({PREFIX + "exec", EXIT})},
      {"a prefix of no platform",
       btf_blob({"__compat_sys_execve", "__compat_sys_exit_group"})},
      {"names in the type section",
       btf_blob({}, std::string(1, '\0') + EXECVE + '\0' + EXIT + '\0')},
      {"not BTF", btf_blob({EXECVE, EXIT}, "", 0x9feb)},
      {"strings past the end", btf_blob({EXECVE, EXIT}, "", 0xeb9f, 1)},
      {"cut header", btf_blob({EXECVE, EXIT}).substr(0, 20)},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(syscall_prefix(c.btf, CALLS), "") << c.what;
  }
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

// The running kernel's own BTF names the prefix that the matrix gives this
// platform.
TEST(SyscallPrefix, RunningKernel) {
  const std::string btf = running_btf();
  if (btf.empty()) GTEST_SKIP() << "this kernel has no BTF";
  const MatrixRow* row = this_platform();
  if (row == nullptr) {
    GTEST_SKIP() << "no row of platforms.txt is for this build's tuple, \""
                 << PROCWATCH_TUPLE << "\"";
  }
  EXPECT_EQ(syscall_prefix(btf, CALLS), row->prefix) << row->name;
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
  EXPECT_EQ(facts.prefix, syscall_prefix(btf, CALLS));
  EXPECT_EQ(facts.layout, layout_defines(btf));
}

}  // namespace
