// The files a run on a real kernel leaves in $PROCWATCH_ARTIFACTS, for the
// checks that read them afterwards.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace artifacts {

inline std::string dir() {
  const char* value = std::getenv("PROCWATCH_ARTIFACTS");
  return value ? value : ".";
}

// The whole file, or an empty text where it is missing.
inline std::string artifact(const std::string& name) {
  std::ifstream in(dir() + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool exists(const std::string& name) {
  return std::ifstream(dir() + "/" + name).good();
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One report line: "type: T pid: P ppid: Q path: PATH name: NAME cmdline:
// CMDLINE". The key words are found from the left, as a consumer would: a
// path that holds " name: " misleads it (README, Known limits), which no
// process of the checks does.
struct Line {
  std::string text, type;
  int pid = 0, ppid = 0;
  std::string path, name, cmdline;
};

// Fills `line` from `text`; false where `text` is not a report line.
inline bool parse_line(const std::string& text, Line& line) {
  char type[6] = {};
  int consumed = 0;
  if (std::sscanf(text.c_str(), "type: %5[a-z] pid: %d ppid: %d%n", type,
                  &line.pid, &line.ppid, &consumed) != 3) {
    return false;
  }
  line.type = type;
  // As printed, so that a stray space or sign cannot pass.
  std::string head = "type: " + line.type +
                     " pid: " + std::to_string(line.pid) +
                     " ppid: " + std::to_string(line.ppid);
  if (text.compare(0, consumed, head) != 0) return false;
  if (line.type != "start" && line.type != "exit") return false;
  const std::string PATH = " path: ", NAME = " name: ", CMDLINE = " cmdline: ";
  size_t path = consumed;
  if (text.compare(path, PATH.size(), PATH) != 0) return false;
  size_t name = text.find(NAME, path + PATH.size());
  if (name == std::string::npos) return false;
  size_t cmdline = text.find(CMDLINE, name + NAME.size());
  // journald drops trailing whitespace, so a line with an empty command
  // line ends in " cmdline:" there.
  const std::string BARE = CMDLINE.substr(0, CMDLINE.size() - 1);
  bool bare = cmdline == std::string::npos && text.size() >= BARE.size() &&
              text.compare(text.size() - BARE.size(), BARE.size(), BARE) == 0 &&
              text.size() - BARE.size() >= name + NAME.size();
  if (cmdline == std::string::npos && !bare) return false;
  if (bare) cmdline = text.size() - BARE.size();
  line.text = text;
  line.path = text.substr(path + PATH.size(), name - path - PATH.size());
  line.name = text.substr(name + NAME.size(), cmdline - name - NAME.size());
  line.cmdline = bare ? "" : text.substr(cmdline + CMDLINE.size());
  return true;
}

// What a workload wrote about its run, one "KEY WORD..." line each: pids
// under "child", "trigger" and the like, and its size as "expect WHAT N".
// pw-trigger writes them, and the scenario for its own processes; this is
// the one place they are read.
class Facts {
 public:
  static Facts of_text(const std::string& text) {
    Facts facts;
    for (const std::string& line : lines_of(text)) {
      std::istringstream in(line);
      std::vector<std::string> words;
      for (std::string word; in >> word;) words.push_back(word);
      if (!words.empty()) facts.rows_.push_back(words);
    }
    return facts;
  }
  // The facts in the artifact `name`; none where it is missing.
  explicit Facts(const std::string& name) : Facts(of_text(artifact(name))) {}

  // The words after KEY, on each line that starts with it.
  std::vector<std::vector<std::string>> rows(const std::string& key) const {
    std::vector<std::vector<std::string>> found;
    for (const auto& row : rows_) {
      if (row[0] == key) found.emplace_back(row.begin() + 1, row.end());
    }
    return found;
  }
  // The first word after KEY, as a pid, on each line that starts with it.
  std::vector<int> pids(const std::string& key) const {
    std::vector<int> found;
    for (const auto& row : rows(key)) {
      if (!row.empty()) found.push_back(std::stoi(row[0]));
    }
    return found;
  }
  // The first word after KEY on its first line, or "".
  std::string value(const std::string& key) const {
    auto found = rows(key);
    return found.empty() || found[0].empty() ? "" : found[0][0];
  }
  // N from "expect WHAT N", the one place the size of a workload is given;
  // -1 where there is none.
  long expected(const std::string& what) const {
    for (const auto& row : rows("expect")) {
      if (row.size() == 2 && row[0] == what) return std::stol(row[1]);
    }
    return -1;
  }

 private:
  Facts() = default;
  std::vector<std::vector<std::string>> rows_;
};

// The report lines of `pid` whose type is `type`, from lines keyed by pid.
template <typename Line>
std::vector<Line> lines_of_pid(const std::multimap<int, Line>& by_pid, int pid,
                               const std::string& type) {
  std::vector<Line> found;
  auto [begin, end] = by_pid.equal_range(pid);
  for (auto it = begin; it != end; ++it) {
    if (it->second.type == type) found.push_back(it->second);
  }
  return found;
}

// Of `pids`, how many have no exit line in `report`, and how many more
// than one.
struct ExitCount {
  int missing = 0, doubled = 0;
};
template <typename Report>
ExitCount count_exits(const Report& report, const std::vector<int>& pids) {
  ExitCount count;
  for (int pid : pids) {
    size_t exits = report.of(pid, "exit").size();
    count.missing += exits == 0;
    count.doubled += exits > 1;
  }
  return count;
}

// A snapshot source that shows procwatch's probes, taken into
// RUNNING.<name> while a run polled (RUNNING is "running" unless a caller
// names another) and into after.<name> once every run had ended, and the
// marks that show them there, by the kind of program attached: "tracing"
// (trampolines) where the kernel has them, else "tracepoint".
struct ProbeSource {
  const char* name;
  std::map<std::string, std::vector<std::string>> marks;
  // By kind, the marks of others that it may show without needing them.
  std::map<std::string, std::vector<std::string>> allowed;
};

// bpftool's two views: `prog show` (type, then the name, cut to 15 bytes)
// and `perf list`. A trampoline is a BPF link, which `perf list` does not
// show; BCC names it after the traced function, the syscall's entry point,
// as kretfunc__ENTRY or kretfunc__vmlinux__ENTRY. Where the native execve
// and exit_group have their trampolines ("tracing"), the other entries
// have kprobes (execveat's at least), as they all do where the kernel takes
// no trampoline ("kprobe"); where it takes no kprobe at the entries, each
// has its trampoline ("trampolines"). A kind's marks that another kind
// shares do not tell them apart. The exec tracepoint that all three share
// is EXEC_MARKS'.
inline const std::vector<ProbeSource> BPFTOOL_SOURCES{
    {"progs",
     {{"tracing",
       {"tracing  name kretfunc__", "tracing  name kfunc__",
        "kprobe  name trace_process_s"}},
      {"kprobe",
       {"kprobe  name trace_process_s", "kprobe  name trace_process_e"}},
      {"trampolines", {"tracing  name kretfunc__", "tracing  name kfunc__"}},
      {"tracepoint",
       {"tracepoint  name trace_process_s",
        "tracepoint  name trace_process_e"}}},
     // The other entries' exit kprobe, where the architecture has one.
     {{"tracing", {"kprobe  name trace_process_e"}}}},
    {"perf",
     {{"tracing", {"kretprobe  func "}},
      {"kprobe", {"kretprobe  func ", "kprobe  func "}},
      {"trampolines", {}},
      {"tracepoint",
       {"tracepoint  sys_exit_execve", "tracepoint  sys_enter_exit_group"}}},
     {{"tracing", {"kprobe  func "}}}},
};
inline const std::map<std::string, std::string> EXEC_MARKS{
    {"progs", "tracepoint  name procwatch_exec"},
    {"perf", "tracepoint  sched_process_exec"},
};

// Whether `kind` is one of BPFTOOL_SOURCES' kinds, and those kinds, as
// "a, b, c".
inline bool is_kind(const std::string& kind) {
  return BPFTOOL_SOURCES.at(0).marks.count(kind) == 1;
}
inline std::string kinds() {
  std::string all;
  for (const auto& [kind, marks] : BPFTOOL_SOURCES.at(0).marks) {
    all += (all.empty() ? "" : ", ") + kind;
  }
  return all;
}

// Whether `mark` is one of another kind's that `kind` does not share.
inline bool foreign(const ProbeSource& source, const std::string& kind,
                    const std::string& mark) {
  auto in = [&](const std::map<std::string, std::vector<std::string>>& by) {
    auto it = by.find(kind);
    return it != by.end() && std::find(it->second.begin(), it->second.end(),
                                       mark) != it->second.end();
  };
  return !in(source.marks) && !in(source.allowed);
}

// The kind whose every mark the running snapshot of `prog show` holds, and
// no mark foreign to it: "" where none fits.
inline std::string kind_attached(const std::string& running_name = "running") {
  const ProbeSource& progs = BPFTOOL_SOURCES.at(0);
  std::string running = artifact(running_name + ".progs");
  std::string found;
  for (const auto& [kind, marks] : progs.marks) {
    bool fits = true;
    for (const auto& [other, others] : progs.marks) {
      for (const std::string& mark : others) {
        bool shown = running.find(mark) != std::string::npos;
        fits = fits &&
               (other == kind ? shown : !shown || !foreign(progs, kind, mark));
      }
    }
    if (fits && !found.empty()) return "";
    if (fits) found = kind;
  }
  return found;
}

// In the running snapshot, each mark of `kind` and no mark foreign to it
// (each once, though several kinds may share it).
inline void expect_attached(const ProbeSource& source, const std::string& kind,
                            const std::string& running_name = "running") {
  SCOPED_TRACE(std::string(source.name) + ", expecting " + kind);
  std::string running = artifact(running_name + "." + source.name);
  ASSERT_TRUE(source.marks.count(kind)) << "no such kind";
  std::set<std::string> foreign_marks;
  for (const auto& [other, marks] : source.marks) {
    for (const std::string& mark : marks) {
      if (foreign(source, kind, mark)) foreign_marks.insert(mark);
    }
  }
  for (const std::string& mark : source.marks.at(kind)) {
    EXPECT_NE(running.find(mark), std::string::npos) << mark << "\n" << running;
  }
  for (const std::string& mark : foreign_marks) {
    EXPECT_EQ(running.find(mark), std::string::npos) << mark << "\n" << running;
  }
}

// Each mark of `kind` is in the running snapshot and no mark of any kind is
// in the after one: seen first, their absence means something. The kernel
// itself frees perf events, links and their programs when any process
// holding them exits, SIGKILL included, so this catches leftovers that
// outlive the process (a tracefs probe, a pinned program), not whether
// procwatch released its own on the way out.
inline void expect_released(const ProbeSource& source, const std::string& kind,
                            const std::string& running_name = "running") {
  SCOPED_TRACE(std::string(source.name) + ", attached as " + kind);
  std::string running = artifact(running_name + "." + source.name);
  std::string after = artifact(std::string("after.") + source.name);
  ASSERT_TRUE(source.marks.count(kind)) << "no such kind";
  for (const std::string& mark : source.marks.at(kind)) {
    EXPECT_NE(running.find(mark), std::string::npos) << mark << "\n" << running;
  }
  for (const auto& [any, marks] : source.marks) {
    for (const std::string& mark : marks) {
      EXPECT_EQ(after.find(mark), std::string::npos) << mark << "\n" << after;
    }
  }
}

// The kprobes that the kernel's list (/sys/kernel/debug/kprobes/list:
// "ADDRESS  k|r  FUNCTION+OFFSET ...") holds in `running` and not in
// `before`: "k FUNCTION" or "r FUNCTION" each.
inline std::vector<std::string> kprobes_added(const std::string& before,
                                              const std::string& running) {
  std::vector<std::string> added;
  std::istringstream lines(running);
  std::string line;
  while (std::getline(lines, line)) {
    if (before.find(line) != std::string::npos) continue;
    std::istringstream fields(line);
    std::string address, kind, function;
    fields >> address >> kind >> function;
    added.push_back(kind + " " + function.substr(0, function.find('+')));
  }
  return added;
}

}  // namespace artifacts
