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

// The first argument of a live `sleep 100` started with `argv0`, as printed.
std::string printed_cmdline(const std::string& argv0) {
  Child child = fixture::spawn("/bin/sleep", {argv0, "100"});
  std::string out = printed(1, child.pid(), 1);
  auto at = out.find(" cmdline: ");
  return at == std::string::npos ? "no line: " + out : out.substr(at + 10);
}

TEST(PrintEvent, OnlyPrintableUtf8StaysUnescaped) {
  struct Case {
    const char* what;
    std::string raw, printed;
  } cases[] = {
      {"C0 control", "\x01", "\\x01"},
      {"escape", "\x1b", "\\x1b"},
      {"DEL", "\x7f", "\\x7f"},
      {"backslash", "\\", "\\\\"},
      {"C1 first", "\xc2\x80", "\\xc2\\x80"},
      {"C1 CSI", "\xc2\x9b", "\\xc2\\x9b"},
      {"C1 last", "\xc2\x9f", "\\xc2\\x9f"},
      {"stray continuation", "\x80", "\\x80"},
      {"stray continuations", "\xbf\xbf", "\\xbf\\xbf"},
      {"truncated 2-byte", "\xc3", "\\xc3"},
      {"truncated 3-byte", "\xe6\x97", "\\xe6\\x97"},
      {"truncated 4-byte", "\xf0\x9f\x98", "\\xf0\\x9f\\x98"},
      {"overlong NUL", "\xc0\x80", "\\xc0\\x80"},
      {"overlong 2-byte", "\xc1\xbf", "\\xc1\\xbf"},
      {"overlong 3-byte", "\xe0\x9f\xbf", "\\xe0\\x9f\\xbf"},
      {"overlong 4-byte", "\xf0\x8f\xbf\xbf", "\\xf0\\x8f\\xbf\\xbf"},
      {"first surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"last surrogate", "\xed\xbf\xbf", "\\xed\\xbf\\xbf"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"lead F5", "\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
      {"byte FF", "\xff", "\\xff"},
      {"valid then stray", "\xc3\xa9\xa9", "\xc3\xa9\\xa9"},
      {"U+00A0, after C1", "\xc2\xa0", "\xc2\xa0"},
      {"U+07FF", "\xdf\xbf", "\xdf\xbf"},
      {"U+0800", "\xe0\xa0\x80", "\xe0\xa0\x80"},
      {"U+D7FF", "\xed\x9f\xbf", "\xed\x9f\xbf"},
      {"U+E000", "\xee\x80\x80", "\xee\x80\x80"},
      {"U+FFFF", "\xef\xbf\xbf", "\xef\xbf\xbf"},
      {"U+10000", "\xf0\x90\x80\x80", "\xf0\x90\x80\x80"},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"e acute", "\xc3\xa9", "\xc3\xa9"},
      {"Japanese", "\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
      {"emoji", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    // At the start, in the middle and at the end of the text.
    for (auto [before, after] : {std::pair{"", "z"}, {"a", "z"}, {"a", ""}}) {
      SCOPED_TRACE(std::string(c.what) + " after '" + before + "'");
      EXPECT_EQ(printed_cmdline(before + c.raw + after),
                before + c.printed + after + "\n");
    }
  }
}

TEST(PrintEvent, HostileNameAndArgument) {
  TempDir dir;
  std::string path = dir.copy_binary("/bin/sleep",
                                     "c\xc2\x9b"
                                     "2J\xff\xc3\xa9");
  Child child = fixture::spawn(path, {"u\xc2\x9d"
                                      "0;t\x07\xc0\x80\xe6\x97\xa5",
                                      "100"});
  EXPECT_EQ(
      printed(0, child.pid(), 1),
      line("start", child.pid(), 1,
           "path: " + dir.path().string() + "/c\\xc2\\x9b2J\\xff\xc3\xa9" +
               " name: c\\xc2\\x9b2J\\xff\xc3\xa9" +
               " cmdline: u\\xc2\\x9d0;t\\x07\\xc0\\x80\xe6\x97\xa5"));
}

TEST(PrintEvent, LinesAreCutTo32KiB) {
  const size_t LIMIT = 32768;
  // The line of a live sleep whose first argument is `argv0`.
  auto line_of = [](const std::string& argv0) {
    Child child = fixture::spawn("/bin/sleep", {argv0, "100"});
    return printed(1, child.pid(), 1);
  };
  std::string head = line_of("x");
  ASSERT_EQ(head.substr(head.size() - 3), " x\n");
  // Bytes of a line besides its first argument.
  const size_t rest = head.size() - 1;

  struct Case {
    const char* what;
    std::string argv0;
    bool whole;
    std::string unit;  // the first argument prints as repeats of this
  } cases[] = {
      {"20 KiB", std::string(20 << 10, 'a'), true, "a"},
      {"exactly the limit", std::string(LIMIT - rest, 'b'), true, "b"},
      {"one byte over", std::string(LIMIT - rest + 1, 'c'), false, "c"},
      {"100 KiB", std::string(100 << 10, 'd'), false, "d"},
      {"ASCII past the cut point, then an escape",
       std::string(LIMIT - rest - 1, 'e') + "\x01", false, "e"},
      {"100 KiB of escapes", std::string(100 << 10, '\x01'), false, "\\x01"},
      {"100 KiB of 3-byte characters",
       [] {
         std::string s;
         while (s.size() < (100 << 10)) s += "\xe6\x97\xa5";
         return s;
       }(),
       false, "\xe6\x97\xa5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = line_of(c.argv0);
    ASSERT_LE(out.size(), LIMIT);
    ASSERT_EQ(out.find('\n'), out.size() - 1) << "not one line";
    std::string arg = out.substr(rest - 1, out.size() - rest);
    if (c.whole) {
      EXPECT_EQ(arg, c.argv0);
      continue;
    }
    ASSERT_EQ(arg.substr(arg.size() - 3), "...");
    arg.resize(arg.size() - 3);
    // Cut after the last whole unit that fits: one more would not.
    EXPECT_EQ(arg.size() % c.unit.size(), 0u);
    EXPECT_GT(out.size() + c.unit.size(), LIMIT);
    std::string repeats;
    while (repeats.size() < arg.size()) repeats += c.unit;
    EXPECT_EQ(arg, repeats);
  }
}

TEST(PrintEvent, FailedWriteIsReportedAndStopsOutput) {
  Child live = fixture::spawn("/bin/sleep", {"sleep", "100"});
  // In a child: the failure is sticky for the whole process.
  pid_t pid = fork();
  if (pid == 0) {
    int full = open("/dev/full", O_WRONLY);
    if (full < 0 || dup2(full, STDOUT_FILENO) < 0) _exit(10);
    process_event event{1, live.pid(), 1};
    // Enough lines to overflow stdout's buffer, so a write fails before
    // the final flush.
    for (int i = 0; i < 1000; ++i) print_event(nullptr, &event, sizeof event);
    if (output_error() != ENOSPC) _exit(11);
    if (flush_output()) _exit(12);
    _exit(output_error() == ENOSPC ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
