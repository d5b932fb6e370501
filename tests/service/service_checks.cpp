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

std::vector<std::vector<std::string>> rows_of(const std::string& name) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string& line : lines_of(artifact(name))) {
    std::istringstream in(line);
    std::vector<std::string> row;
    for (std::string word; in >> word;) row.push_back(word);
    if (!row.empty()) rows.push_back(row);
  }
  return rows;
}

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

// What procwatch itself wrote: the stream of its service, in order.
struct Journal {
  std::vector<Entry> unit = read_export("unit.export");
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
  for (const auto& row : rows_of("times")) {
    if (row.size() == 2 && row[0] == key) return std::stod(row[1]);
  }
  ADD_FAILURE() << "no time for " << key;
  return 0;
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

TEST(Journal, EveryStormExitOnceNothingSuppressed) {
  Journal journal;
  std::vector<int> children;
  std::string rate;
  for (const auto& row : rows_of("storm")) {
    if (row.size() == 2 && row[0] == "child")
      children.push_back(std::stoi(row[1]));
    if (row.size() == 2 && row[0] == "rate") rate = row[1];
  }
  long expected = artifacts::expected_count(artifact("storm"), "children");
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

TEST(Journal, KnownChildrenWithinThreeSeconds) {
  Journal journal;
  long expected = artifacts::expected_count(artifact("known"), "children");
  ASSERT_GT(expected, 0) << "no count of known children";
  std::vector<std::vector<std::string>> known;
  for (const auto& row : rows_of("known")) {
    if (row[0] != "expect") known.push_back(row);
  }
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
  auto hostile = rows_of("hostile");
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

  auto long_child = rows_of("long");
  ASSERT_EQ(long_child.size(), 1u);
  ASSERT_EQ(long_child[0].size(), 3u);
  EXPECT_EQ(long_child[0][2], "102400") << "first argument's size";
  auto hostile = rows_of("hostile");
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
    artifacts::expect_released(source, kind);
  }
  artifacts::expect_no_kprobe_while_running();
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
