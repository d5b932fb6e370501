// The reading of tests/kernel/cases: a stanza it accepted wrongly would run
// a case other than written, or leave a check out without a word.
#include "cases.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

namespace {

// Runs stanza texts through cases::parse against a small invented set of checks, then looks at the
// cases found or at the error. GOOD is a stanza that parses, and `with` changes one line of it, so
// that a refusal has a single cause. Platform selection is tested apart from parsing, on cases
// filled in by hand. In each Shape here the first flag is takes_arg and the second reads_message.
const cases::Shapes CHECKS{
    {"Run.Ends", {}},
    {"Run.Prints", {}},
    {"Cpu.Watched", {true, false}},
    {"Start.Fails", {false, true}},
    {"Other.Thing", {}},
};

const std::string GOOD =
    "NAME     one\n"
    "START    core.ebpf.c > lined\n"
    "BEFORE   offline 3\n"
    "RUN      workload; drain\n"
    "STOP     INT\n"
    "EXPECT   Run.* Cpu.Watched/3\n"
    "TIMEOUT  60\n"
    "REQUIRES live\n";

TEST(Cases, ReadsEachField) {
  std::vector<cases::Case> found;
  std::string error;
  // Two blank lines stand between the stanzas: the first ends the case and the second finds
  // nothing to end. The last stanza has no blank line after it and is ended by the end of the
  // text.
  ASSERT_TRUE(cases::parse("# a comment\n\n" + GOOD +
                               "\n\n"
                               "NAME two\n"
                               "START bad_compile\n"
                               "STOP self\n"
                               "EXPECT Start.Fails\n"
                               "EXPECT Other.Thing\n"
                               "MESSAGE Failed:  to start \n"
                               "TIMEOUT 600\n"
                               "REQUIRES all\n",
                           CHECKS, found, error))
      << error;
  // Must stop the test on a wrong size, as found[0] and found[1] are read below.
  ASSERT_EQ(found.size(), 2u);
  const cases::Case& one = found[0];
  EXPECT_EQ(one.name, "one");
  EXPECT_EQ(one.start, "core.ebpf.c > lined");
  EXPECT_EQ(one.before, "offline 3");
  EXPECT_EQ(one.run, "workload; drain");
  EXPECT_EQ(one.stop, "INT");
  EXPECT_EQ(one.timeout, 60);
  EXPECT_EQ(one.platforms, "live");
  EXPECT_EQ(one.message, "");
  // Three from two words: Run.* becomes one entry for each check of its group, in the sorted order
  // of the Shapes map, and Cpu.Watched/3 follows.
  ASSERT_EQ(one.expects.size(), 3u);
  EXPECT_EQ(one.expects[0].check, "Run.Ends");
  EXPECT_EQ(one.expects[1].check, "Run.Prints");
  EXPECT_EQ(one.expects[2].check, "Cpu.Watched");
  EXPECT_EQ(one.expects[2].arg, "3");
  EXPECT_EQ(one.expects[0].arg, "");
  const cases::Case& two = found[1];
  EXPECT_EQ(two.name, "two");
  // RUN, BEFORE and MESSAGE may be left out and then read as empty; the other keys are required.
  EXPECT_EQ(two.run, "");
  EXPECT_EQ(two.before, "");
  EXPECT_EQ(two.stop, "self");
  // Spaces inside are kept, as a message must match exactly.
  EXPECT_EQ(two.message, "Failed:  to start");
  EXPECT_EQ(two.platforms, "all");
  // EXPECT is the one key that may be repeated: its lines add up, where a second STOP would be
  // refused.
  ASSERT_EQ(two.expects.size(), 2u);
  EXPECT_EQ(two.expects[0].check, "Start.Fails");
  EXPECT_EQ(two.expects[1].check, "Other.Thing");
}

// GOOD with its line that starts with `key` replaced by `line`, or left
// out where `line` is empty.
std::string with(const std::string& key, const std::string& line) {
  std::string text = GOOD;
  // `key` must be one that GOOD has; otherwise `at` is npos and replace throws. The space keeps a
  // key from matching the start of a longer word.
  size_t at = text.find(key + " ");
  // Takes in the newline, so a line left out leaves no blank one behind. A blank line would end
  // the stanza early, and the error would then be about other missing keys.
  size_t end = text.find('\n', at) + 1;
  return text.replace(at, end - at, line.empty() ? "" : line + "\n");
}

TEST(Cases, RefusesWhatIsNotACase) {
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  } bad[] = {
      {"no NAME", with("NAME", ""), "line 1: the case here: no NAME"},
      {"no START", with("START", ""), "no START"},
      {"no STOP", with("STOP", ""), "no STOP"},
      {"no EXPECT", with("EXPECT", ""), "no EXPECT"},
      {"no TIMEOUT", with("TIMEOUT", ""), "no TIMEOUT"},
      {"no REQUIRES", with("REQUIRES", ""), "no REQUIRES"},
      {"an unknown key", with("RUN", "RUNS workload"),
       "line 4: no key is named RUNS"},
      {"a key in lower case", with("STOP", "stop INT"), "no key is named stop"},
      {"a key without a value", with("RUN", "RUN  "), "RUN without a value"},
      {"a key twice", GOOD + "STOP TERM\n", "line 9: STOP given twice"},
      {"an unknown check", with("EXPECT", "EXPECT Run.Ends Run.Endz"),
       "no check is named Run.Endz"},
      {"an unknown group", with("EXPECT", "EXPECT Runs.*"),
       "no check in the group Runs.*"},
      {"a group with a check that needs an argument",
       with("EXPECT", "EXPECT Cpu.*"), "Cpu.Watched, of Cpu.*, needs"},
      {"a check without its argument", with("EXPECT", "EXPECT Cpu.Watched"),
       "Cpu.Watched needs an argument"},
      {"an empty argument", with("EXPECT", "EXPECT Cpu.Watched/"),
       "an empty argument"},
      {"an argument to a check that takes none",
       with("EXPECT", "EXPECT Run.Ends/3"), "Run.Ends takes no argument"},
      {"a check twice", with("EXPECT", "EXPECT Run.* Run.Ends"),
       "Run.Ends named twice"},
      {"a check that reads a missing MESSAGE",
       with("EXPECT", "EXPECT Start.Fails"), "Start.Fails needs a MESSAGE"},
      {"a MESSAGE no check reads", GOOD + "MESSAGE unread\n",
       "no check reads its MESSAGE"},
      {"a TIMEOUT that is not a number", with("TIMEOUT", "TIMEOUT 1m"),
       "TIMEOUT 1m"},
      {"a TIMEOUT of 0", with("TIMEOUT", "TIMEOUT 0"), "TIMEOUT 0"},
      {"other platforms", with("REQUIRES", "REQUIRES some"), "REQUIRES some"},
      {"a platform word in upper case", with("REQUIRES", "REQUIRES Suspend"),
       "REQUIRES Suspend"},
      {"a NAME from a digit", with("NAME", "NAME 1st"), "NAME 1st"},
      {"a NAME with a slash", with("NAME", "NAME a/b"), "NAME a/b"},
      {"a name twice", GOOD + "\n" + GOOD, "line 10: one named twice"},
      {"a control character", with("RUN", "RUN drain\x1f"),
       "line 4: a control character"},
      {"no case at all", "# only a comment\n\n", "line 2: no case"},
      {"an unknown step", with("RUN", "RUN workload; drian"),
       "RUN: no step is named drian"},
      {"a step in upper case", with("RUN", "RUN Drain"),
       "RUN: no step is named Drain"},
      {"an unknown step before the start", with("BEFORE", "BEFORE unplug 3"),
       "BEFORE: no step is named unplug"},
      {"a step short of an argument", with("RUN", "RUN flip 2"),
       "RUN: flip takes 2 arguments: 'flip 2'"},
      {"a step with one argument too many",
       with("BEFORE", "BEFORE offline 3 4"),
       "BEFORE: offline takes 1 argument: 'offline 3 4'"},
      {"an argument to a step that takes none", with("RUN", "RUN drain now"),
       "RUN: drain takes 0 arguments: 'drain now'"},
      {"an empty step", with("RUN", "RUN workload;; drain"),
       "RUN: an empty step"},
      {"a step list ending in ;", with("RUN", "RUN drain;"),
       "RUN: an empty step"},
      {"a pause without its resume", with("RUN", "RUN pause; mark during"),
       "RUN: a pause without its resume"},
      {"a resume first", with("RUN", "RUN resume; drain"),
       "RUN: 'resume' where procwatch is running"},
      {"a pause while paused", with("RUN", "RUN pause; pause; resume"),
       "RUN: 'pause' where procwatch is not running"},
      {"an unknown probe program", with("START", "START core.c"),
       "START core.c: no probe program is named core.c"},
      {"an unknown output", with("START", "START core.ebpf.c > pipe"),
       "START core.ebpf.c > pipe: PROBE [> file|lined|/dev/full|memory]"},
      {"an output without its spaces",
       with("START", "START core.ebpf.c >lined"),
       "START core.ebpf.c >lined: PROBE"},
      {"a word after the output",
       with("START", "START core.ebpf.c > lined now"),
       "START core.ebpf.c > lined now: PROBE"},
      {"an unknown STOP", with("STOP", "STOP HUP"),
       "STOP HUP: INT, TERM, KILL or self"},
      {"a STOP in lower case", with("STOP", "STOP int"), "STOP int:"},
      {"an unknown launch", GOOD + "WITH no_root\n",
       "WITH: no launch is named no_root"},
      {"no_btf among the others", GOOD + "WITH no_btf stdin_closed\n",
       "WITH: no_btf needs alone"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.what);
    std::vector<cases::Case> found;
    std::string error;
    EXPECT_FALSE(cases::parse(c.text, CHECKS, found, error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// Each word of the vocabulary, as the stanzas use it, read as written.
TEST(Cases, AcceptsEachWordOfTheVocabulary) {
  const struct {
    const char* key;
    std::string value;
  } table[] = {
      {"START", "core.ebpf.c"},
      {"START", "core.ebpf.c > file"},
      {"START", "core.ebpf.c > /dev/full"},
      {"START", "bad_compile"},
      {"START", "no_exit"},
      {"START", "no_table > lined"},
      {"STOP", "TERM"},
      {"STOP", "KILL"},
      {"STOP", "self"},
      {"BEFORE", "offline 3; online 3"},
      {"RUN", "snapshot running; workload; storm; burst; drain"},
      {"RUN", "mark before; pause; flip 2 1; mark during; resume; mark after"},
      {"RUN", "pause; resume; pause; resume"},
      {"RUN", "storm_across 0 1,2,3; suspend core"},
      {"REQUIRES", "amd64"},
      {"WITH", "uid_65534"},
      {"WITH", "no_caps stdout_closed"},
      {"WITH", "cap_bpf cap_bpf_perfmon stdin_closed stderr_closed"},
      {"WITH", "alone no_btf"},
  };
  for (const auto& row : table) {
    std::string line = std::string(row.key) + " " + row.value;
    SCOPED_TRACE(line);
    std::vector<cases::Case> found;
    std::string error;
    // GOOD has no WITH.
    std::string text = row.key == std::string("WITH") ? GOOD + line + "\n"
                                                      : with(row.key, line);
    ASSERT_TRUE(cases::parse(text, CHECKS, found, error)) << error;
    ASSERT_EQ(found.size(), 1u);
    const cases::Case& c = found[0];
    std::string launches;
    for (const std::string& word : c.with) {
      launches += (launches.empty() ? "" : " ") + word;
    }
    const std::map<std::string, std::string> read{
        {"START", c.start}, {"STOP", c.stop},          {"BEFORE", c.before},
        {"RUN", c.run},     {"REQUIRES", c.platforms}, {"WITH", launches}};
    EXPECT_EQ(read.at(row.key), row.value);
  }
}

// guest-suite.sh takes each step by its function step_NAME: the parser's
// steps are those it has, no more and no fewer.
TEST(Cases, StepsAreTheSuitesStepFunctions) {
  std::string here = __FILE__;
  std::string path = here.substr(0, here.rfind('/') + 1) + "guest-suite.sh";
  std::ifstream in(path);
  ASSERT_TRUE(in) << "cannot read " << path;
  std::set<std::string> functions;
  const std::string PREFIX = "step_", SUFFIX = "() {";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(PREFIX, 0) != 0) continue;
    size_t end = line.find(SUFFIX);
    ASSERT_NE(end, std::string::npos) << "not a function: " << line;
    functions.insert(line.substr(PREFIX.size(), end - PREFIX.size()));
  }
  std::set<std::string> steps;
  for (const auto& [name, arity] : cases::STEPS) steps.insert(name);
  EXPECT_EQ(steps, functions);
}

TEST(Cases, SelectsByPlatforms) {
  struct {
    const char* requires_;
    const char* suite_cases;
    bool suspends, selected;
    const char* machine = "x86_64";
  } table[] = {
      {"live", "live", false, true},
      {"live", "all", false, true},
      {"live", "live", true, true},
      {"all", "live", false, false},
      {"all", "all", false, true},
      {"all", "all", true, true},
      {"suspend", "all", false, false},
      {"suspend", "live", false, false},
      {"suspend", "live", true, true},
      {"suspend", "all", true, true},
      {"live", "live", false, true, "aarch64"},
      {"all", "all", false, true, "s390x"},
      {"amd64", "live", false, true},
      {"amd64", "all", true, true},
      {"amd64", "all", true, false, "aarch64"},
      {"amd64", "live", false, false, "i686"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(std::string(row.requires_) + " on " + row.suite_cases +
                 (row.suspends ? ", suspends" : "") + ", " + row.machine);
    cases::Case c;
    c.platforms = row.requires_;
    EXPECT_EQ(cases::selected(c, row.suite_cases, row.suspends, row.machine),
              row.selected);
  }
}

}  // namespace
