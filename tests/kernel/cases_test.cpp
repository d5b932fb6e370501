// The reading of tests/kernel/cases: a stanza it accepted wrongly would run
// a case other than written, or leave a check out without a word.
#include "cases.h"

#include <gtest/gtest.h>

namespace {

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
  ASSERT_EQ(one.expects.size(), 3u);
  EXPECT_EQ(one.expects[0].check, "Run.Ends");
  EXPECT_EQ(one.expects[1].check, "Run.Prints");
  EXPECT_EQ(one.expects[2].check, "Cpu.Watched");
  EXPECT_EQ(one.expects[2].arg, "3");
  EXPECT_EQ(one.expects[0].arg, "");
  const cases::Case& two = found[1];
  EXPECT_EQ(two.name, "two");
  EXPECT_EQ(two.run, "");
  EXPECT_EQ(two.before, "");
  EXPECT_EQ(two.stop, "self");
  // Spaces inside are kept, as a message must match exactly.
  EXPECT_EQ(two.message, "Failed:  to start");
  EXPECT_EQ(two.platforms, "all");
  ASSERT_EQ(two.expects.size(), 2u);
  EXPECT_EQ(two.expects[0].check, "Start.Fails");
  EXPECT_EQ(two.expects[1].check, "Other.Thing");
}

// GOOD with its line that starts with `key` replaced by `line`, or left
// out where `line` is empty.
std::string with(const std::string& key, const std::string& line) {
  std::string text = GOOD;
  size_t at = text.find(key + " ");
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
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.what);
    std::vector<cases::Case> found;
    std::string error;
    EXPECT_FALSE(cases::parse(c.text, CHECKS, found, error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

TEST(Cases, SelectsByPlatforms) {
  struct {
    const char* requires_;
    const char* suite_cases;
    bool suspends, selected;
  } table[] = {
      {"live", "live", false, true},    {"live", "all", false, true},
      {"live", "live", true, true},     {"all", "live", false, false},
      {"all", "all", false, true},      {"all", "all", true, true},
      {"suspend", "all", false, false}, {"suspend", "live", false, false},
      {"suspend", "live", true, true},  {"suspend", "all", true, true},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(std::string(row.requires_) + " on " + row.suite_cases +
                 (row.suspends ? ", suspends" : ""));
    cases::Case c;
    c.platforms = row.requires_;
    EXPECT_EQ(cases::selected(c, row.suite_cases, row.suspends), row.selected);
  }
}

}  // namespace
