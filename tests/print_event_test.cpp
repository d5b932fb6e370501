#include <gtest/gtest.h>

#include "proc_fixture.h"
#include "report.h"

using fixture::Child;
using fixture::TempDir;

namespace {

// What print_event writes for one record.
std::string printed(int type, int pid, int ppid,
                    int size = sizeof(process_event)) {
  process_event event{type, pid, ppid};
  testing::internal::CaptureStdout();
  print_event(nullptr, &event, size);
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

std::string line(const char* type, int pid, int ppid, const std::string& rest) {
  return std::string("type: ") + type + " pid: " + std::to_string(pid) +
         " ppid: " + std::to_string(ppid) + " " + rest + "\n";
}

const char UNKNOWN3[] = "path: unknown name: unknown cmdline: unknown";

TEST(PrintEvent, Records) {
  TempDir dir;
  std::string sleeper = dir.copy_binary("/bin/sleep", "sleeper");
  Child live = fixture::spawn(sleeper, {"nap", "100"});
  Child zombie = fixture::spawn_zombie("zombie-kid");
  pid_t gone = fixture::gone_pid();
  std::string live_rest = "path: " + sleeper + " name: sleeper cmdline: nap";

  struct Case {
    const char* what;
    int type, pid, ppid, size;
    std::string expected;
  } cases[] = {
      {"start of live", 0, live.pid(), 77, 12,
       line("start", live.pid(), 77, live_rest)},
      {"start of gone", 0, gone, 77, 12, ""},
      {"exit of gone", 1, gone, 1, 12, line("exit", gone, 1, UNKNOWN3)},
      {"exit of zombie", 1, zombie.pid(), getpid(), 12,
       line("exit", zombie.pid(), getpid(),
            "path: unknown name: zombie-kid cmdline: ")},
      {"type 2 is exit", 2, live.pid(), 5, 12,
       line("exit", live.pid(), 5, live_rest)},
      {"type -1 is exit", -1, gone, 5, 12, line("exit", gone, 5, UNKNOWN3)},
      {"negative pid start", 0, -42, 0, 12, ""},
      {"negative pid exit", 1, -42, -7, 12, line("exit", -42, -7, UNKNOWN3)},
      {"short record", 1, live.pid(), 5, 11, ""},
      {"empty record", 1, live.pid(), 5, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(printed(c.type, c.pid, c.ppid, c.size), c.expected);
  }
}

TEST(PrintEvent, ControlBytesAndBackslashAreEscaped) {
  TempDir dir;
  // Newline in the directory; ESC and backslash in the file name, which
  // becomes the command name.
  std::string path = dir.copy_binary("/bin/sleep", "new\nline/e\x1b[1m\\s");
  Child child = fixture::spawn(path, {"arg\nv\x1b\x7f\\0", "100"});
  std::string escaped_path =
      dir.path().string() + "/new\\x0aline/e\\x1b[1m\\\\s";
  EXPECT_EQ(printed(0, child.pid(), 1),
            line("start", child.pid(), 1,
                 "path: " + escaped_path + " name: e\\x1b[1m\\\\s" +
                     " cmdline: arg\\x0av\\x1b\\x7f\\\\0"));
  // The lookups themselves hand back the bytes unchanged.
  EXPECT_EQ(get_process_path(child.pid()).second, path);
  EXPECT_EQ(get_process_cmdline(child.pid()), "arg\nv\x1b\x7f\\0");
}

TEST(PrintEvent, Utf8IsKept) {
  TempDir dir;
  std::string path = dir.copy_binary("/bin/sleep", "zz\xc3\xa9t\xc3\xa9");
  Child child = fixture::spawn(path, {"\xe2\x9c\x93", "100"});
  EXPECT_EQ(printed(0, child.pid(), 1),
            line("start", child.pid(), 1,
                 "path: " + path +
                     " name: zz\xc3\xa9t\xc3\xa9 cmdline: \xe2\x9c\x93"));
}

}  // namespace
