// Checks what procwatch printed in the real-kernel cases of
// tests/kernel/cases, as guest-suite.sh ran them: for each case that ran
// here, the checks it names, as CASE.Group.Check.
//   kernel_checks [GTEST_FLAG...] CASES     the checks
//   kernel_checks --plan CASES              what guest-suite.sh runs
// Values are read from /proc when a record is handled, so fields that race
// with the process are checked against the set of values they may take.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "artifacts.h"
#include "cases.h"

namespace {

// Set by guest-suite.sh, and by the platform for the facts of its own.
std::string env(const char* name) {
  const char* value = getenv(name);
  return value ? value : "";
}

using artifacts::artifact;
using artifacts::exists;
using artifacts::Facts;
using artifacts::Line;
using artifacts::lines_of;

// One case as it ran: its directory among the artifacts, and what its
// stanza gives the check.
struct CaseRun {
  std::string name, message, arg;
  std::string file(const std::string& what) const { return name + "/" + what; }
};

// One run's report lines, by pid.
struct Report {
  std::vector<std::string> malformed;
  std::multimap<int, Line> by_pid;
  bool complete = false;  // ends with a whole line

  explicit Report(const CaseRun& run) {
    std::string out = artifact(run.file("out"));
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
struct Workload {
  explicit Workload(const CaseRun& run)
      : run(run), report(run), trigger(run.file("trigger")) {}
  // The precondition of each check of the workload.
  void SetUp() {
    ASSERT_EQ(trigger.pids("trigger").size(), 1u) << "workload did not run";
    trigger_pid = trigger.pids("trigger")[0];
  }
  const CaseRun& run;
  Report report;
  Facts trigger;
  long children = trigger.expected("children");
  int trigger_pid = 0;
  // As the suite started it: argv[0] is the path it was given.
  std::string trigger_argv0 = env("PROCWATCH_TRIGGER");
  std::string trigger_exe = real_path(trigger_argv0);
};

void children_start_and_exit_as_allowed(const CaseRun& run) {
  Workload w(run);
  ASSERT_NO_FATAL_FAILURE(w.SetUp());
  std::vector<int> children = children_of(w.trigger);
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
    auto exits = w.report.of(child, "exit");
    ASSERT_EQ(exits.size(), 1u);
    const Line& exit = exits[0];
    EXPECT_EQ(exit.ppid, w.trigger_pid);
    EXPECT_TRUE(exit_paths.count(exit.path)) << exit.text;
    EXPECT_TRUE(names.count(exit.name)) << exit.text;
    EXPECT_TRUE(cmdlines.count(exit.cmdline)) << exit.text;

    auto starts = w.report.of(child, "start");
    EXPECT_LE(starts.size(), 1u);
    for (const Line& start : starts) {
      EXPECT_EQ(start.ppid, w.trigger_pid);
      EXPECT_EQ(start.path, target) << start.text;
      EXPECT_TRUE(names.count(start.name)) << start.text;
      EXPECT_TRUE(cmdlines.count(start.cmdline)) << start.text;
    }
  }
}

void failed_execve_shows_callers_image(const CaseRun& run) {
  Workload w(run);
  ASSERT_NO_FATAL_FAILURE(w.SetUp());
  std::vector<int> failer = w.trigger.pids("failer");
  ASSERT_EQ(failer.size(), 1u);
  std::string expected = "type: start pid: " + std::to_string(failer[0]) +
                         " ppid: " + std::to_string(w.trigger_pid) +
                         " path: " + w.trigger_exe + " name: " + TRIGGER_NAME +
                         " cmdline: " + w.trigger_argv0;
  auto starts = w.report.of(failer[0], "start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].text, expected);
  EXPECT_EQ(w.report.of(failer[0], "exit").size(), 1u);
}

void sigkilled_child_has_no_exit_line(const CaseRun& run) {
  Workload w(run);
  ASSERT_NO_FATAL_FAILURE(w.SetUp());
  std::vector<int> killed = w.trigger.pids("killed");
  ASSERT_EQ(killed.size(), 1u);
  EXPECT_EQ(w.report.by_pid.count(killed[0]), 0u);
}

void stops_cleanly_with_whole_output(const CaseRun& run) {
  Workload w(run);
  ASSERT_NO_FATAL_FAILURE(w.SetUp());
  EXPECT_EQ(artifact(run.file("status")), "0\n") << artifact(run.file("err"));
  EXPECT_TRUE(w.report.complete) << "output does not end with a whole line";
  EXPECT_TRUE(w.report.malformed.empty()) << w.report.malformed[0];
  ASSERT_GT(w.children, 0) << "no count in the facts";
  EXPECT_GT(w.report.by_pid.size(), static_cast<size_t>(w.children) * 2);
}

// Children that exec at the same moment and stay alive for 3 s: each start
// line must name the started program exactly, and none may be missing.
void every_start_names_the_started_program(const CaseRun& run) {
  Report report(run);
  Facts burst(run.file("burst"));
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

// Sleepers pinned to the CPU ARG, which came online while procwatch ran
// (offline at its start, or offline and back while it polled): within 2 s
// of the online a pinned exec is reported, and then every one.
void cpu_online_while_running_is_watched(const CaseRun& run) {
  std::string cpu = "cpu" + run.arg;
  EXPECT_EQ(artifact(run.file(cpu + ".error")), "");
  Facts found(run.file(cpu));
  std::string watched = found.value("watched");
  ASSERT_NE(watched, "") << "the hotplug run did not get to " << cpu;
  ASSERT_NE(watched, "never")
      << "no exec pinned to " << cpu << " reported within 30 s of its online";
  EXPECT_LE(std::stod(watched), 2.0)
      << "first reported exec on " << cpu << ", s after its online";
  std::cout << cpu << " watched " << watched << " s after its online\n";

  Report report(run);
  std::vector<int> children = children_of(found);
  long expected = found.expected("children");
  ASSERT_FALSE(children.empty());
  std::string sleeper = real_path(artifacts::dir() + "/pw-sleep");
  // A child is counted once: taskset's own start line, handled after its
  // exec, shows the sleeper's path too.
  int reported = 0;
  for (int child : children) {
    bool seen = false;
    for (const Line& start : report.of(child, "start")) {
      seen = seen || start.path == sleeper;
    }
    reported += seen;
  }
  EXPECT_EQ(reported, expected) << "pinned execs on " << cpu << " reported";
}

// Execs pinned to each present CPU, started before or after the case's
// changes, or amid them (guest-suite.sh's mark ARG): each CPU is watched,
// so every marker, which execs once and on its CPU, has one start line.
void every_cpu_reported(const CaseRun& run) {
  Facts marks(run.file(run.arg + ".marks"));
  long expected = marks.expected("markers");
  ASSERT_GT(expected, 0) << "the case did not mark the CPUs " << run.arg;
  auto rows = marks.rows("marker");
  EXPECT_EQ(rows.size(), static_cast<size_t>(expected));
  Report report(run);
  std::string sleeper = real_path(artifacts::dir() + "/pw-sleep");
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 2u);
    if (row[1] == "offline") {
      ADD_FAILURE() << "CPU " << row[0] << " was offline when marked";
      continue;
    }
    int reported = 0;
    for (const Line& start : report.of(std::stoi(row[1]), "start")) {
      reported += start.path == sleeper;
    }
    EXPECT_EQ(reported, 1) << (reported ? "more than one line" : "no line")
                           << " for the marker on CPU " << row[0] << " (pid "
                           << row[1] << ")";
  }
}

// guest-suite.sh's flip: every change was made, and the online list read
// the same after them as before.
void flips_left_the_list_as_it_was(const CaseRun& run) {
  EXPECT_EQ(artifact(run.file("flip.error")), "");
  std::string before = artifact(run.file("flip.before"));
  ASSERT_NE(before, "") << "the case did not flip a CPU";
  EXPECT_EQ(artifact(run.file("flip.after")), before);
}

// The PM test mode's suspend went through, as guest-suite.sh's suspend
// recorded it.
void suspend_went_through(const CaseRun& run) {
  Facts suspend(run.file("suspend"));
  EXPECT_NE(suspend.value("suspended"), "") << artifact(run.file("suspend"));
}

// A storm pinned to a CPU that stayed online while other CPUs went off and
// back (guest-suite.sh's storm_across): every child of it has one exit
// line, as no record may be lost while a buffer is replaced, and at most
// one start line: a start read once its short-lived process is gone is
// dropped by design, so only the exits count exactly.
void every_exit_once_across(const CaseRun& run) {
  Report report(run);
  Facts storm(run.file("storm"));
  std::vector<int> children = children_of(storm);
  ASSERT_FALSE(children.empty());
  EXPECT_EQ(artifact(run.file("flips.error")), "");
  std::string flips = Facts(run.file("flips")).value("flips");
  ASSERT_NE(flips, "") << "no change was made across the storm";
  EXPECT_GT(std::stol(flips), 0) << "the storm ended before any change";
  auto exits = artifacts::count_exits(report, children);
  int starts = 0, doubled = 0;
  for (int child : children) {
    size_t started = report.of(child, "start").size();
    starts += started == 1;
    doubled += started > 1;
  }
  EXPECT_EQ(exits.missing, 0) << "exit lines missing, of " << children.size();
  EXPECT_EQ(exits.doubled, 0) << "children with two exit lines";
  EXPECT_EQ(doubled, 0) << "children with two start lines";
  std::string err = artifact(run.file("err"));
  EXPECT_EQ(err.find("Possibly lost"), std::string::npos) << err;
  std::cout << "storm of " << children.size() << " across " << flips
            << " changes: " << exits.missing << " exits missing, " << starts
            << " starts printed\n";
}

void hotplug_run_stops_cleanly(const CaseRun& run) {
  std::string err = artifact(run.file("err"));
  EXPECT_EQ(artifact(run.file("status")), "0\n") << err;
  EXPECT_EQ(err.find("Error:"), std::string::npos) << err;
}

// Its MESSAGE is the last line of a start that fails.
void failures_write_their_message_last(const CaseRun& run) {
  EXPECT_EQ(artifact(run.file("status")), "1\n");
  EXPECT_EQ(artifact(run.file("out")), "");
  std::string err = artifact(run.file("err"));
  EXPECT_EQ(last_line(err), run.message) << err;
  EXPECT_TRUE(!err.empty() && err.back() == '\n') << err;
}

// Nothing stops this run but its own failed write, whose message is its
// MESSAGE: guest-suite.sh kills a run that is to end by itself only past
// its TIMEOUT, and the case then fails for it.
void failed_write_ends_the_run(const CaseRun& run) {
  std::string err = artifact(run.file("err"));
  EXPECT_EQ(artifact(run.file("status")), "1\n") << err;
  EXPECT_EQ(last_line(err), run.message) << err;
  EXPECT_TRUE(!err.empty() && err.back() == '\n') << err;
}

// A start writes nothing of its own to stderr; PROCWATCH_STDERR_NOISE says
// what BCC itself may write there on this platform. nocf_check: Debian
// 12's BCC 0.26 warns about 'nocf_check' in its own helpers against newer
// kernel headers, before core.ebpf.c is compiled (BCC 0.29 and later do
// not). prog_tag: on a big-endian machine BCC 0.26 compares each program's
// tag in the wrong byte order and says so, two lines a program, and
// nothing else. none: stderr stays empty.
void stderr_holds_no_warning_of_its_own(const CaseRun& run) {
  std::string noise = env("PROCWATCH_STDERR_NOISE");
  ASSERT_TRUE(noise == "none" || noise == "nocf_check" || noise == "prog_tag")
      << "PROCWATCH_STDERR_NOISE must be set to what BCC may write to "
         "stderr at start here, none, nocf_check or prog_tag; it is '"
      << noise << "'";
  ASSERT_EQ(artifact(run.file("status")), "0\n") << "the run failed";
  std::string err;
  for (const std::string& text : lines_of(artifact(run.file("err")))) {
    bool tag_noise =
        text.rfind("prog tag mismatch ", 0) == 0 ||
        text ==
            "WARNING: cannot get prog tag, ignore saving source with "
            "program tag";
    if (!(tag_noise && noise == "prog_tag")) err += text + "\n";
  }
  if (noise != "nocf_check") {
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
// a tracefs probe, a pinned program. Its running snapshot against the
// suite's after, once every run has ended.
void nothing_outlives_the_process(const CaseRun& run) {
  EXPECT_EQ(artifact(run.file("status")), "137\n");
  std::string running = run.file("running");
  std::string kind = artifacts::kind_attached(running);
  int checked = 0;
  for (const artifacts::ProbeSource& source : artifacts::BPFTOOL_SOURCES) {
    if (!exists(running + "." + source.name) ||
        !exists(std::string("after.") + source.name)) {
      continue;
    }
    ++checked;
    ASSERT_NE(kind, "") << "neither way shown while polling\n"
                        << artifact(running + ".progs");
    artifacts::expect_released(source, kind, running);
  }
  if (checked == 0) {
    GTEST_SKIP() << "no bpftool snapshot: install bpftool";
  }
}

// What the run still held once main had returned, as the preloaded
// libpw-at-exit.so recorded it: no program, map, link or perf event. After
// _exit there is no record at all. Nor, once it has ended, any probe event
// in tracefs that BCC named after its pid, which would outlive it.
void released_before_exit(const CaseRun& run) {
  std::string pid = last_line(artifact(run.file("pid")));
  ASSERT_NE(pid, "");
  std::string held = artifact(run.file("released-at-exit." + pid));
  EXPECT_EQ(held, "exit reached\n")
      << (held.empty() ? "no record: exit was never reached" : held);
  const std::regex own(".*_bcc_" + pid + "([^0-9].*)?");
  for (const char* kind : {"kprobe", "uprobe"}) {
    std::string events = run.file(std::string("ended.") + kind + "_events");
    ASSERT_TRUE(exists(events)) << "no " << kind << " events once it ended";
    for (const std::string& event : lines_of(artifact(events))) {
      EXPECT_FALSE(std::regex_match(event, own))
          << "left in tracefs: " << event;
    }
  }
}

// guest-suite.sh drains a run before it stops it, so that the records
// made before have been handled; a drain that timed out says so here.
void every_drain_saw_its_marker(const CaseRun& run) {
  ASSERT_TRUE(exists(run.file("drain.timeouts"))) << "the case did not start";
  EXPECT_EQ(artifact(run.file("drain.timeouts")), "");
}

// Each mark of the kind `expected` in both of bpftool's views of the
// running snapshot, no other kind's, and the exec tracepoint beside
// trampolines and kprobes.
void expect_attached_as(const CaseRun& run, const std::string& expected) {
  std::string running = run.file("running");
  for (const artifacts::ProbeSource& source : artifacts::BPFTOOL_SOURCES) {
    artifacts::expect_attached(source, expected, running);
    std::string shown = artifact(running + "." + source.name);
    EXPECT_EQ(
        shown.find(artifacts::EXEC_MARKS.at(source.name)) != std::string::npos,
        expected != "tracepoint")
        << source.name << ": " << artifacts::EXEC_MARKS.at(source.name) << "\n"
        << shown;
  }
}

// Trampolines where the kernel can attach them, kprobes where not, the
// exec tracepoint with either, and syscall tracepoints where neither
// attaches; which one this kernel must use is given for each platform.
void attached_as_expected(const CaseRun& run) {
  std::string expected = env("PROCWATCH_EXPECT_ATTACH");
  ASSERT_TRUE(artifacts::is_kind(expected))
      << "PROCWATCH_EXPECT_ATTACH must be set to the kind of program this "
         "kernel must attach, one of "
      << artifacts::kinds() << "; it is '" << expected << "'";
  std::string running = run.file("running");
  if (!exists(running + ".progs") || !exists(running + ".perf")) {
    GTEST_SKIP() << "no bpftool snapshot: install bpftool";
  }
  expect_attached_as(run, expected);
}

// The kernel's kprobe list as a run that attached `expected` leaves it.
// Tracepoints and trampolines are not kprobes, and where they alone are the
// way the list stays as it was before procwatch started (the kernel may
// register one of its own at boot). Otherwise each of procwatch's kprobes
// is on a function of execve or execveat, at its return, or at the entry
// of one of exit_group; where the native execve and exit_group have their
// trampolines, neither has a kprobe.
void expect_kprobes_as(const CaseRun& run, const std::string& expected) {
  std::string running = run.file("running");
  if (expected == "tracepoint" || expected == "trampolines") {
    EXPECT_EQ(artifact(running + ".perf").find("kprobe"), std::string::npos)
        << artifact(running + ".perf");
    if (exists(running + ".kprobes")) {
      ASSERT_TRUE(exists("before.kprobes")) << "no kprobe list from before";
      EXPECT_EQ(artifact(running + ".kprobes"), artifact("before.kprobes"));
    }
    return;
  }
  ASSERT_TRUE(exists(running + ".kprobes") && exists("before.kprobes"))
      << "no kprobe list: mount debugfs at /sys/kernel/debug";
  std::vector<std::string> added = artifacts::kprobes_added(
      artifact("before.kprobes"), artifact(running + ".kprobes"));
  const std::regex watched(
      "r [a-z0-9_]*sys_execve(at)?|k [a-z0-9_]*sys_exit_group");
  bool returns = false, entries = false;
  for (const std::string& probe : added) {
    EXPECT_TRUE(std::regex_match(probe, watched)) << probe;
    if (expected == "tracing") {
      for (const char* call : {"execve", "exit_group"}) {
        EXPECT_NE(probe.substr(2), env("PROCWATCH_NATIVE_PREFIX") + call);
      }
    }
    returns = returns || probe[0] == 'r';
    entries = entries || probe[0] == 'k';
  }
  // Where the native exit_group has its trampoline, an exit kprobe is only
  // on another entry, which some architectures lack.
  EXPECT_TRUE(returns && (entries || expected == "tracing"))
      << artifact(running + ".kprobes");
}

void kprobes_only_on_the_watched_calls(const CaseRun& run) {
  if (!exists(run.file("running") + ".perf")) {
    GTEST_SKIP() << "no bpftool snapshot: install bpftool";
  }
  expect_kprobes_as(run, env("PROCWATCH_EXPECT_ATTACH"));
}

// While it polls, procwatch waits in the platform's epoll call, by the
// number that support/polling.sh looks for where the kernel's wchan shows
// no name: a wrong number in the table would pass unseen there.
void waits_in_the_platforms_epoll_call(const CaseRun& run) {
  std::set<std::string> calls{"441"};  // epoll_pwait2, on every platform
  std::istringstream given(env("PROCWATCH_EPOLL_CALLS"));
  for (std::string call; given >> call;) calls.insert(call);
  ASSERT_GT(calls.size(), 1u) << "PROCWATCH_EPOLL_CALLS is not set";
  int numbered = 0, waiting = 0;
  for (const std::string& call :
       lines_of(artifact(run.file("poll.syscalls")))) {
    if (call.empty() || !std::isdigit(static_cast<unsigned char>(call[0]))) {
      continue;  // "running": in no syscall at that moment
    }
    ++numbered;
    waiting += calls.count(call);
  }
  ASSERT_GE(numbered, 3) << artifact(run.file("poll.syscalls"));
  EXPECT_GT(waiting * 2, numbered) << "mostly in another syscall than "
                                   << env("PROCWATCH_EPOLL_CALLS") << ":\n"
                                   << artifact(run.file("poll.syscalls"));
}

void every_exit_once_and_nothing_lost(const CaseRun& run) {
  Report report(run);
  Facts storm(run.file("storm"));
  std::vector<int> children = children_of(storm);
  ASSERT_FALSE(children.empty());
  auto exits = artifacts::count_exits(report, children);
  EXPECT_EQ(exits.missing, 0);
  EXPECT_EQ(exits.doubled, 0);
  std::string err = artifact(run.file("err"));
  EXPECT_EQ(err.find("Possibly lost"), std::string::npos) << err;
  ASSERT_NE(storm.value("rate"), "");
  std::cout << "storm: " << storm.value("rate") << " execs/s\n";
}

// A run whose way to attach is named by ARG, not by the platform: one that
// cannot see the kernel's BTF takes kprobes, on the functions that
// /proc/kallsyms names, where the platform's kernel takes trampolines.
void attached_as(const CaseRun& run) {
  ASSERT_TRUE(artifacts::is_kind(run.arg))
      << "Attach.WayTaken/" << run.arg << ": one of " << artifacts::kinds();
  std::string running = run.file("running");
  ASSERT_TRUE(exists(running + ".progs") && exists(running + ".perf"))
      << "no bpftool snapshot while it polled: snapshot running in its RUN";
  expect_attached_as(run, run.arg);
  expect_kprobes_as(run, run.arg);
}

// The lines that procwatch itself writes to stderr, each of which starts
// with one of these (README, Start-up messages); BCC's and the C library's
// do not.
const char* const OWN_MESSAGES[] = {"Failed to open ",
                                    "Failed to read ",
                                    "Failed to initialize BPF program: ",
                                    "Failed to attach kprobes: ",
                                    "Error: open_perf_buffer: ",
                                    "Failed to write standard output: ",
                                    "Failed to poll the perf buffer: ",
                                    "Failed to notify systemd: "};

bool own_message(const std::string& text) {
  for (const char* own : OWN_MESSAGES) {
    if (text.rfind(own, 0) == 0) return true;
  }
  return false;
}

// A run that ends by itself with its MESSAGE and nothing else of its own:
// status 1 (an abort in BCC's end would be 134), no line on stdout, MESSAGE
// the last line of stderr and no other message of procwatch's before it,
// where BCC's own lines may come. Nothing of its stays: bpftool lists no
// program or perf event of any run once every run has ended.
void ends_with_its_message_alone(const CaseRun& run) {
  std::string err = artifact(run.file("err"));
  EXPECT_EQ(artifact(run.file("status")), "1\n") << err;
  EXPECT_EQ(artifact(run.file("out")), "");
  EXPECT_EQ(last_line(err), run.message) << err;
  EXPECT_TRUE(!err.empty() && err.back() == '\n') << err;
  std::vector<std::string> lines = lines_of(err);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_FALSE(own_message(lines[i])) << "another message: " << lines[i];
  }
  for (const artifacts::ProbeSource& source : artifacts::BPFTOOL_SOURCES) {
    std::string after = std::string("after.") + source.name;
    ASSERT_TRUE(exists(after)) << "no bpftool snapshot once the runs ended";
    std::string shown = artifact(after);
    std::vector<std::string> marks{artifacts::EXEC_MARKS.at(source.name)};
    for (const auto& [kind, of_kind] : source.marks) {
      marks.insert(marks.end(), of_kind.begin(), of_kind.end());
    }
    for (const std::string& mark : marks) {
      EXPECT_EQ(shown.find(mark), std::string::npos) << mark << "\n" << shown;
    }
  }
}

// guest-suite.sh's pinned_storm: two loops on each CPU whose children
// (pw-exit) exit at once, so that procwatch must win a CPU from them to
// read each start's /proc entries before the child is gone. A start that
// loses is dropped by design; one in 200 may be, where ordinary priority
// lost from one in 25 to one in two.
void nearly_every_start_and_every_exit(const CaseRun& run) {
  Report report(run);
  Facts storm(run.file("pinned_storm"));
  std::vector<int> children = children_of(storm);
  ASSERT_FALSE(children.empty());
  ASSERT_EQ(children.size(), static_cast<size_t>(storm.expected("children")));
  std::string target = real_path(artifacts::dir() + "/pw-exit");
  auto exits = artifacts::count_exits(report, children);
  size_t started = 0, doubled = 0;
  for (int child : children) {
    auto starts = report.of(child, "start");
    started += starts.size() == 1 && starts[0].path == target;
    doubled += starts.size() > 1;
  }
  EXPECT_EQ(exits.missing, 0) << "exit lines missing, of " << children.size();
  EXPECT_EQ(exits.doubled, 0) << "children with two exit lines";
  EXPECT_EQ(doubled, 0u) << "children with two start lines";
  EXPECT_GE(started * 1000, children.size() * 995)
      << "start lines of the storm's children";
  std::cout << "pinned storm: " << started << " of " << children.size()
            << " starts, " << children.size() - exits.missing << " exits, "
            << storm.value("rate") << " execs/s\n";
}

// The doors of an exec and of exit_group that the kernel of each machine,
// by uname's name, has beside its native one: ia32, int $0x80, on amd64;
// compat, a 32-bit program's, on arm64 and s390x. x32 needs syscall.x32=y
// at boot, which no guest has.
const std::map<std::string, std::vector<std::string>> DOORS_BEYOND_NATIVE{
    {"x86_64", {"ia32"}}, {"aarch64", {"compat"}}, {"s390x", {"compat"}}};
const char* const DOOR_CALLS[] = {"execve", "execveat", "fexecve"};

// One child of pw-trigger's doors workload (support/door.c): it execs its
// program, which makes one exec call through its door, to succeed or to
// fail, then exits through that door.
struct DoorChild {
  int pid = 0;
  std::string door, call, outcome, program;
  std::string label() const {
    return door + " " + call + " " + outcome + " (pid " + std::to_string(pid) +
           ")";
  }
};

// What a report line of a door child must read while the process is whole:
// its program as the trigger exec'd it (argv[0] its file's name), or after
// a call that succeeded, the program held: "pw-held" from a copy of it,
// which fexecve runs from a memfd named pw-door. Every guest's kernel names
// a program run from a descriptor after its file, the memfd; older kernels
// named it after the descriptor's number.
struct DoorImage {
  std::string path, name, cmdline;
};

DoorImage caller_image(const DoorChild& c) {
  std::string name = c.program.substr(c.program.rfind('/') + 1);
  return {real_path(c.program), name.substr(0, 15), name};
}

DoorImage final_image(const DoorChild& c) {
  if (c.outcome == "fail") return caller_image(c);
  if (c.call == "fexecve") {
    return {"/memfd:pw-door (deleted)", "memfd:pw-door", "pw-held"};
  }
  DoorImage held = caller_image(c);
  held.cmdline = "pw-held";
  return held;
}

std::string start_text(const DoorChild& c, int trigger,
                       const DoorImage& image) {
  return "type: start pid: " + std::to_string(c.pid) +
         " ppid: " + std::to_string(trigger) + " path: " + image.path +
         " name: " + image.name + " cmdline: " + image.cmdline;
}

// One run of the doors workload: every door of this machine, each call once
// to succeed and once to fail, and every child exited as its program says
// when each call went as designed.
struct Doors {
  explicit Doors(const CaseRun& run) : report(run), facts(run.file("doors")) {}
  void SetUp() {
    ASSERT_EQ(facts.pids("trigger").size(), 1u) << "the doors did not run";
    trigger = facts.pids("trigger")[0];
    utsname machine{};
    ASSERT_EQ(uname(&machine), 0);
    std::vector<std::string> doors{"native"};
    auto beyond = DOORS_BEYOND_NATIVE.find(machine.machine);
    if (beyond != DOORS_BEYOND_NATIVE.end()) {
      doors.insert(doors.end(), beyond->second.begin(), beyond->second.end());
    }
    std::multiset<std::string> wanted, ran;
    for (const std::string& door : doors) {
      for (const char* call : DOOR_CALLS) {
        for (const char* outcome : {"ok", "fail"}) {
          wanted.insert(door + " " + call + " " + outcome);
        }
      }
    }
    std::map<int, int> statuses;
    for (const auto& row : facts.rows("exited")) {
      ASSERT_EQ(row.size(), 2u);
      statuses[std::stoi(row[0])] = std::stoi(row[1]);
    }
    for (const auto& row : facts.rows("door")) {
      ASSERT_EQ(row.size(), 5u);
      children.push_back({std::stoi(row[0]), row[1], row[2], row[3], row[4]});
      ran.insert(row[1] + " " + row[2] + " " + row[3]);
    }
    ASSERT_EQ(ran, wanted) << "the doors of " << machine.machine;
    EXPECT_EQ(facts.expected("doors"), static_cast<long>(wanted.size()));
    for (const DoorChild& c : children) {
      ASSERT_TRUE(statuses.count(c.pid)) << c.label() << " was not reaped";
      int status = statuses[c.pid];
      // 100 + errno where a call went otherwise, 127 where the program
      // did not run.
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << c.label() << " ended with status " << status << ": "
          << (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                : "signal " + std::to_string(WTERMSIG(status)));
    }
  }
  Report report;
  Facts facts;
  int trigger = 0;
  std::vector<DoorChild> children;
};

// Two exec calls each: the trigger's of the door program, and the door's
// own. A failed call leaves the program as it was, so both lines are its
// exactly. After one that succeeded, the held program's line is there, and
// the trigger's may be read during the door's call or after it: each field
// the door program's or the held one's, and the command line empty while
// the new one is laid out.
void one_start_line_per_exec(const CaseRun& run) {
  Doors d(run);
  ASSERT_NO_FATAL_FAILURE(d.SetUp());
  for (const DoorChild& c : d.children) {
    SCOPED_TRACE(c.label());
    std::vector<Line> starts = d.report.of(c.pid, "start");
    std::string shown;
    for (const Line& start : starts) shown += start.text + "\n";
    // Every child is checked, so that the failures name each door that
    // lost a line.
    EXPECT_EQ(starts.size(), 2u) << "start lines, of two exec calls:\n"
                                 << shown;
    if (starts.size() != 2) continue;
    DoorImage caller = caller_image(c), held = final_image(c);
    if (c.outcome == "fail") {
      for (const Line& start : starts) {
        EXPECT_EQ(start.text, start_text(c, d.trigger, caller)) << shown;
      }
      continue;
    }
    int at = starts[0].text == start_text(c, d.trigger, held) ? 0 : 1;
    EXPECT_EQ(starts[at].text, start_text(c, d.trigger, held)) << shown;
    const Line& first = starts[1 - at];
    EXPECT_EQ(first.ppid, d.trigger) << shown;
    EXPECT_TRUE(first.path == caller.path || first.path == held.path) << shown;
    EXPECT_TRUE(first.name == caller.name || first.name == held.name) << shown;
    EXPECT_TRUE(first.cmdline == caller.cmdline ||
                first.cmdline == held.cmdline || first.cmdline.empty())
        << shown;
  }
}

// One exit line each, of the child and its parent, the trigger. The
// trigger reaps a child only once its line is there, so the line is read
// from the process before it has gone or from its zombie, which keeps its
// name and loses its path and command line.
void one_exit_line_per_exit_group(const CaseRun& run) {
  Doors d(run);
  ASSERT_NO_FATAL_FAILURE(d.SetUp());
  for (const DoorChild& c : d.children) {
    SCOPED_TRACE(c.label());
    std::vector<Line> exits = d.report.of(c.pid, "exit");
    EXPECT_EQ(exits.size(), 1u) << "exit lines, of one exit_group call";
    if (exits.size() != 1) continue;
    const Line& exit = exits[0];
    DoorImage image = final_image(c);
    EXPECT_EQ(exit.ppid, d.trigger) << exit.text;
    EXPECT_EQ(exit.name, image.name) << exit.text;
    EXPECT_TRUE(exit.path == image.path || exit.path == "unknown") << exit.text;
    EXPECT_TRUE(exit.cmdline == image.cmdline || exit.cmdline.empty())
        << exit.text;
  }
}

struct Check {
  cases::Shape shape;
  std::function<void(const CaseRun&)> body;
};

// Every check a case may name.
const std::map<std::string, Check>& checks() {
  const cases::Shape ARG{true, false}, MESSAGE{false, true};
  static const std::map<std::string, Check> all{
      {"Workload.ChildrenStartAndExitAsAllowed",
       {{}, children_start_and_exit_as_allowed}},
      {"Workload.FailedExecveShowsCallersImage",
       {{}, failed_execve_shows_callers_image}},
      {"Workload.SigkilledChildHasNoExitLine",
       {{}, sigkilled_child_has_no_exit_line}},
      {"Workload.StopsCleanlyWithWholeOutput",
       {{}, stops_cleanly_with_whole_output}},
      {"Burst.EveryStartNamesTheStartedProgram",
       {{}, every_start_names_the_started_program}},
      {"Hotplug.CpuOnlineWhileRunningIsWatched",
       {ARG, cpu_online_while_running_is_watched}},
      {"HotplugRun.StopsCleanly", {{}, hotplug_run_stops_cleanly}},
      {"Cpus.EveryCpuReported", {ARG, every_cpu_reported}},
      {"Cpus.FlipsLeftTheListAsItWas", {{}, flips_left_the_list_as_it_was}},
      {"Suspend.WentThrough", {{}, suspend_went_through}},
      {"StormAcross.EveryExitOnceAndNothingLost", {{}, every_exit_once_across}},
      {"Startup.FailuresWriteTheirMessageLast",
       {MESSAGE, failures_write_their_message_last}},
      {"Output.FailedWriteEndsTheRun", {MESSAGE, failed_write_ends_the_run}},
      {"Startup.StderrHoldsNoWarningOfItsOwn",
       {{}, stderr_holds_no_warning_of_its_own}},
      {"Cleanup.NothingOutlivesTheProcess", {{}, nothing_outlives_the_process}},
      {"Cleanup.ReleasedBeforeExit", {{}, released_before_exit}},
      {"Suite.EveryDrainSawItsMarker", {{}, every_drain_saw_its_marker}},
      {"Probes.AttachedAsExpected", {{}, attached_as_expected}},
      {"Probes.KprobesOnlyOnTheWatchedCalls",
       {{}, kprobes_only_on_the_watched_calls}},
      {"Probes.WaitsInThePlatformsEpollCall",
       {{}, waits_in_the_platforms_epoll_call}},
      {"Storm.EveryExitOnceAndNothingLost",
       {{}, every_exit_once_and_nothing_lost}},
      {"Attach.WayTaken", {ARG, attached_as}},
      {"Run.EndsWithItsMessageAlone", {MESSAGE, ends_with_its_message_alone}},
      {"PinnedStorm.NearlyEveryStartAndEveryExit",
       {{}, nearly_every_start_and_every_exit}},
      {"Doors.OneStartLinePerExec", {{}, one_start_line_per_exec}},
      {"Doors.OneExitLinePerExitGroup", {{}, one_exit_line_per_exit_group}},
  };
  return all;
}

// One check of one case. guest-suite.sh writes each case's outcome as a
// failure before it starts anything, and "ran" once the case has run as
// its stanza says, so a case it never finished fails every check.
class CaseCheck : public testing::Test {
 public:
  CaseCheck(CaseRun run, const Check& check)
      : run_(std::move(run)), check_(check) {}
  void TestBody() override {
    std::string outcome = artifact(run_.file("outcome"));
    ASSERT_EQ(outcome, "ran\n")
        << "the case " << run_.name << " did not run as written: "
        << (outcome.empty() ? "it left no outcome" : outcome);
    check_.body(run_);
  }

 private:
  CaseRun run_;
  const Check& check_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  bool plan = argc == 3 && std::string(argv[1]) == "--plan";
  if (argc != 2 && !plan) {
    std::cerr << "usage: kernel_checks [GTEST_FLAG...] CASES\n"
                 "       kernel_checks --plan CASES\n";
    return 2;
  }
  std::string file = argv[argc - 1];
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  cases::Shapes shapes;
  for (const auto& [name, check] : checks()) shapes[name] = check.shape;
  std::vector<cases::Case> all;
  std::string error;
  if (!in || !cases::parse(text.str(), shapes, all, error)) {
    std::cerr << file << ": " << (in ? error : "cannot read it") << "\n";
    return 2;
  }
  std::string suite_cases = env("PROCWATCH_SUITE_CASES");
  if (suite_cases.empty()) suite_cases = "all";
  if (suite_cases != "all" && suite_cases != "live") {
    std::cerr << "PROCWATCH_SUITE_CASES must be all or live\n";
    return 2;
  }
  std::string suspend = env("PROCWATCH_SUITE_SUSPEND");
  if (suspend != "" && suspend != "0" && suspend != "1") {
    std::cerr << "PROCWATCH_SUITE_SUSPEND must be 1 or 0\n";
    return 2;
  }
  utsname machine{};
  if (uname(&machine) != 0) {
    std::cerr << "uname failed\n";
    return 2;
  }
  for (const cases::Case& c : all) {
    if (!cases::selected(c, suite_cases, suspend == "1", machine.machine)) {
      continue;
    }
    if (plan) {
      // Fields apart by the unit separator, a control character, which
      // no stanza may hold.
      const char US = '\x1f';
      std::string with;
      for (const std::string& word : c.with) {
        with += (with.empty() ? "" : " ") + word;
      }
      std::cout << c.name << US << c.start << US << c.before << US << c.run
                << US << c.stop << US << c.timeout << US << with << "\n";
      continue;
    }
    for (const cases::Expect& e : c.expects) {
      std::string name = e.check + (e.arg.empty() ? "" : "/" + e.arg);
      CaseRun run{c.name, c.message, e.arg};
      const Check& check = checks().at(e.check);
      testing::RegisterTest(c.name.c_str(), name.c_str(), nullptr, nullptr,
                            __FILE__, __LINE__,
                            [run, &check]() -> testing::Test* {
                              return new CaseCheck(run, check);
                            });
    }
  }
  return plan ? 0 : RUN_ALL_TESTS();
}
