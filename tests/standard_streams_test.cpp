// Descriptors 0 to 2 closed at start stay taken, so that what the run opens
// next never becomes its stdout, and a write to a closed stdout fails.
#include "procwatch/standard_streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

// In a child: closes `closed`, holds them, opens a file; its exit status is
// the number of the first thing that went wrong, 0 where none did.
int run_closed(const std::vector<int>& closed) {
  pid_t pid = fork();
  if (pid == 0) {
    for (int fd : closed) close(fd);
    hold_standard_descriptors();
    int opened = open("/proc/self/status", O_RDONLY);
    if (opened <= 2) _exit(10);
    for (int fd : closed) {
      if (fcntl(fd, F_GETFD) == -1) _exit(20 + fd);
      // Held read-only: a write fails as it would on the closed one.
      if (write(fd, "x", 1) != -1 || errno != EBADF) _exit(30 + fd);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StandardStreams, EachClosedOneIsHeldAndRefusesWrites) {
  const std::vector<std::vector<int>> cases{{0},    {1},    {2},
                                            {0, 1}, {1, 2}, {0, 1, 2}};
  for (const std::vector<int>& closed : cases) {
    SCOPED_TRACE(testing::PrintToString(closed));
    EXPECT_EQ(run_closed(closed), 0);
  }
}

// One that is open stays as it is.
TEST(StandardStreams, AnOpenOneIsLeftAlone) {
  int pipes[2];
  ASSERT_EQ(pipe(pipes), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipes[1], 1);
    hold_standard_descriptors();
    _exit(write(1, "line\n", 5) == 5 ? 0 : 1);
  }
  close(pipes[1]);
  char got[16] = {};
  ssize_t n = read(pipes[0], got, sizeof got);
  close(pipes[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(std::string(got, n > 0 ? n : 0), "line\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
