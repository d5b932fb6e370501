// The line of a record, from real processes in known states: what each
// field holds, how it is escaped and cut, and what a failed write stops.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "proc_fixture.h"
#include "procwatch/lookup.h"
#include "procwatch/output.h"
#include "procwatch/probe_contract.h"
#include "procwatch/report_line.h"

using fixture::Child;
using fixture::TempDir;
namespace fs = std::filesystem;

namespace {

// What print_event writes for one record.
std::string printed(int type, int pid, int ppid,
                    int size = sizeof(process_event)) {
  process_event event{type, pid, ppid};
  testing::internal::CaptureStdout();
  print_event(&event, size);
  flush_output();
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

// Bytes of a printed line besides its first argument: the text before it
// and the newline.
size_t fixed_part(const std::string& out) {
  auto at = out.find(" cmdline: ");
  return at == std::string::npos ? 0 : at + sizeof " cmdline: " - 1 + 1;
}

size_t digits(pid_t pid) { return std::to_string(pid).size(); }

TEST(PrintEvent, LinesAreCutTo32KiB) {
  const size_t LIMIT = 32768;
  // The line of a live sleep whose first argument `argv0_of` gives for the
  // room a line of that pid leaves: a pid's digits count too.
  size_t fixed_but_pid = 0;
  auto room = [&](pid_t pid) { return LIMIT - fixed_but_pid - digits(pid); };
  {
    Child head = fixture::spawn("/bin/sleep", {"x", "100"});
    std::string out = printed(1, head.pid(), 1);
    ASSERT_EQ(out.substr(out.size() - 3), " x\n");
    fixed_but_pid = fixed_part(out) - digits(head.pid());
  }

  struct Case {
    const char* what;
    std::function<std::string(size_t room)> argv0_of;
    bool whole;
    std::string unit;  // the first argument prints as repeats of this
  } cases[] = {
      {"20 KiB", [](size_t) { return std::string(20 << 10, 'a'); }, true, "a"},
      {"exactly the limit", [](size_t room) { return std::string(room, 'b'); },
       true, "b"},
      {"one byte over", [](size_t room) { return std::string(room + 1, 'c'); },
       false, "c"},
      {"100 KiB", [](size_t) { return std::string(100 << 10, 'd'); }, false,
       "d"},
      {"ASCII past the cut point, then an escape",
       [](size_t room) { return std::string(room - 1, 'e') + "\x01"; }, false,
       "e"},
      {"100 KiB of escapes",
       [](size_t) { return std::string(100 << 10, '\x01'); }, false, "\\x01"},
      {"100 KiB of 3-byte characters",
       [](size_t) {
         std::string s;
         while (s.size() < (100 << 10)) s += "\xe6\x97\xa5";
         return s;
       },
       false, "\xe6\x97\xa5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Child child = fixture::spawn_with("/bin/sleep", [&](pid_t pid) {
      return std::vector<std::string>{c.argv0_of(room(pid)), "100"};
    });
    std::string argv0 = c.argv0_of(room(child.pid()));
    std::string out = printed(1, child.pid(), 1);
    ASSERT_LE(out.size(), LIMIT);
    ASSERT_EQ(out.find('\n'), out.size() - 1) << "not one line";
    // From this line, not the first: pids differ in digits.
    size_t fixed = fixed_part(out);
    ASSERT_EQ(fixed, fixed_but_pid + digits(child.pid())) << out.substr(0, 99);
    std::string arg = out.substr(fixed - 1, out.size() - fixed);
    if (c.whole) {
      EXPECT_EQ(arg, argv0);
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
  TempDir dir;
  std::string later = (dir.path() / "later").string();
  // In a child: the failure is sticky for the whole process.
  pid_t pid = fork();
  if (pid == 0) {
    int full = open("/dev/full", O_WRONLY);
    if (full < 0 || dup2(full, STDOUT_FILENO) < 0) _exit(10);
    process_event event{1, live.pid(), 1};
    // Enough lines to overflow stdout's buffer, so a write fails before
    // the final flush.
    for (int i = 0; i < 1000; ++i) print_event(&event, sizeof event);
    if (!output_failed()) _exit(11);
    // Once a write failed, nothing more is written, even where it could be:
    // as many lines again would pass the buffer many times over.
    int file = open(later.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (file < 0 || dup2(file, STDOUT_FILENO) < 0) _exit(14);
    for (int i = 0; i < 1000; ++i) print_event(&event, sizeof event);
    Status flushed = flush_output();
    if (flushed.ok) _exit(12);
    _exit(flushed.error == ENOSPC ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::error_code ec;
  EXPECT_EQ(fs::file_size(later, ec), 0u) << ec.message();
  EXPECT_FALSE(ec) << "the child did not open " << later;
}

}  // namespace

// Each CPU's reader prints on its own thread: lines printed at once on
// several threads, each of its own process, come out whole and each its
// process's.
TEST(PrintEvent, ThreadsPrintWholeLinesOfTheirOwn) {
  TempDir dir;
  constexpr int THREADS = 4, EACH = 500;
  std::vector<Child> children;
  std::vector<std::string> expected;
  for (int t = 0; t < THREADS; ++t) {
    std::string name = "sleeper" + std::to_string(t);
    std::string path = dir.copy_binary("/bin/sleep", name);
    children.push_back(
        fixture::spawn(path, {"arg" + std::string(t * 50, 'x'), "100"}));
    expected.push_back(line("start", children.back().pid(), t,
                            "path: " + path + " name: " + name +
                                " cmdline: arg" + std::string(t * 50, 'x')));
  }
  testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      process_event event{probe::START_RECORD, children[t].pid(), t};
      for (int i = 0; i < EACH; ++i) print_event(&event, sizeof event);
    });
  }
  for (std::thread& thread : threads) thread.join();
  flush_output();
  std::string out = testing::internal::GetCapturedStdout();
  std::map<std::string, int> seen;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "a line cut short";
    ++seen[out.substr(at, end + 1 - at)];
    at = end + 1;
  }
  std::map<std::string, int> wanted;
  for (const std::string& each : expected) wanted[each] = EACH;
  EXPECT_EQ(seen, wanted);
}
