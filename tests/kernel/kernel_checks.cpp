// Checks what procwatch printed in the real-kernel runs of guest-suite.sh.
// Values are read from /proc when a record is handled, so fields that race
// with the process are checked against the set of values they may take.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "artifacts.h"

namespace {

// Set by guest-suite.sh.
std::string env(const char* name) {
  const char* value = getenv(name);
  return value ? value : "";
}

using artifacts::artifact;
using artifacts::lines_of;

using artifacts::Line;

// One run's report lines, by pid.
struct Report {
  std::vector<std::string> malformed;
  std::multimap<int, Line> by_pid;
  bool complete = false;  // ends with a whole line

  explicit Report(const std::string& run) {
    std::string out = artifact(run + "/out");
    complete = !out.empty() && out.back() == '\n';
    for (const std::string& text : lines_of(out)) {
      Line line;
      if (!artifacts::parse_line(text, line)) {
        malformed.push_back(text);
        continue;
      }
      by_pid.emplace(line.pid, line);
    }
  }
  std::vector<Line> of(int pid, const std::string& type) const {
    return artifacts::lines_of_pid(by_pid, pid, type);
  }
};

// "key value" lines written by pw-trigger.
std::multimap<std::string, std::string> facts(const std::string& name) {
  std::multimap<std::string, std::string> found;
  for (const std::string& line : lines_of(artifact(name))) {
    auto space = line.find(' ');
    if (space != std::string::npos) {
      found.emplace(line.substr(0, space), line.substr(space + 1));
    }
  }
  return found;
}

std::vector<int> pids(const std::multimap<std::string, std::string>& f,
                      const std::string& key) {
  std::vector<int> found;
  auto [begin, end] = f.equal_range(key);
  for (auto it = begin; it != end; ++it) found.push_back(std::stoi(it->second));
  return found;
}

std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? resolved : path;
}

std::string last_line(const std::string& text) {
  auto lines = lines_of(text);
  return lines.empty() ? "" : lines.back();
}

const char* TRIGGER_NAME = "pw-trigger";
const char* TARGET_NAME = "pw-target";

// One run of pw-trigger's workload under procwatch, stopped by a signal.
class Workload : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ASSERT_EQ(trigger_.count("trigger"), 1u) << "workload did not run";
    trigger_pid_ = std::stoi(trigger_.find("trigger")->second);
  }
  std::string run_ = GetParam();
  Report report_{run_};
  std::multimap<std::string, std::string> trigger_ = facts(run_ + "/trigger");
  long children_ =
      artifacts::expected_count(artifact(run_ + "/trigger"), "children");
  int trigger_pid_ = 0;
  // As the suite started it: argv[0] is the path it was given.
  std::string trigger_argv0_ = env("PROCWATCH_TRIGGER");
  std::string trigger_exe_ = real_path(trigger_argv0_);
};

TEST_P(Workload, ChildrenStartAndExitAsAllowed) {
  std::vector<int> children = pids(trigger_, "child");
  ASSERT_GT(children_, 0) << "no count in the facts";
  ASSERT_EQ(children.size(), static_cast<size_t>(children_));

  // These children exit at once, so a record may be handled during or after
  // the exit: then the line is dropped, or shows only part of the process
  // (an entry that opens but can no longer be read gives an empty text).
  // The trigger's own image is never allowed: the record comes after the
  // exec.
  std::string target = real_path(artifacts::dir() + "/pw-target");
  const std::set<std::string> names{TARGET_NAME, "", "unknown"};
  const std::set<std::string> cmdlines{TARGET_NAME, "", "unknown"};
  const std::set<std::string> exit_paths{target, "unknown"};

  for (int child : children) {
    SCOPED_TRACE("child " + std::to_string(child));
    auto exits = report_.of(child, "exit");
    ASSERT_EQ(exits.size(), 1u);
    const Line& exit = exits[0];
    EXPECT_EQ(exit.ppid, trigger_pid_);
    EXPECT_TRUE(exit_paths.count(exit.path)) << exit.text;
    EXPECT_TRUE(names.count(exit.name)) << exit.text;
    EXPECT_TRUE(cmdlines.count(exit.cmdline)) << exit.text;

    auto starts = report_.of(child, "start");
    EXPECT_LE(starts.size(), 1u);
    for (const Line& start : starts) {
      EXPECT_EQ(start.ppid, trigger_pid_);
      EXPECT_EQ(start.path, target) << start.text;
      EXPECT_TRUE(names.count(start.name)) << start.text;
      EXPECT_TRUE(cmdlines.count(start.cmdline)) << start.text;
    }
  }
}

