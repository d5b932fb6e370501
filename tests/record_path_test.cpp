// The record path as the tool runs it for hours: which directory its
// lookups read, and that a record allocates nothing once the first is done.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <new>
#include <vector>

#include "proc_dir.h"
#include "proc_fixture.h"
#include "procwatch/lookup.h"
#include "procwatch/output.h"
#include "procwatch/probe_contract.h"
#include "procwatch/report_line.h"

namespace fs = std::filesystem;
using fixture::Child;
using fixture::LookupDir;
using fixture::path_of;
using fixture::ProcDir;
using fixture::TempDir;

namespace {

// Counts every operator new of this binary while `counting` is set.
bool counting = false;
size_t allocations = 0;

void* counted_new(size_t size) {
  if (counting) ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(size_t size) { return counted_new(size); }
void* operator new[](size_t size) { return counted_new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

// The lines print_event writes for `events`, and the allocations it made
// meanwhile.
std::pair<std::string, size_t> print_counted(
    const std::vector<process_event>& events) {
  testing::internal::CaptureStdout();
  allocations = 0;
  counting = true;
  for (process_event event : events) print_event(&event, sizeof event);
  flush_output();
  counting = false;
  return {testing::internal::GetCapturedStdout(), allocations};
}

TEST(RecordPath, AllocatesNothingPastTheFirstRecord) {
  TempDir dir;
  std::string sleeper = dir.copy_binary("/bin/sleep", "sleeper");
  // The longest line there is, cut at 32 KiB, and short ones.
  Child longest = fixture::spawn(sleeper, {std::string(100000, 'a'), "100"});
  Child live = fixture::spawn(sleeper, {"nap", "100"});
  Child zombie = fixture::spawn_zombie("zombie-kid");
  const int32_t START = probe::START_RECORD, EXIT = probe::EXIT_RECORD;
  std::vector<process_event> events = {
      {START, live.pid(), 1},          {START, longest.pid(), 1},
      {EXIT, zombie.pid(), 1},         {EXIT, fixture::gone_pid(), 1},
      {START, fixture::gone_pid(), 1}, {EXIT, live.pid(), 1},
  };
  print_counted(events);  // the first record's one-time buffers
  auto [out, made] = print_counted(events);
  // Five lines, the start of a gone pid having none, so the records were
  // all looked up.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5) << out;
  EXPECT_NE(out.find(" cmdline: aaaa"), std::string::npos);
  EXPECT_EQ(made, 0u);
}

TEST_F(LookupDir, KeptDirectoryIsRead) {
  ProcDir fake;
  fake.add(4242, "/opt/fake/prog", "fake\n", std::string("first\0second", 12));
  use_proc_dir(fake.fd());
  EXPECT_EQ(path_of(4242), std::make_pair(true, std::string("/opt/fake/prog")));
  EXPECT_EQ(get_process_name(4242), "fake");
  EXPECT_EQ(get_process_cmdline(4242), "first");
  process_event event{probe::START_RECORD, 4242, 7};
  testing::internal::CaptureStdout();
  print_event(&event, sizeof event);
  flush_output();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "type: start pid: 4242 ppid: 7 path: /opt/fake/prog name: fake "
            "cmdline: first\n");
  // Our own pid is not in it.
  EXPECT_EQ(get_process_name(getpid()), "unknown");
}

TEST_F(LookupDir, WithoutTheDirectoryProcIsReadByPath) {
  use_proc_dir(-1);
  Child child = fixture::spawn("/bin/sleep", {"nap", "100"});
  EXPECT_EQ(path_of(child.pid()),
            std::make_pair(true, fs::canonical("/bin/sleep").string()));
  EXPECT_EQ(get_process_name(child.pid()), "sleep");
  EXPECT_EQ(get_process_cmdline(child.pid()), "nap");
  EXPECT_EQ(get_process_name(fixture::gone_pid()), "unknown");
}

}  // namespace
