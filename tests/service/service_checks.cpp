// Checks what tests/service/guest-scenario.sh recorded: the package installed
// with apt, the unit run by systemd, its lines in the journal, its stop and
// the purge.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "artifacts.h"

namespace {

using artifacts::artifact;
using artifacts::lines_of;

using artifacts::Facts;

std::string first_line(const std::string& name) {
  auto lines = lines_of(artifact(name));
  return lines.empty() ? "" : lines[0];
}

bool starts_with(const std::string& text, const std::string& start) {
  return text.compare(0, start.size(), start) == 0;
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() &&
         text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// One entry of `journalctl -o export`.
struct Entry {
  std::map<std::string, std::string> fields;
  std::set<std::string> binary;  // fields journald did not keep as text

  std::string get(const std::string& key) const {
    auto it = fields.find(key);
    return it == fields.end() ? "" : it->second;
  }
  bool has(const std::string& key) const { return fields.count(key) != 0; }
};

// The export format: "KEY=value\n" for text, "KEY\n" + 64-bit little-endian
// size + bytes + "\n" for anything else; an empty line ends an entry.
std::vector<Entry> read_export(const std::string& name) {
  std::string data = artifact(name);
  std::vector<Entry> entries;
  Entry entry;
  size_t at = 0;
  while (at < data.size()) {
    size_t newline = data.find('\n', at);
    if (newline == std::string::npos) newline = data.size();
    std::string line = data.substr(at, newline - at);
    at = newline + 1;
    if (line.empty()) {
      if (!entry.fields.empty()) entries.push_back(entry);
      entry = Entry();
      continue;
    }
    size_t equals = line.find('=');
    if (equals != std::string::npos) {
      entry.fields[line.substr(0, equals)] = line.substr(equals + 1);
      continue;
    }
    if (at + 8 > data.size()) break;
    uint64_t size = 0;
    for (int i = 7; i >= 0; --i) {
      size = size << 8 | static_cast<unsigned char>(data[at + i]);
    }
    at += 8;
    if (at + size > data.size()) break;
    entry.fields[line] = data.substr(at, size);
    entry.binary.insert(line);
    at += size + 1;
  }
  if (!entry.fields.empty()) entries.push_back(entry);
  return entries;
}

// A report line and the journal entry that holds it.
struct Line : artifacts::Line {
  const Entry* entry = nullptr;
};

// What procwatch itself wrote: the stream of its service, in order, as
// `journalctl -t procwatch` finds it.
struct Journal {
  std::vector<Entry> unit = read_export("tagged.export");
  std::vector<const Entry*> stream;
  std::multimap<int, Line> by_pid;

  Journal() {
    for (const Entry& e : unit) {
      if (e.get("_SYSTEMD_UNIT") != "procwatch.service" ||
          e.get("_TRANSPORT") != "stdout") {
        continue;
      }
      stream.push_back(&e);
      Line line;
      line.entry = &e;
      if (artifacts::parse_line(e.get("MESSAGE"), line)) {
        by_pid.emplace(line.pid, line);
      }
    }
  }
  std::vector<Line> of(int pid, const std::string& type) const {
    return artifacts::lines_of_pid(by_pid, pid, type);
  }
};

double seconds(const std::string& key) {
  std::string value = Facts("times").value(key);
  if (value.empty()) {
    ADD_FAILURE() << "no time for " << key;
    return 0;
  }
  return std::stod(value);
}

TEST(Service, InstallsWithAptAndPolls) {
  EXPECT_EQ(artifact("install.status"), "0\n") << artifact("install.log");
  EXPECT_EQ(artifact("start.status"), "0\n") << artifact("start.log");
  EXPECT_EQ(artifact("start.log").find("never polled"), std::string::npos)
      << artifact("start.log");
  std::printf("boot %.1f s, apt install %.1f s, start to first poll %.1f s\n",
              seconds("boot"), seconds("installed") - seconds("boot"),
              seconds("polling") - seconds("installed"));
}

// Started with no wait once `systemctl start` returned: the unit is
// started only once tracing has begun.
TEST(Service, StartReturnsOnceTracing) {
  Journal journal;
  auto ready = Facts("ready").rows("child");
  ASSERT_EQ(ready.size(), 1u);
  ASSERT_EQ(ready[0].size(), 2u);
  std::string path = first_line("bindir") + "/pw-ready";
  auto starts = journal.of(std::stoi(ready[0][0]), "start");
  ASSERT_EQ(starts.size(), 1u)
      << "no start line of the process started as systemctl start returned";
  EXPECT_EQ(starts[0].text, "type: start pid: " + ready[0][0] +
                                " ppid: " + ready[0][1] + " path: " + path +
                                " name: pw-ready cmdline: " + path);
}

// Every line the service wrote carries its own name, not its launcher's.
TEST(Journal, TaggedProcwatch) {
  size_t stream = 0;
  for (const Entry& e : read_export("unit.export")) {
    if (e.get("_TRANSPORT") != "stdout") continue;
    ++stream;
    EXPECT_EQ(e.get("SYSLOG_IDENTIFIER"), "procwatch")
        << e.get("MESSAGE").substr(0, 200);
  }
  EXPECT_GT(stream, 0u);
  EXPECT_EQ(Journal().stream.size(), stream)
      << "journalctl -t procwatch does not show every line of the unit";
}

TEST(Service, SecurityExposureAtMost2_8) {
  std::string shown = artifact("security");
  const std::string key = "Overall exposure level for procwatch.service: ";
  auto at = shown.find(key);
  ASSERT_NE(at, std::string::npos) << shown;
  double level = std::stod(shown.substr(at + key.size()));
  EXPECT_LE(level, 2.8) << shown.substr(at);
  std::printf("systemd-analyze security: %s\n",
              lines_of(shown.substr(at + key.size()))[0].c_str());
}

// "sigkill OLD NEW", "restarts N SECONDS", "back OLD NEW": the runs before
// and after a SIGKILL, the failed starts while core.ebpf.c was away, and
// the runs before and after it came back.
std::map<std::string, std::vector<std::string>> restart_facts() {
  Facts facts("restart");
  std::map<std::string, std::vector<std::string>> found;
  for (const char* key : {"sigkill", "restarts", "back"}) {
    auto rows = facts.rows(key);
    if (!rows.empty()) found[key] = rows[0];
  }
  return found;
}

TEST(Restart, PollsAgainAfterSigkill) {
  auto found = restart_facts();
  ASSERT_EQ(found["sigkill"].size(), 2u) << artifact("restart");
  EXPECT_NE(found["sigkill"][1], "never") << "no new run polled";
  EXPECT_NE(found["sigkill"][1], found["sigkill"][0]);
  std::printf("SIGKILL to polling again %.1f s\n",
              seconds("repolled") - seconds("killed"));
}

TEST(Restart, RetriesAMissingProbeFileAndRecoversWithoutResetFailed) {
  auto found = restart_facts();
  ASSERT_EQ(found["restarts"].size(), 2u) << artifact("restart");
  long restarts = std::stol(found["restarts"][0]);
  double away = std::stod(found["restarts"][1]);
  // More failed starts, over a longer time, than the default start limit
  // (5 in 10 s) allows; at most one per RestartSec (2 s), plus the first.
  EXPECT_GE(restarts, 8) << "in " << away << " s";
  EXPECT_GE(away, 15.0);
  EXPECT_LE(restarts, away / 2 + 1) << "in " << away << " s";
  std::string shown = artifact("away.show");
  EXPECT_EQ(shown.find("start-limit-hit"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("ActiveState=failed"), std::string::npos) << shown;

  ASSERT_EQ(found["back"].size(), 2u) << artifact("restart");
  EXPECT_NE(found["back"][1], "never") << "it did not recover";
  EXPECT_NE(found["back"][1], found["back"][0]);
  std::printf("%ld failed starts in %.1f s; file back to polling %.1f s\n",
              restarts, away, seconds("recovered") - seconds("back"));

  // Each failed start said why; the last restart counted may have found
  // the file back.
  Journal journal;
  long refused = 0;
  for (const Entry* e : journal.stream) {
    if (e->get("MESSAGE") == "Failed to open core.ebpf.c") ++refused;
  }
  EXPECT_GE(refused, restarts - 1);
}

TEST(Journal, EveryStormExitOnceNothingSuppressed) {
  Journal journal;
  Facts storm("storm");
  std::vector<int> children = storm.pids("child");
  std::string rate = storm.value("rate");
  long expected = storm.expected("children");
  ASSERT_GT(expected, 0) << "storm did not run";
  ASSERT_EQ(children.size(), static_cast<size_t>(expected));
  auto exits = artifacts::count_exits(journal, children);
  EXPECT_EQ(exits.missing, 0) << "of " << children.size();
  EXPECT_EQ(exits.doubled, 0);

  for (const Entry& e : read_export("boot.export")) {
    std::string message = e.get("MESSAGE");
    EXPECT_FALSE(message.find("Suppressed") != std::string::npos &&
                 message.find("procwatch") != std::string::npos)
        << message;
  }
  for (const Entry* e : journal.stream) {
    EXPECT_EQ(e->get("MESSAGE").find("Possibly lost"), std::string::npos)
        << e->get("MESSAGE");
  }
  std::printf(
      "storm of %zu execs: %s execs/s; workload %.1f s, drained "
      "%.1f s after it\n",
      children.size(), rate.c_str(), seconds("stormed") - seconds("polling"),
      seconds("drained") - seconds("stormed"));
}

// The scenario waits for a marker's exit on every CPU before it stops the
// unit; a wait that timed out says so here.
TEST(Journal, MarkersOfEveryCpuArrived) {
  ASSERT_TRUE(artifacts::exists("drain.timeouts"))
      << "the scenario did not get that far";
  EXPECT_EQ(artifact("drain.timeouts"), "");
}

TEST(Journal, KnownChildrenWithinThreeSeconds) {
  Journal journal;
  Facts facts("known");
  long expected = facts.expected("children");
  ASSERT_GT(expected, 0) << "no count of known children";
  auto known = facts.rows("child");
  ASSERT_EQ(known.size(), static_cast<size_t>(expected));
  double worst = 0;
  for (const auto& row : known) {
    ASSERT_EQ(row.size(), 2u);
    SCOPED_TRACE("child " + row[0]);
    auto exits = journal.of(std::stoi(row[0]), "exit");
    ASSERT_EQ(exits.size(), 1u);
    // Forked before it exited, so this is an upper bound of the delay.
    double delay =
        std::stod(exits[0].entry->get("__REALTIME_TIMESTAMP")) / 1e6 -
        std::stod(row[1]);
    EXPECT_LE(delay, 3.0) << exits[0].text;
    worst = std::max(worst, delay);
  }
  std::printf("slowest known child in the journal %.2f s after its fork\n",
              worst);
}

// The escaped forms of the hostile name and first argument.
const std::string NAME =
    "c\\xc2\\x9b2J\\xff"
    "\xc3\xa9";
const std::string ARG =
    "u\\xc2\\x9d0;t\\x07\\xc0\\x80"
    "\xe6\x97\xa5";

TEST(Journal, HostileLinesAreEscapedText) {
  Journal journal;
  auto hostile = Facts("hostile").rows("child");
  ASSERT_EQ(hostile.size(), 1u);
  ASSERT_EQ(hostile[0].size(), 2u);
  std::string bin = first_line("bindir");
  std::string expected = "type: start pid: " + hostile[0][0] +
                         " ppid: " + hostile[0][1] + " path: " + bin + "/" +
                         NAME + " name: " + NAME + " cmdline: " + ARG;

  int pid = std::stoi(hostile[0][0]);
  auto starts = journal.of(pid, "start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].text, expected);
  auto exits = journal.of(pid, "exit");
  EXPECT_EQ(exits.size(), 1u);
  for (const auto& line : {starts, exits}) {
    for (const Line& l : line) {
      EXPECT_EQ(l.entry->binary.count("MESSAGE"), 0u) << l.text;
    }
  }

  // What an administrator sees with `journalctl -u procwatch`.
  std::string shown = artifact("unit.short");
  EXPECT_NE(shown.find(": " + expected + "\n"), std::string::npos)
      << "journalctl -u procwatch does not show it";
  EXPECT_EQ(shown.find("blob data"), std::string::npos);
}

TEST(Journal, NoEntryForgedByALongArgument) {
  Journal journal;
  ASSERT_GT(journal.stream.size(), 0u);
  // An entry is a line start unless journald cut the entry before it.
  const Entry* previous = nullptr;
  for (const Entry* e : journal.stream) {
    std::string message = e->get("MESSAGE");
    EXPECT_LE(message.size() + 1, 32768u) << message.substr(0, 200) << "...";
    EXPECT_NE(e->get("_LINE_BREAK"), "line-max")
        << message.substr(0, 200) << "...";
    EXPECT_FALSE(starts_with(message, "type: ") && previous &&
                 previous->get("_LINE_BREAK") == "line-max")
        << message.substr(0, 200);
    EXPECT_FALSE(starts_with(message,
                             "type: exit pid: 1 ppid: 0 path: "
                             "/forged"))
        << message.substr(0, 200);
    previous = e;
  }

  auto long_child = Facts("long").rows("child");
  ASSERT_EQ(long_child.size(), 1u);
  ASSERT_EQ(long_child[0].size(), 3u);
  EXPECT_EQ(long_child[0][2], "102400") << "first argument's size";
  auto hostile = Facts("hostile").rows("child");
  ASSERT_EQ(hostile.size(), 1u);
  std::string prefix =
      "type: start pid: " + long_child[0][0] + " ppid: " + hostile[0][1] +
      " path: " + first_line("bindir") + "/pw-long name: pw-long cmdline: ";
  ASSERT_EQ(std::to_string(prefix.size()), long_child[0][1]);
  // The journal keeps the line without its newline. The argument is all
  // padding up to the bound, so the cut is at the bound exactly.
  std::string expected =
      prefix + std::string(32767 - prefix.size() - 3, 'x') + "...";
  auto starts = journal.of(std::stoi(long_child[0][0]), "start");
  ASSERT_EQ(starts.size(), 1u);
  const std::string& text = starts[0].text;
  EXPECT_TRUE(ends_with(text, "...")) << text.size() << " bytes";
  EXPECT_EQ(text, expected) << text.substr(0, 200);
}

TEST(Service, StopsCleanlyAndLeavesNothingAttached) {
  EXPECT_EQ(artifact("stop.status"), "0\n") << artifact("stop.log");
  std::set<std::string> shown;
  for (const std::string& line : lines_of(artifact("stop.show"))) {
    shown.insert(line);
  }
  // The pid it polled with, so these are that run's values.
  std::string main_pid = "ExecMainPID=" + first_line("mainpid");
  for (const std::string& want :
       {std::string("Result=success"), main_pid, std::string("ExecMainCode=1"),
        std::string("ExecMainStatus=0")}) {
    EXPECT_TRUE(shown.count(want)) << want << " not in\n"
                                   << artifact("stop.show");
  }
  std::string kind = artifacts::kind_attached();
  ASSERT_NE(kind, "") << "neither way shown while polling\n"
                      << artifact("running.progs");
  for (const artifacts::ProbeSource& source : artifacts::BPFTOOL_SOURCES) {
    artifacts::expect_attached(source, kind);
    artifacts::expect_released(source, kind);
  }
}

// An entry as the guest's journal and the collector both know it: the
// uploader keeps the source's timestamp and message.
std::pair<std::string, std::string> key_of(const Entry& e) {
  return {e.get("__REALTIME_TIMESTAMP"), e.get("MESSAGE")};
}

// What the collector got of this guest's boot, as `journalctl -D DIR
// _BOOT_ID=... -o export` shows it.
struct Collected {
  std::vector<Entry> entries = read_export("collector.export");
  std::multimap<std::pair<std::string, std::string>, const Entry*> by_key;

  Collected() {
    for (const Entry& e : entries) by_key.emplace(key_of(e), &e);
  }
};

TEST(Collector, WentDownDuringTheStormAndCameBack) {
  EXPECT_EQ(artifact("net.log"), "");
  double killed = std::stod(artifact("collector.killed"));
  double back = std::stod(artifact("collector.back"));
  EXPECT_GE(back - killed, 30.0);
  std::printf("collector down %.1f s; storm %.1f s\n", back - killed,
              seconds("stormed") - seconds("storm"));
}

// Every procwatch line of the guest's journal arrives, storm exits
// included, as text and with the service's fields; the uploader may send
// an entry again after a failed upload, which the collector keeps.
TEST(Collector, EveryLineArrivesAsTextWithItsFields) {
  Journal journal;
  Collected collected;
  ASSERT_GT(journal.stream.size(), 0u);
  size_t missing = 0, duplicates = 0;
  for (const Entry* e : journal.stream) {
    auto [begin, end] = collected.by_key.equal_range(key_of(*e));
    size_t copies = std::distance(begin, end);
    if (copies == 0) {
      if (++missing <= 5)
        ADD_FAILURE() << "not collected: " << e->get("MESSAGE").substr(0, 200);
      continue;
    }
    duplicates += copies - 1;
    for (auto it = begin; it != end; ++it) {
      const Entry& got = *it->second;
      EXPECT_EQ(got.binary.count("MESSAGE"), 0u)
          << got.get("MESSAGE").substr(0, 200);
      EXPECT_EQ(got.get("_SYSTEMD_UNIT"), "procwatch.service");
      EXPECT_EQ(got.get("SYSLOG_IDENTIFIER"), "procwatch");
    }
  }
  EXPECT_EQ(missing, 0u) << "of " << journal.stream.size();

  std::vector<int> children = Facts("storm").pids("child");
  ASSERT_GT(children.size(), 0u);
  size_t exits_missing = 0;
  for (int child : children) {
    bool found = false;
    for (const Line& line : journal.of(child, "exit")) {
      found = found || collected.by_key.count(key_of(*line.entry)) > 0;
    }
    if (!found) ++exits_missing;
  }
  EXPECT_EQ(exits_missing, 0u)
      << "storm exits not collected, of " << children.size();
  std::printf("%zu procwatch lines collected, %zu duplicates\n",
              journal.stream.size() - missing, duplicates);
}

TEST(Collector, LongArgumentLineIsOneEntry) {
  Journal journal;
  Collected collected;
  auto long_child = Facts("long").rows("child");
  ASSERT_EQ(long_child.size(), 1u);
  auto starts = journal.of(std::stoi(long_child[0][0]), "start");
  ASSERT_EQ(starts.size(), 1u);
  auto [begin, end] = collected.by_key.equal_range(key_of(*starts[0].entry));
  ASSERT_NE(begin, end) << "the long line was not collected";
  for (auto it = begin; it != end; ++it) {
    std::string message = it->second->get("MESSAGE");
    EXPECT_EQ(message, starts[0].text);
    EXPECT_LE(message.size() + 1, 32768u);
    EXPECT_EQ(it->second->binary.count("MESSAGE"), 0u);
  }
  // No part of it came as an entry of its own: the padding is only in the
  // process's start and exit lines.
  std::set<std::string> lines{starts[0].text};
  for (const Line& exit : journal.of(std::stoi(long_child[0][0]), "exit")) {
    lines.insert(exit.text);
  }
  for (const Entry& e : collected.entries) {
    std::string message = e.get("MESSAGE");
    if (message.find("xxxxxxxx") == std::string::npos) continue;
    EXPECT_TRUE(lines.count(message)) << message.substr(0, 200);
  }
}

TEST(Package, PurgeRemovesEveryFileAndTheUnit) {
  EXPECT_EQ(artifact("purge.status"), "0\n") << artifact("purge.log");
  std::string installed = artifact("installed.list");
  ASSERT_NE(installed.find("/usr/sbin/procwatch\n"), std::string::npos)
      << installed;
  std::set<std::string> shared;  // directories that were there before
  for (const std::string& dir : lines_of(artifact("dirs.before"))) {
    shared.insert(dir);
  }
  for (const std::string& path : lines_of(artifact("left"))) {
    EXPECT_TRUE(shared.count(path)) << path << " is left";
  }
  EXPECT_EQ(artifact("purged.loadstate"), "not-found\n");
  EXPECT_EQ(artifact("purged.unitfiles"), "");
}

}  // namespace
