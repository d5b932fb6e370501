#include <gtest/gtest.h>

#include "proc_fixture.h"
#include "report.h"

namespace fs = std::filesystem;
using fixture::Child;
using fixture::TempDir;

namespace {

std::pair<bool, std::string> unknown_path{false, "unknown"};

TEST(Lookup, OwnProcess) {
  std::string self = fixture::read_link("/proc/self/exe");
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(get_process_path(getpid()), std::make_pair(true, self));

  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(get_process_name(getpid()), name);
  EXPECT_EQ(get_process_cmdline(getpid()),
            std::string(program_invocation_name));
}

TEST(Lookup, CmdlineIsFirstArgumentOnly) {
  Child child = fixture::spawn("/bin/sleep", {"sleep", "100"});
  EXPECT_EQ(get_process_path(child.pid()),
            std::make_pair(true, fs::canonical("/bin/sleep").string()));
  EXPECT_EQ(get_process_name(child.pid()), "sleep");
  EXPECT_EQ(get_process_cmdline(child.pid()), "sleep");
}

TEST(Lookup, Zombie) {
  Child zombie = fixture::spawn_zombie("zombie-kid");
  ASSERT_EQ(fixture::proc_state(zombie.pid()), 'Z');
  EXPECT_EQ(get_process_path(zombie.pid()), unknown_path);
  EXPECT_EQ(get_process_name(zombie.pid()), "zombie-kid");
  EXPECT_EQ(get_process_cmdline(zombie.pid()), "");
}

TEST(Lookup, NoSuchProcess) {
  for (int pid : {fixture::gone_pid(), -1, -2147483647 - 1}) {
    SCOPED_TRACE(pid);
    EXPECT_EQ(get_process_path(pid), unknown_path);
    EXPECT_EQ(get_process_name(pid), "unknown");
    EXPECT_EQ(get_process_cmdline(pid), "unknown");
  }
}

TEST(Lookup, PathWithSpacesUnchanged) {
  TempDir dir;
  std::string copy = dir.copy_binary("/bin/sleep", "with space/sl eep");
  Child child = fixture::spawn(copy, {"s l", "100"});
  EXPECT_EQ(get_process_path(child.pid()), std::make_pair(true, copy));
  EXPECT_EQ(get_process_name(child.pid()), "sl eep");
  EXPECT_EQ(get_process_cmdline(child.pid()), "s l");
}

TEST(Lookup, DeletedExecutable) {
  TempDir dir;
  std::string copy = dir.copy_binary("/bin/sleep", "gone-soon");
  Child child = fixture::spawn(copy, {"gone-soon", "100"});
  fs::remove(copy);
  EXPECT_EQ(get_process_path(child.pid()),
            std::make_pair(true, copy + " (deleted)"));
}

}  // namespace

namespace {

// A child that cannot exec ends the test at once, saying why, rather than
// after the fixture's 10 s wait for /proc.
TEST(Fixture, SpawnFailsAtOnceWithTheExecError) {
  TempDir dir;
  std::string path = dir.copy_binary("/bin/true", "not-executable");
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  auto began = std::chrono::steady_clock::now();
  try {
    fixture::spawn(path, {"x"});
    ADD_FAILURE() << "spawn returned";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "exec " + path + ": Permission denied");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
}

}  // namespace

namespace {

// A BTF blob: its header, `types` as the type section, then NUL-separated
// `names` as the string section, which starts with the empty name.
std::string btf_blob(const std::vector<std::string>& names,
                     const std::string& types = "", uint16_t magic = 0xeb9f,
                     uint32_t extra_str_len = 0) {
  std::string strings(1, '\0');
  for (const std::string& name : names) strings += name + '\0';
  struct {
    uint16_t magic;
    uint8_t version, flags;
    uint32_t hdr_len, type_off, type_len, str_off, str_len;
  } header{magic,
           1,
           0,
           24,
           0,
           static_cast<uint32_t>(types.size()),
           static_cast<uint32_t>(types.size()),
           static_cast<uint32_t>(strings.size() + extra_str_len)};
  static_assert(sizeof header == 24, "btf_header");
  return std::string(reinterpret_cast<const char*>(&header), sizeof header) +
         types + strings;
}

TEST(SyscallPrefix, NamesBothCallsWholeInTheStringSection) {
  const std::vector<std::string> CALLS{"execve", "exit_group"};
  const std::string X64 = "__x64_sys_execve", X64_EXIT = "__x64_sys_exit_group";
  struct Case {
    const char* what;
    std::string btf;
    std::string prefix;
  } cases[] = {
      {"amd64", btf_blob({"task_struct", X64, "__ia32_sys_execve", X64_EXIT}),
       "__x64_sys_"},
      {"arm64", btf_blob({"__arm64_sys_exit_group", "__arm64_sys_execve"}),
       "__arm64_sys_"},
      {"no wrappers", btf_blob({"sys_execve", "sys_exit_group"}), "sys_"},
      {"only execve", btf_blob({X64, "__x64_sys_exit"}), ""},
      {"only a longer name", btf_blob({"__x64_sys_execveat", X64_EXIT}), ""},
      {"only inside longer names",
       btf_blob({"__se_sys_execve", "__do_sys_exit_group"}), ""},
      {"only a shorter name", btf_blob({"__x64_sys_exec", X64_EXIT}), ""},
      {"names in the type section",
       btf_blob({}, std::string(1, '\0') + X64 + '\0' + X64_EXIT + '\0'), ""},
      {"not BTF", btf_blob({X64, X64_EXIT}, "", 0x9feb), ""},
      {"strings past the end", btf_blob({X64, X64_EXIT}, "", 0xeb9f, 1), ""},
      {"cut header", btf_blob({X64, X64_EXIT}).substr(0, 20), ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(syscall_prefix(c.btf, CALLS), c.prefix) << c.what;
  }
}

// The running kernel's own BTF, where it has one.
TEST(SyscallPrefix, RunningKernel) {
  std::ifstream in("/sys/kernel/btf/vmlinux", std::ios::binary);
  if (!in) GTEST_SKIP() << "this kernel has no BTF";
  std::string btf((std::istreambuf_iterator<char>(in)),
                  std::istreambuf_iterator<char>());
#if defined(__x86_64__)
  const char* expected = "__x64_sys_";
#elif defined(__aarch64__)
  const char* expected = "__arm64_sys_";
#else
  GTEST_SKIP() << "no expectation for this architecture";
  const char* expected = "";
#endif
  EXPECT_EQ(syscall_prefix(btf, {"execve", "exit_group"}), expected);
}

}  // namespace
