// The /proc lookups on real processes in known states, and their bounds.
#include "procwatch/lookup.h"

#include <gtest/gtest.h>

#include <climits>

#include "proc_dir.h"
#include "proc_fixture.h"

namespace fs = std::filesystem;
using fixture::Child;
using fixture::LookupDir;
using fixture::path_of;
using fixture::TempDir;

namespace {

std::pair<bool, std::string> unknown_path{false, "unknown"};

TEST(Lookup, OwnProcess) {
  std::string self = fixture::read_link("/proc/self/exe");
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(path_of(getpid()), std::make_pair(true, self));

  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(get_process_name(getpid()), name);
  EXPECT_EQ(get_process_cmdline(getpid()),
            std::string(program_invocation_name));
}

TEST(Lookup, CmdlineIsFirstArgumentOnly) {
  Child child = fixture::spawn("/bin/sleep", {"sleep", "100"});
  EXPECT_EQ(path_of(child.pid()),
            std::make_pair(true, fs::canonical("/bin/sleep").string()));
  EXPECT_EQ(get_process_name(child.pid()), "sleep");
  EXPECT_EQ(get_process_cmdline(child.pid()), "sleep");
}

TEST(Lookup, Zombie) {
  Child zombie = fixture::spawn_zombie("zombie-kid");
  ASSERT_EQ(fixture::proc_state(zombie.pid()), 'Z');
  EXPECT_EQ(path_of(zombie.pid()), unknown_path);
  EXPECT_EQ(get_process_name(zombie.pid()), "zombie-kid");
  EXPECT_EQ(get_process_cmdline(zombie.pid()), "");
}

TEST(Lookup, NoSuchProcess) {
  for (int pid : {fixture::gone_pid(), -1, -2147483647 - 1}) {
    SCOPED_TRACE(pid);
    EXPECT_EQ(path_of(pid), unknown_path);
    EXPECT_EQ(get_process_name(pid), "unknown");
    EXPECT_EQ(get_process_cmdline(pid), "unknown");
  }
}

TEST(Lookup, PathWithSpacesUnchanged) {
  TempDir dir;
  std::string copy = dir.copy_binary("/bin/sleep", "with space/sl eep");
  Child child = fixture::spawn(copy, {"s l", "100"});
  EXPECT_EQ(path_of(child.pid()), std::make_pair(true, copy));
  EXPECT_EQ(get_process_name(child.pid()), "sl eep");
  EXPECT_EQ(get_process_cmdline(child.pid()), "s l");
}

TEST(Lookup, DeletedExecutable) {
  TempDir dir;
  std::string copy = dir.copy_binary("/bin/sleep", "gone-soon");
  Child child = fixture::spawn(copy, {"gone-soon", "100"});
  fs::remove(copy);
  EXPECT_EQ(path_of(child.pid()), std::make_pair(true, copy + " (deleted)"));
}

// A line holds less than 32 KiB of it, so more is never read: the kernel
// allows 128 KiB.
TEST(Lookup, LongFirstArgumentReadOnlyAsFarAsALineCanPrint) {
  const size_t READ_MAX = 32768;
  // 131071 bytes plus the terminating NUL make exactly 128 KiB.
  std::string longest(128 * 1024 - 1, 'a');
  Child child = fixture::spawn("/bin/sleep", {longest, "100"});
  EXPECT_EQ(get_process_cmdline(child.pid()), longest.substr(0, READ_MAX));
  Child fits = fixture::spawn("/bin/sleep", {longest.substr(0, 1000), "100"});
  EXPECT_EQ(get_process_cmdline(fits.pid()), longest.substr(0, 1000));
}

// A kernel worker's name is up to 63 bytes, and a pid that a record names
// may be one's by the time it is read; a process's is at most 15.
TEST_F(LookupDir, NamesUpToAKernelWorkersAreWhole) {
  const std::string worker = "kworker/u512:3-" + std::string(48, 'w');
  ASSERT_EQ(worker.size(), 63u);
  struct Case {
    const char* what;
    std::string comm, name;
  } cases[] = {
      {"a process's, 15 bytes", "fifteen-bytes-x\n", "fifteen-bytes-x"},
      {"a kernel worker's, 63 bytes", worker + "\n", worker},
      {"63 bytes without the newline", worker, worker},
      {"empty", "\n", ""},
  };
  fixture::ProcDir fake;
  int pid = 4000;
  for (const Case& c : cases) fake.add(++pid, "/x", c.comm, "");
  use_proc_dir(fake.fd());
  pid = 4000;
  for (const Case& c : cases) {
    EXPECT_EQ(get_process_name(++pid), c.name) << c.what;
  }
}

// Without the directory, each lookup takes the whole path, for the
// longest pid there is too: "/proc/-2147483648/cmdline".
TEST_F(LookupDir, ByPathForEveryPid) {
  use_proc_dir(-1);
  for (int pid : {INT_MIN, INT_MAX, -1, 0}) {
    SCOPED_TRACE(pid);
    EXPECT_EQ(path_of(pid), unknown_path);
    EXPECT_EQ(get_process_name(pid), "unknown");
    EXPECT_EQ(get_process_cmdline(pid), "unknown");
  }
  // And the paths reach the process's entries.
  EXPECT_EQ(path_of(getpid()),
            std::make_pair(true, fixture::read_link("/proc/self/exe")));
  EXPECT_EQ(get_process_cmdline(getpid()),
            std::string(program_invocation_name));
}

// A child that cannot exec ends the test at once, saying why, rather than
// after the fixture's 10 s wait for /proc.
TEST(Fixture, SpawnFailsAtOnceWithTheExecError) {
  TempDir dir;
  std::string path = dir.copy_binary("/bin/true", "not-executable");
  // With no execute bit set at all, exec is refused even to root.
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
