// The priority procwatch raises itself to, in a child each: a nice value
// once lowered cannot be raised back without privilege.
#include "procwatch/priority.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "proc_fixture.h"

namespace {

// What a child exits with where its setup failed, or where raise_priority()
// returned another value than the thread runs at; otherwise the nice
// value it was left at, plus 20 (a status is 0 to 255).
constexpr int SETUP_FAILED = 100, MISREPORTED = 101;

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

// Without CAP_SYS_NICE, RLIMIT_NICE lets a process part of the way: 25
// down to -5. (Setting the limit for a child needs CAP_SYS_RESOURCE, which
// root lacks in containers and in this project's own machines.)
TEST(Priority, AsFarAsRlimitNiceAllows) {
  const struct {
    unsigned long long limit;
    int lowest;
  } cases[] = {
      {0, 20},
      {1, 19},
      {20, 0},
      {25, -5},
      {40, -20},
      {41, -20},
      {RLIM_INFINITY, -20},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lowest_nice_allowed(c.limit), c.lowest) << c.limit;
  }
}

// The nice value of the calling process's autogroup, plus 20, or
// SETUP_FAILED where it cannot be read.
int autogroup_nice() {
  FILE* file = std::fopen("/proc/self/autogroup", "r");
  if (file == nullptr) return SETUP_FAILED;
  int nice = 0;
  bool read = std::fscanf(file, "/autogroup-%*d nice %d", &nice) == 1;
  std::fclose(file);
  return read ? nice + 20 : SETUP_FAILED;
}

bool autogroup_set(int nice) {
  FILE* file = std::fopen("/proc/self/autogroup", "w");
  if (file == nullptr) return false;
  bool set = std::fprintf(file, "%d", nice) > 0;
  return std::fclose(file) == 0 && set;
}

// Each child leads a session of its own, and so its own autogroup, which
// raise_priority() raises from the leader itself and leaves alone from a
// member of the session that does not lead it.
TEST(Priority, OwnAutogroupRaisedOnlyByItsSessionLeader) {
  if (geteuid() != 0) GTEST_SKIP() << "run as root: it needs CAP_SYS_NICE";
  if (access("/proc/self/autogroup", F_OK) != 0) {
    GTEST_SKIP() << "this kernel has no autogroups";
  }
  const struct {
    const char* caller;
    bool leader;
    int nice;
  } cases[] = {{"the session's leader", true, RAISED_NICE},
               {"another process of the session", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caller);
    fixture::Ran ran = fixture::in_child([&c] {
      if (setsid() < 0 || !autogroup_set(0)) return SETUP_FAILED;
      if (c.leader) {
        raise_priority();
      } else {
        pid_t member = fork();
        if (member < 0) return SETUP_FAILED;
        if (member == 0) {
          raise_priority();
          _exit(0);
        }
        int status = 0;
        if (waitpid(member, &status, 0) != member) return SETUP_FAILED;
      }
      return autogroup_nice();
    });
    EXPECT_EQ(ran.status(), c.nice + 20);
    EXPECT_EQ(ran.err, "");
  }
}

}  // namespace

// A reader keeps its real-time policy until READER_BUSY_WINDOWS windows in
// a row have each been busy for more than half, and once held back takes it
// again after READER_HOLD_NS whatever its load; a window not yet ended
// changes nothing.
TEST(Priority, ReaderPolicyFollowsItsBusyShareOfEachWindow) {
  using P = ReaderPolicy;
  const long long W = READER_WINDOW_NS, H = READER_HOLD_NS;
  const int last = READER_BUSY_WINDOWS - 1;
  struct Case {
    const char* what;
    ReaderState now;
    long long elapsed, busy;
    ReaderState next;
  } cases[] = {
      {"idle", {P::kRealtime, 0}, W, 0, {P::kRealtime, 0}},
      {"busy half of the window",
       {P::kRealtime, 0},
       W,
       W / 2,
       {P::kRealtime, 0}},
      {"busy more than half, once",
       {P::kRealtime, 0},
       W,
       W / 2 + 1,
       {P::kRealtime, 1}},
      {"busy throughout one longer window",
       {P::kRealtime, 0},
       3 * W,
       3 * W,
       {P::kRealtime, 1}},
      {"busy in the last window of the row",
       {P::kRealtime, last},
       W,
       W / 2 + 1,
       {P::kHeldBack, 0}},
      {"half busy after busy ones: the row starts again",
       {P::kRealtime, last},
       W,
       W / 2,
       {P::kRealtime, 0}},
      {"window not ended, however busy",
       {P::kRealtime, last},
       W - 1,
       W - 1,
       {P::kRealtime, last}},
      {"held back, a window's time on",
       {P::kHeldBack, 0},
       W,
       0,
       {P::kHeldBack, 0}},
      {"held back, not yet its hold",
       {P::kHeldBack, 0},
       H - 1,
       0,
       {P::kHeldBack, 0}},
      {"held back for its hold, however busy",
       {P::kHeldBack, 0},
       H,
       H,
       {P::kRealtime, 0}},
      {"never permitted: stays fair", {P::kFair, 0}, H, 0, {P::kFair, 0}},
      {"never permitted, busy", {P::kFair, 0}, H, H, {P::kFair, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReaderState next = next_reader_state(c.now, c.elapsed, c.busy);
    EXPECT_EQ(next.policy, c.next.policy);
    EXPECT_EQ(next.busy_windows, c.next.busy_windows);
  }
}
