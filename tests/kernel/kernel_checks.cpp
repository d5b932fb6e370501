// Checks what procwatch printed in the real-kernel runs of guest-suite.sh.
// Values are read from /proc when a record is handled, so fields that race
// with the process are checked against the set of values they may take.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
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

using artifacts::Facts;

// The children of a pw-trigger run, as many as it says it started.
std::vector<int> children_of(const Facts& facts) {
  long expected = facts.expected("children");
  std::vector<int> children = facts.pids("child");
  EXPECT_GT(expected, 0) << "the workload did not run";
  EXPECT_EQ(children.size(), static_cast<size_t>(std::max(expected, 0L)));
  return children;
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
    ASSERT_EQ(trigger_.pids("trigger").size(), 1u) << "workload did not run";
    trigger_pid_ = trigger_.pids("trigger")[0];
  }
  std::string run_ = GetParam();
  Report report_{run_};
  Facts trigger_{run_ + "/trigger"};
  long children_ = trigger_.expected("children");
  int trigger_pid_ = 0;
  // As the suite started it: argv[0] is the path it was given.
  std::string trigger_argv0_ = env("PROCWATCH_TRIGGER");
  std::string trigger_exe_ = real_path(trigger_argv0_);
};

TEST_P(Workload, ChildrenStartAndExitAsAllowed) {
  std::vector<int> children = children_of(trigger_);
  ASSERT_FALSE(children.empty());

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
  std::vector<int> failer = trigger_.pids("failer");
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
  std::vector<int> killed = trigger_.pids("killed");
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
  Facts burst("sigint/burst");
  std::vector<int> children = children_of(burst);
  ASSERT_FALSE(children.empty());
  int trigger = burst.pids("trigger").at(0);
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

// Sleepers pinned to a CPU that came online while procwatch ran: cpu3 was
// offline at its start, cpu2 went offline and back while it polled. Within
// 2 s of the online a pinned exec is reported, and then every one.
class Hotplug : public testing::TestWithParam<const char*> {};

TEST_P(Hotplug, CpuOnlineWhileRunningIsWatched) {
  std::string cpu = GetParam();
  std::string name = "hotplug/" + cpu;
  EXPECT_EQ(artifact(name + ".error"), "");
  Facts found(name);
  std::string watched = found.value("watched");
  ASSERT_NE(watched, "") << "the hotplug run did not get to " << cpu;
  ASSERT_NE(watched, "never")
      << "no exec pinned to " << cpu << " reported within 30 s of its online";
  EXPECT_LE(std::stod(watched), 2.0)
      << "first reported exec on " << cpu << ", s after its online";
  std::cout << cpu << " watched " << watched << " s after its online\n";

  Report report("hotplug");
  std::vector<int> children = children_of(found);
  long expected = found.expected("children");
  ASSERT_FALSE(children.empty());
  std::string sleeper = real_path(artifacts::dir() + "/pw-sleep");
  int reported = 0;
  for (int child : children) {
    for (const Line& start : report.of(child, "start")) {
      if (start.path == sleeper) ++reported;
    }
  }
  EXPECT_EQ(reported, expected) << "pinned execs on " << cpu << " reported";
}

INSTANTIATE_TEST_SUITE_P(Cpus, Hotplug, testing::Values("cpu3", "cpu2"));

TEST(HotplugRun, StopsCleanly) {
  std::string err = artifact("hotplug/err");
  EXPECT_EQ(artifact("hotplug/status"), "0\n") << err;
  EXPECT_EQ(err.find("Error:"), std::string::npos) << err;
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

using artifacts::exists;

// Nothing stops this run but its own failed write: guest-suite.sh signals it
// only after waiting in vain, and leaves a mark then.
TEST(Output, FailedWriteEndsTheRun) {
  EXPECT_FALSE(exists("full/signalled"))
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
// 13 and off x86 stderr stays empty. On big-endian s390x, BCC 0.26
// compares each program's tag in the wrong byte order and says so, two
// lines a program, and nothing else.
TEST(Startup, StderrHoldsNoWarningOfItsOwn) {
  std::ifstream os_release("/etc/os-release");
  std::string line, version;
  while (std::getline(os_release, line)) {
    if (line.rfind("VERSION_ID=", 0) == 0) version = line.substr(11);
  }
  struct utsname machine;
  ASSERT_EQ(uname(&machine), 0);
  ASSERT_EQ(artifact("sigint/status"), "0\n") << "the SIGINT run failed";
  std::string err;
  for (const std::string& text : lines_of(artifact("sigint/err"))) {
    bool tag_noise =
        text.rfind("prog tag mismatch ", 0) == 0 ||
        text ==
            "WARNING: cannot get prog tag, ignore saving source with "
            "program tag";
    if (!(tag_noise && std::string(machine.machine) == "s390x" &&
          version == "\"12\"")) {
      err += text + "\n";
    }
  }
  if (version != "\"12\"" || std::string(machine.machine) != "x86_64") {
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

// The kernel itself frees a process's programs and perf events when it
// ends, SIGKILL included, so this catches only what outlives the process:
// a tracefs probe, a pinned program.
TEST(Cleanup, NothingOutlivesTheProcess) {
  EXPECT_EQ(artifact("sigkill/status"), "137\n");
  std::vector<artifacts::ProbeSource> sources = artifacts::BPFTOOL_SOURCES;
  std::string kind = artifacts::kind_attached();
  int checked = 0;
  for (const artifacts::ProbeSource& source : sources) {
    if (!exists(std::string("running.") + source.name) ||
        !exists(std::string("after.") + source.name)) {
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

// What each run that ended by itself still held once main had returned,
// as the preloaded libpw-at-exit.so recorded it: no program, map, link or
// perf event. After _exit there is no record at all.
TEST(Cleanup, ReleasedBeforeExit) {
  std::istringstream runs(artifact("runs"));
  std::vector<std::string> ended;
  for (std::string run; runs >> run;) {
    if (run != "sigkill") ended.push_back(run);
  }
  ASSERT_GE(ended.size(), 3u)
      << "the suite listed too few runs: '" << artifact("runs") << "'";
  for (const std::string& run : ended) {
    SCOPED_TRACE(run);
    std::string pid = last_line(artifact(run + "/pid"));
    ASSERT_NE(pid, "");
    std::string held = artifact(run + "/released-at-exit." + pid);
    EXPECT_EQ(held, "exit reached\n")
        << (held.empty() ? "no record: exit was never reached" : held);
  }
}

// guest-suite.sh drains each run before it stops it, so that the records
// made before have been handled; a drain that timed out says so here.
TEST(Suite, EveryDrainSawItsMarker) {
  ASSERT_TRUE(exists("drain.timeouts")) << "the suite did not start";
  EXPECT_EQ(artifact("drain.timeouts"), "");
}

// Trampolines where the kernel can attach them, syscall tracepoints
// elsewhere; which one this kernel must use is given for each platform.
TEST(Probes, AttachedAsExpected) {
  std::string expected = env("PROCWATCH_EXPECT_ATTACH");
  ASSERT_TRUE(expected == "tracing" || expected == "tracepoint")
      << "PROCWATCH_EXPECT_ATTACH must be set to the kind of program this "
         "kernel must attach, tracing or tracepoint; it is '"
      << expected << "'";
  if (!exists("running.progs") || !exists("running.perf")) {
    GTEST_SKIP() << "no bpftool snapshot: install bpftool";
  }
  for (const artifacts::ProbeSource& source : artifacts::BPFTOOL_SOURCES) {
    artifacts::expect_attached(source, expected);
  }
}

// Trampolines are not kprobes either; the kernel's kprobe list stays as it
// was before procwatch started (powerpc registers one of its own at boot).
TEST(Probes, NoKprobeWhilePolling) {
  if (!exists("running.perf")) {
    GTEST_SKIP() << "no bpftool snapshot: install bpftool";
  }
  artifacts::expect_no_kprobe_while_running();
  if (exists("running.kprobes")) {
    ASSERT_TRUE(exists("before.kprobes")) << "no kprobe list from before";
    EXPECT_EQ(artifact("running.kprobes"), artifact("before.kprobes"));
  }
}

TEST(Storm, EveryExitOnceAndNothingLost) {
  Report report("sigint");
  Facts storm("sigint/storm");
  std::vector<int> children = children_of(storm);
  ASSERT_FALSE(children.empty());
  auto exits = artifacts::count_exits(report, children);
  EXPECT_EQ(exits.missing, 0);
  EXPECT_EQ(exits.doubled, 0);
  std::string err = artifact("sigint/err");
  EXPECT_EQ(err.find("Possibly lost"), std::string::npos) << err;
  ASSERT_NE(storm.value("rate"), "");
  std::cout << "storm: " << storm.value("rate") << " execs/s\n";
}

}  // namespace