TEST_P(Workload, FailedExecveShowsCallersImage) {
  std::vector<int> failer = pids(trigger_, "failer");
  ASSERT_EQ(failer.size(), 1u);
  std::string expected = "type: start pid: " + std::to_string(failer[0]) +
                         " ppid: " + std::to_string(trigger_pid_) +
                         " path: " + trigger_exe_ + " name: " + TRIGGER_NAME +
                         " cmdline: " + trigger_argv0_;
  auto starts = report_.of(failer[0], "start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].text, expected);
  EXPECT_EQ(report_.of(failer[0], "exit").size(), 1u);
}

TEST_P(Workload, SigkilledChildHasNoExitLine) {
  std::vector<int> killed = pids(trigger_, "killed");
  ASSERT_EQ(killed.size(), 1u);
  EXPECT_EQ(report_.by_pid.count(killed[0]), 0u);
}

TEST_P(Workload, StopsCleanlyWithWholeOutput) {
  EXPECT_EQ(artifact(run_ + "/status"), "0\n") << artifact(run_ + "/err");
  EXPECT_TRUE(report_.complete) << "output does not end with a whole line";
  EXPECT_TRUE(report_.malformed.empty()) << report_.malformed[0];
  ASSERT_GT(children_, 0) << "no count in the facts";
  EXPECT_GT(report_.by_pid.size(), static_cast<size_t>(children_) * 2);
}

INSTANTIATE_TEST_SUITE_P(Signals, Workload,
                         testing::Values("sigint", "sigterm"));

// Children that exec at the same moment and stay alive for 3 s: each start
// line must name the started program exactly, and none may be missing.
TEST(Burst, EveryStartNamesTheStartedProgram) {
  Report report("sigint");
  auto burst = facts("sigint/burst");
  std::vector<int> children = pids(burst, "child");
  long expected =
      artifacts::expected_count(artifact("sigint/burst"), "children");
  ASSERT_GT(expected, 0) << "burst did not run";
  ASSERT_EQ(children.size(), static_cast<size_t>(expected));
  int trigger = pids(burst, "trigger").at(0);
  std::string sleeper = real_path(artifacts::dir() + "/pw-sleep");
  for (int child : children) {
    SCOPED_TRACE("child " + std::to_string(child));
    auto starts = report.of(child, "start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].text, "type: start pid: " + std::to_string(child) +
                                  " ppid: " + std::to_string(trigger) +
                                  " path: " + sleeper +
                                  " name: pw-sleep cmdline: pw-burst");
    EXPECT_EQ(report.of(child, "exit").size(), 1u);
  }
}

TEST(Startup, FailuresWriteTheirMessageLast) {
  struct Case {
    const char* run;
    std::string last_line;
  } cases[] = {
      {"bad_compile",
       "Failed to initialize BPF program: Unable to initialize BPF program"},
      {"no_exit",
       "Failed to attach kprobes:  Can't find start of function "
       "trace_process_exit"},
      {"no_table",
       "Error: open_perf_buffer: open_perf_buffer: unable to find "
       "table_storage events"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run);
    std::string run = c.run;
    EXPECT_EQ(artifact(run + "/status"), "1\n");
    EXPECT_EQ(artifact(run + "/out"), "");
    std::string err = artifact(run + "/err");
    EXPECT_EQ(last_line(err), c.last_line) << err;
    EXPECT_TRUE(!err.empty() && err.back() == '\n') << err;
  }
}

bool has_artifact(const std::string& name) {
  return access((artifacts::dir() + "/" + name).c_str(), F_OK) == 0;
}

// Nothing stops this run but its own failed write: guest-suite.sh signals it
// only after waiting in vain, and leaves a mark then.
TEST(Output, FailedWriteEndsTheRun) {
  EXPECT_FALSE(has_artifact("full/signalled"))
      << "the /dev/full run did not end by itself: "
      << artifact("full/signalled");
  std::string err = artifact("full/err");
  EXPECT_EQ(artifact("full/status"), "1\n") << err;
  EXPECT_EQ(last_line(err),
            "Failed to write standard output: No space left on device")
      << err;
  EXPECT_TRUE(!err.empty() && err.back() == '\n') << err;
}

// A start writes nothing of its own to stderr. Debian 12's BCC 0.26 still
// warns about 'nocf_check' in its own helpers against 6.12's x86 headers,
// before core.ebpf.c is compiled; BCC 0.29 and later do not, so on Debian
// 13 stderr stays empty.
TEST(Startup, StderrHoldsNoWarningOfItsOwn) {
  std::ifstream os_release("/etc/os-release");
  std::string line, version;
  while (std::getline(os_release, line)) {
    if (line.rfind("VERSION_ID=", 0) == 0) version = line.substr(11);
  }
  ASSERT_EQ(artifact("sigint/status"), "0\n") << "the SIGINT run failed";
  std::string err = artifact("sigint/err");
  if (version == "\"13\"") {
    EXPECT_EQ(err, "");
    return;
  }
  for (const std::string& text : lines_of(err)) {
    if (text.find("warning:") != std::string::npos ||
        text.find("error:") != std::string::npos) {
      EXPECT_NE(text.find("'nocf_check' attribute ignored"), std::string::npos)
          << text;
    }
  }
}

TEST(Cleanup, NothingLeftBehind) {
  EXPECT_EQ(artifact("sigkill/status"), "137\n");
  std::vector<artifacts::ProbeSource> sources = artifacts::BPFTOOL_SOURCES;
  std::string kind = artifacts::kind_attached();
  int checked = 0;
  for (const artifacts::ProbeSource& source : sources) {
    if (!has_artifact(std::string("running.") + source.name) ||
        !has_artifact(std::string("after.") + source.name)) {
      continue;
    }
    ++checked;
    ASSERT_NE(kind, "") << "neither way shown while polling\n"
                        << artifact("running.progs");
    artifacts::expect_released(source, kind);
  }
  if (checked == 0) {
    GTEST_SKIP() << "no bpftool snapshot: install bpftool";
  }
}

// Trampolines where the kernel can attach them, syscall tracepoints
// elsewhere; which one this kernel must use is given for each platform.
TEST(Probes, AttachedAsExpected) {
  std::string expected = env("PROCWATCH_EXPECT_ATTACH");
  ASSERT_TRUE(expected == "tracing" || expected == "tracepoint")
      << "PROCWATCH_EXPECT_ATTACH must be set to the kind of program this "
         "kernel must attach, tracing or tracepoint; it is '"
      << expected << "'";
  if (!has_artifact("running.progs") || !has_artifact("running.perf")) {
    GTEST_SKIP() << "no bpftool snapshot: install bpftool";
  }
  for (const artifacts::ProbeSource& source : artifacts::BPFTOOL_SOURCES) {
    artifacts::expect_attached(source, expected);
  }
}

// Trampolines are not kprobes either; the kernel's kprobe list stays empty.
TEST(Probes, NoKprobeWhilePolling) {
  if (!has_artifact("running.perf")) {
    GTEST_SKIP() << "no bpftool snapshot: install bpftool";
  }
  artifacts::expect_no_kprobe_while_running();
  if (has_artifact("running.kprobes")) {
    EXPECT_EQ(artifact("running.kprobes"), "");
  }
}

TEST(Storm, EveryExitOnceAndNothingLost) {
  Report report("sigint");
  auto storm = facts("sigint/storm");
  std::vector<int> children = pids(storm, "child");
  long expected =
      artifacts::expected_count(artifact("sigint/storm"), "children");
  ASSERT_GT(expected, 0) << "storm did not run";
  ASSERT_EQ(children.size(), static_cast<size_t>(expected));
  auto exits = artifacts::count_exits(report, children);
  EXPECT_EQ(exits.missing, 0);
  EXPECT_EQ(exits.doubled, 0);
  std::string err = artifact("sigint/err");
  EXPECT_EQ(err.find("Possibly lost"), std::string::npos) << err;
  auto rate = storm.find("rate");
  ASSERT_NE(rate, storm.end());
  std::cout << "storm: " << rate->second << " execs/s\n";
}

}  // namespace
