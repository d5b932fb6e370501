// The priority procwatch raises itself to, in a child each: a nice value
// once lowered cannot be raised back without privilege.
#include "procwatch/priority.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "proc_fixture.h"

namespace {

// What a child exits with where its setup failed, or where raise_priority()
// returned another value than the thread runs at; otherwise the nice
// value it was left at, plus 20 (a status is 0 to 255).
constexpr int SETUP_FAILED = 100, MISREPORTED = 101;
// Where root may not raise a hard limit (no CAP_SYS_RESOURCE, as in some
// containers).
constexpr int NO_RAISED_LIMIT = 102;

int raised_from(int nice) {
  if (setpriority(PRIO_PROCESS, 0, nice) != 0) return SETUP_FAILED;
  int returned = raise_priority();
  return returned == getpriority(PRIO_PROCESS, 0) ? returned + 20 : MISREPORTED;
}

// An ordinary user, no CAP_SYS_NICE, with RLIMIT_NICE at `limit`; false
// where the child cannot become one.
bool ordinary_user(rlim_t limit) {
  rlimit nice_limit{limit, limit};
  if (setrlimit(RLIMIT_NICE, &nice_limit) != 0) return false;
  return geteuid() != 0 || (setgid(65534) == 0 && setuid(65534) == 0);
}

TEST(Priority, RaisedWherePermitted) {
  if (geteuid() != 0) GTEST_SKIP() << "run as root: it needs CAP_SYS_NICE";
  fixture::Ran ran = fixture::in_child([] { return raised_from(0); });
  EXPECT_EQ(ran.status(), RAISED_NICE + 20);
  EXPECT_EQ(ran.err, "");
}

// nice -n -20, or a unit's Nice= below procwatch's, is not undone.
TEST(Priority, LowerValueKept) {
  if (geteuid() != 0) GTEST_SKIP() << "run as root: it needs CAP_SYS_NICE";
  fixture::Ran ran = fixture::in_child([] { return raised_from(-20); });
  EXPECT_EQ(ran.status(), -20 + 20);
  EXPECT_EQ(ran.err, "");
}

// Unprivileged: nothing changes, nothing is said, and the run goes on.
TEST(Priority, UnchangedAndSilentWhereNotPermitted) {
  fixture::Ran ran = fixture::in_child([] {
    // From 0 where it starts lower: raising a nice value is always allowed.
    int start = std::max(getpriority(PRIO_PROCESS, 0), 0);
    if (start <= RAISED_NICE || !ordinary_user(0)) return SETUP_FAILED;
    return raised_from(start) == start + 20 ? 0 : MISREPORTED;
  });
  EXPECT_EQ(ran.status(), 0);
  EXPECT_EQ(ran.err, "");
}

// RLIMIT_NICE 25 lets an ordinary user go down to -5: part of the way.
TEST(Priority, AsFarAsRlimitNiceAllows) {
  if (geteuid() != 0)
    GTEST_SKIP() << "run as root: raising RLIMIT_NICE needs it";
  fixture::Ran ran = fixture::in_child([] {
    rlimit limit{25, 25};
    if (setrlimit(RLIMIT_NICE, &limit) != 0) return NO_RAISED_LIMIT;
    if (setpriority(PRIO_PROCESS, 0, 0) != 0 || !ordinary_user(25)) {
      return SETUP_FAILED;
    }
    return raised_from(0);
  });
  if (ran.status() == NO_RAISED_LIMIT) {
    GTEST_SKIP() << "RLIMIT_NICE cannot be raised here: no CAP_SYS_RESOURCE";
  }
  EXPECT_EQ(ran.status(), -5 + 20);
  EXPECT_EQ(ran.err, "");
}

}  // namespace
