// The checks' own reading of report lines and facts: a parser that accepted
// too much, or split a line wrongly, would let the real-kernel checks pass
// on wrong output.
#include "artifacts.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

namespace {

// Feeds hand-written report lines and fact texts to the readers in artifacts.h and compares what
// comes back field by field. Most of the tests loop over a table, or check a short text directly,
// and SCOPED_TRACE names the table row that failed. The last test works on real files: it builds a
// small snapshot tree under /tmp and points PROCWATCH_ARTIFACTS at it, so it changes the
// environment of the whole process until its closing lines.
TEST(Artifacts, ParsesReportLines) {
  struct Case {
    const char* what;
    std::string text;
    std::string type;
    int pid, ppid;
    // The rows pin where the split falls: the path ends at the first " name: ", the name at the
    // next " cmdline: ", and all that follows is command line. So "x name: y cmdline: z" stays
    // whole as a command line.
    std::string path, name, cmdline;
  } cases[] = {
      {"start",
       "type: start pid: 42 ppid: 1 path: /bin/true name: true "
       "cmdline: true",
       "start", 42, 1, "/bin/true", "true", "true"},
      {"exit with unknowns",
       "type: exit pid: 7 ppid: 3 path: unknown name: unknown cmdline: unknown",
       "exit", 7, 3, "unknown", "unknown", "unknown"},
      {"negative pids",
       "type: exit pid: -42 ppid: -7 path: p name: n cmdline: c", "exit", -42,
       -7, "p", "n", "c"},
      {"empty fields", "type: exit pid: 9 ppid: 1 path:  name:  cmdline: ",
       "exit", 9, 1, "", "", ""},
      {"empty command line, trailing space dropped as the journal does",
       "type: exit pid: 9 ppid: 1 path: unknown name: true cmdline:", "exit", 9,
       1, "unknown", "true", ""},
      {"spaces in fields",
       "type: start pid: 5 ppid: 1 path: /a b name: c d "
       "cmdline: e f",
       "start", 5, 1, "/a b", "c d", "e f"},
      {"key words in the command line",
       "type: start pid: 5 ppid: 1 path: /p name: n cmdline: x name: y "
       "cmdline: z",
       "start", 5, 1, "/p", "n", "x name: y cmdline: z"},
      // The known limit: a path that holds a key word moves the split.
      {"key word in the path",
       "type: start pid: 5 ppid: 1 path: /a name: b "
       "name: n cmdline: c",
       "start", 5, 1, "/a", "b name: n", "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    artifacts::Line line;
    // An ASSERT, as the fields of a line that did not parse mean nothing; it ends the test, so
    // later rows are not tried.
    ASSERT_TRUE(artifacts::parse_line(c.text, line));
    EXPECT_EQ(line.text, c.text);
    EXPECT_EQ(line.type, c.type);
    EXPECT_EQ(line.pid, c.pid);
    EXPECT_EQ(line.ppid, c.ppid);
    EXPECT_EQ(line.path, c.path);
    EXPECT_EQ(line.name, c.name);
    EXPECT_EQ(line.cmdline, c.cmdline);
  }
}

TEST(Artifacts, RejectsWhatIsNotAReportLine) {
  struct Case {
    const char* what;
    // Each text departs from a good line in one respect, so a row that is accepted points at the
    // one check that let it through. Numbers must be in plain decimal form: "+5" and "05" are
    // refused although a lenient conversion would read both as 5.
    std::string text;
  } cases[] = {
      {"other type", "type: stop pid: 5 ppid: 1 path: p name: n cmdline: c"},
      {"no path", "type: exit pid: 5 ppid: 1 name: n cmdline: c"},
      {"no name", "type: exit pid: 5 ppid: 1 path: p cmdline: c"},
      {"no command line", "type: exit pid: 5 ppid: 1 path: p name: n"},
      {"double space", "type: exit pid:  5 ppid: 1 path: p name: n cmdline: c"},
      {"plus sign", "type: exit pid: +5 ppid: 1 path: p name: n cmdline: c"},
      {"leading zero", "type: exit pid: 05 ppid: 1 path: p name: n cmdline: c"},
      {"cut short", "type: exit pid: 5 ppid:"},
      {"other text", "Possibly lost 3 samples"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    artifacts::Line line;
    EXPECT_FALSE(artifacts::parse_line(c.text, line));
  }
}

TEST(Artifacts, ReadsExpectedCounts) {
  auto facts = artifacts::Facts::of_text(
      "trigger 10 1\nexpect children 23\nchild 11\nexpect lines 5\n");
  struct Case {
    const char* what;
    // -1 stands for "no such count". "child" gives -1 although the text has a child row, because
    // only rows that begin with "expect" count here.
    long count;
  } cases[] = {{"children", 23}, {"lines", 5}, {"child", -1}, {"rate", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(facts.expected(c.what), c.count);
  }
  // A row cut off before its number reads as absent too, not as an expected count of 0.
  EXPECT_EQ(artifacts::Facts::of_text("expect children\n").expected("children"),
            -1);
  EXPECT_EQ(artifacts::Facts::of_text("").expected("children"), -1);
}

TEST(Artifacts, ReadsFactsByKey) {
  // The blank line in the middle must neither end the reading nor add a row: child 12 and rate
  // come after it.
  auto facts = artifacts::Facts::of_text(
      "trigger 10 1\nchild 11 0.5\n\nchild 12 0.7\nrate 95.5\n");
  // Rows of one key are gathered in the order of the text, and the pid is the first word after the
  // key.
  EXPECT_EQ(facts.pids("child"), (std::vector<int>{11, 12}));
  EXPECT_EQ(facts.pids("trigger"), (std::vector<int>{10}));
  // A row leaves out its key, so the second child row is {"12", "0.7"} and not {"child", "12",
  // "0.7"}.
  EXPECT_EQ(facts.rows("child").at(1), (std::vector<std::string>{"12", "0.7"}));
  EXPECT_EQ(facts.value("rate"), "95.5");
  EXPECT_EQ(facts.value("killed"), "");
  EXPECT_TRUE(facts.pids("killed").empty());
}

// Each case keeps its running snapshot in its own directory; the marks are
// read from the one named, and from the suite's own where none is. The
// kprobes that a trampoline's way shares do not make it the kprobes' way.
TEST(Artifacts, ReadsTheRunningSnapshotNamed) {
  const std::string KRETFUNC = "12: tracing  name kretfunc__x  tag 1\n",
                    KFUNC = "13: tracing  name kfunc__y  tag 2\n",
                    START = "14: kprobe  name trace_process_s  tag 3\n",
                    EXIT = "15: kprobe  name trace_process_e  tag 4\n";
  // Each case's snapshot in a directory of its own, and the kind read from
  // it; the suite's own snapshot, outside them, fits none.
  const struct {
    const char* dir;
    std::string progs;
    const char* kind;
  } snapshots[] = {
      {"one", KRETFUNC + KFUNC + START, "tracing"},
      {"two", START + EXIT, "kprobe"},
      {"four", KRETFUNC + KFUNC, "trampolines"},
      {"five", KRETFUNC + START + EXIT, ""},
      // amd64's: an exit kprobe on the 32-bit entry too.
      {"six", KRETFUNC + KFUNC + START + EXIT, "tracing"},
  };
  char dir[] = "/tmp/artifacts_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  for (const auto& snapshot : snapshots) {
    const std::string sub = std::string(dir) + "/" + snapshot.dir;
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    std::ofstream(sub + "/running.progs") << snapshot.progs;
  }
  std::ofstream(std::string(dir) + "/running.progs") << KRETFUNC + START;
  ASSERT_EQ(setenv("PROCWATCH_ARTIFACTS", dir, 1), 0);
  for (const auto& snapshot : snapshots) {
    EXPECT_EQ(artifacts::kind_attached(std::string(snapshot.dir) + "/running"),
              snapshot.kind)
        << snapshot.dir;
  }
  EXPECT_EQ(artifacts::kind_attached(), "");
  EXPECT_EQ(artifacts::kind_attached("three/running"), "");
  for (const auto& snapshot : snapshots) {
    EXPECT_TRUE(*snapshot.kind == '\0' || artifacts::is_kind(snapshot.kind));
  }
  EXPECT_FALSE(artifacts::is_kind("kprobes"));
  EXPECT_EQ(artifacts::kinds(), "kprobe, tracepoint, tracing, trampolines");
  const artifacts::ProbeSource& progs = artifacts::BPFTOOL_SOURCES.at(0);
  artifacts::expect_attached(progs, "tracing", "one/running");
  artifacts::expect_attached(progs, "kprobe", "two/running");
  artifacts::expect_attached(progs, "tracing", "six/running");
  EXPECT_NONFATAL_FAILURE(artifacts::expect_attached(progs, "tracing"),
                          "tracing  name kfunc__");
  EXPECT_NONFATAL_FAILURE(
      artifacts::expect_attached(progs, "kprobe", "five/running"),
      "tracing  name kretfunc__");
  unsetenv("PROCWATCH_ARTIFACTS");
  ASSERT_EQ(system(("rm -rf " + std::string(dir)).c_str()), 0);
}

}  // namespace
