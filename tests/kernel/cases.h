// The stanzas of tests/kernel/cases, the one place a real-kernel case is
// written: kernel_checks reads them to register each case's checks, and
// gives guest-suite.sh what it runs of them. Every word of a stanza is
// checked here, so that kernel_cases refuses a wrong one on the host,
// before any guest boots.
#pragma once

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace cases {

// A check as a case names it: "Group.Check", or "Group.Check/ARG".
struct Expect {
  std::string check, arg;
};

struct Case {
  std::string name, start, before, run, stop, message, platforms;
  std::vector<std::string> with;  // how procwatch is started: LAUNCHES
  int timeout = 0;
  std::vector<Expect> expects;
};

// What the parser must know of a check to accept a case that names it.
struct Shape {
  bool takes_arg = false;
  bool reads_message = false;
};
using Shapes = std::map<std::string, Shape>;

// Whether `c` runs where PROCWATCH_SUITE_CASES is `suite_cases` and the
// guest does or does not suspend (PROCWATCH_SUITE_SUSPEND).
// An amd64 case runs on the guests whose machine (uname's) is x86_64.
inline bool selected(const Case& c, const std::string& suite_cases,
                     bool suspends, const std::string& machine = "") {
  if (c.platforms == "suspend") return suspends;
  if (c.platforms == "amd64") return machine == "x86_64";
  return c.platforms == "live" || suite_cases == "all";
}

// The steps of BEFORE and RUN, each with how many arguments it takes: each
// is a step_NAME function of guest-suite.sh.
inline const std::map<std::string, size_t> STEPS{
    {"workload", 0}, {"drain", 0},   {"storm", 0},        {"burst", 0},
    {"snapshot", 1}, {"offline", 1}, {"online", 1},       {"mark", 1},
    {"flip", 2},     {"suspend", 1}, {"storm_across", 2}, {"pause", 0},
    {"resume", 0},   {"doors", 0},   {"pinned_storm", 1},
};
// The probe programs of START, which guest-suite.sh's make_probe writes, and
// where procwatch's stdout may go.
inline const std::set<std::string> PROBES{"core.ebpf.c", "bad_compile",
                                          "no_exit", "no_table"};
inline const std::set<std::string> OUTPUTS{"file", "lined", "/dev/full",
                                           "memory"};
// What WITH may change in how procwatch starts, which guest-suite.sh's
// launch gives it: another user (uid_65534), root without capabilities
// (no_caps) or with only CAP_BPF (cap_bpf), or with CAP_PERFMON too
// (cap_bpf_perfmon); a standard stream closed; the kernel's BTF hidden
// by an empty file bound over it while it runs alone (no_btf); started at
// its turn, once every case before it has ended, rather than with the
// others (alone).
inline const std::set<std::string> LAUNCHES{
    "uid_65534",       "no_caps",      "cap_bpf",
    "cap_bpf_perfmon", "stdin_closed", "stdout_closed",
    "stderr_closed",   "no_btf",       "alone"};
// How STOP ends a run: a signal to procwatch, or self, its own end.
inline const std::set<std::string> STOPS{"INT", "TERM", "KILL", "self"};

namespace detail {

inline std::string trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

inline bool is_name(const std::string& text) {
  if (text.empty() || text[0] < 'a' || text[0] > 'z') return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  return true;
}

inline std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// "" or what is wrong with START: PROBE, or PROBE > OUT.
inline std::string start_error(const std::string& start) {
  std::vector<std::string> w = words_of(start);
  if (w.size() != 1 &&
      (w.size() != 3 || w[1] != ">" || !OUTPUTS.count(w[2]))) {
    return "START " + start + ": PROBE [> file|lined|/dev/full|memory]";
  }
  if (!PROBES.count(w[0])) {
    return "START " + start + ": no probe program is named " + w[0] +
           " (core.ebpf.c, bad_compile, no_exit or no_table)";
  }
  return "";
}

// "" or what is wrong with the steps of `key` (BEFORE or RUN): apart by ";",
// each one of STEPS with its arguments, and each pause followed by its
// resume, as a procwatch left stopped would hold the suite to its time
// limit.
inline std::string steps_error(const std::string& key,
                               const std::string& text) {
  if (text.empty()) return "";
  bool stopped = false;
  for (size_t begin = 0, end; begin <= text.size(); begin = end + 1) {
    end = std::min(text.find(';', begin), text.size());
    std::string step = trim(text.substr(begin, end - begin));
    std::vector<std::string> w = words_of(step);
    if (w.empty()) return key + ": an empty step in '" + text + "'";
    auto known = STEPS.find(w[0]);
    if (known == STEPS.end()) return key + ": no step is named " + w[0];
    if (w.size() - 1 != known->second) {
      return key + ": " + w[0] + " takes " + std::to_string(known->second) +
             " argument" + (known->second == 1 ? "" : "s") + ": '" + step + "'";
    }
    if (w[0] == "pause" || w[0] == "resume") {
      if ((w[0] == "pause") == stopped) {
        return key + ": '" + step + "' where procwatch is " +
               (stopped ? "not " : "") + "running";
      }
      stopped = !stopped;
    }
  }
  if (stopped) return key + ": a pause without its resume";
  return "";
}

// The checks `word` names in `c`, into c.expects; "" or what is wrong.
inline std::string expect(const std::string& word, const Shapes& checks,
                          Case& c) {
  size_t slash = word.find('/');
  Expect named{word.substr(0, slash),
               slash == std::string::npos ? "" : word.substr(slash + 1)};
  if (slash != std::string::npos && named.arg.empty()) {
    return "an empty argument in '" + word + "'";
  }
  std::vector<Expect> found;
  const std::string ALL = ".*";
  if (named.check.size() > ALL.size() &&
      named.check.compare(named.check.size() - ALL.size(), ALL.size(), ALL) ==
          0) {
    if (!named.arg.empty()) return "a group takes no argument: '" + word + "'";
    std::string group = named.check.substr(0, named.check.size() - 1);
    for (const auto& [check, shape] : checks) {
      if (check.compare(0, group.size(), group) != 0) continue;
      if (shape.takes_arg) {
        return check + ", of " + word + ", needs an argument: name it alone";
      }
      found.push_back({check, ""});
    }
    if (found.empty()) return "no check in the group " + word;
  } else {
    auto check = checks.find(named.check);
    if (check == checks.end()) return "no check is named " + named.check;
    if (check->second.takes_arg && named.arg.empty()) {
      return named.check + " needs an argument: " + named.check + "/ARG";
    }
    if (!check->second.takes_arg && !named.arg.empty()) {
      return named.check + " takes no argument";
    }
    found.push_back(named);
  }
  for (const Expect& e : found) {
    for (const Expect& had : c.expects) {
      if (had.check == e.check && had.arg == e.arg) {
        return e.check + (e.arg.empty() ? "" : "/" + e.arg) + " named twice";
      }
    }
    c.expects.push_back(e);
  }
  return "";
}

// The case of one stanza's fields; "" or what is wrong with it.
inline std::string to_case(std::map<std::string, std::string> fields,
                           const Shapes& checks, Case& c) {
  for (const char* key :
       {"NAME", "START", "STOP", "EXPECT", "TIMEOUT", "REQUIRES"}) {
    if (!fields.count(key)) return std::string("no ") + key;
  }
  c.name = fields["NAME"];
  c.start = fields["START"];
  c.before = fields["BEFORE"];
  c.run = fields["RUN"];
  c.stop = fields["STOP"];
  c.message = fields["MESSAGE"];
  c.platforms = fields["REQUIRES"];
  c.with = words_of(fields["WITH"]);
  for (const std::string& word : c.with) {
    if (!LAUNCHES.count(word)) return "WITH: no launch is named " + word;
  }
  // Its bind hides the BTF from every process of the machine.
  if (std::count(c.with.begin(), c.with.end(), "no_btf") &&
      !std::count(c.with.begin(), c.with.end(), "alone")) {
    return "WITH: no_btf needs alone";
  }
  // A directory and a gtest suite's name, which vm-checks finds by its
  // first letter.
  if (!is_name(c.name)) {
    return "NAME " + c.name + ": a-z, 0-9 and _, from a letter";
  }
  for (const std::string& wrong :
       {start_error(c.start), steps_error("BEFORE", c.before),
        steps_error("RUN", c.run)}) {
    if (!wrong.empty()) return wrong;
  }
  if (!STOPS.count(c.stop)) {
    return "STOP " + c.stop + ": INT, TERM, KILL or self";
  }
  const std::string& timeout = fields["TIMEOUT"];
  if (timeout.size() > 5 ||
      timeout.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(timeout) == 0) {
    return "TIMEOUT " + timeout + ": whole seconds, more than 0";
  }
  c.timeout = std::stoi(timeout);
  if (c.platforms != "live" && c.platforms != "all" &&
      c.platforms != "suspend" && c.platforms != "amd64") {
    return "REQUIRES " + c.platforms + ": live, all, suspend or amd64";
  }
  std::istringstream words(fields["EXPECT"]);
  for (std::string word; words >> word;) {
    std::string wrong = expect(word, checks, c);
    if (!wrong.empty()) return wrong;
  }
  bool read = false;
  for (const Expect& e : c.expects) {
    if (checks.at(e.check).reads_message) read = true;
    if (checks.at(e.check).reads_message && c.message.empty()) {
      return e.check + " needs a MESSAGE";
    }
  }
  if (!c.message.empty() && !read) return "no check reads its MESSAGE";
  return "";
}

}  // namespace detail

// The cases of `text`, into `found`; false, with `error` naming the line
// and what is wrong, where any stanza is not a whole case.
inline bool parse(const std::string& text, const Shapes& checks,
                  std::vector<Case>& found, std::string& error) {
  const std::set<std::string> KEYS{"NAME",     "START",  "BEFORE",  "RUN",
                                   "STOP",     "EXPECT", "MESSAGE", "TIMEOUT",
                                   "REQUIRES", "WITH"};
  std::map<std::string, std::string> fields;
  int number = 0, first = 0;
  auto fail = [&](int line, const std::string& what) {
    error = "line " + std::to_string(line) + ": " + what;
    return false;
  };
  // Ends the stanza read so far, if any.
  auto finish = [&]() {
    if (fields.empty()) return true;
    Case c;
    std::string wrong = detail::to_case(fields, checks, c);
    fields.clear();
    if (!wrong.empty()) return fail(first, "the case here: " + wrong);
    for (const Case& had : found) {
      if (had.name == c.name) return fail(first, c.name + " named twice");
    }
    found.push_back(c);
    return true;
  };
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.rfind('#', 0) == 0) continue;
    // guest-suite.sh reads the cases apart by one.
    for (char c : line) {
      if (c != '\t' && static_cast<unsigned char>(c) < ' ') {
        return fail(number, "a control character");
      }
    }
    line = detail::trim(line);
    if (line.empty()) {
      if (!finish()) return false;
      continue;
    }
    size_t space = line.find_first_of(" \t");
    std::string key = line.substr(0, space);
    std::string value =
        space == std::string::npos ? "" : detail::trim(line.substr(space));
    if (!KEYS.count(key)) return fail(number, "no key is named " + key);
    if (value.empty()) return fail(number, key + " without a value");
    if (fields.empty()) first = number;
    if (key == "EXPECT") {
      fields[key] += value + " ";
    } else if (!fields.emplace(key, value).second) {
      return fail(number, key + " given twice");
    }
  }
  if (!finish()) return false;
  if (found.empty()) return fail(number, "no case");
  return true;
}

}  // namespace cases
