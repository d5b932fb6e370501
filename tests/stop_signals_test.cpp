// The signals that stop the run, in a child: handlers are the process's.
#include "procwatch/stop_signals.h"

#include <gtest/gtest.h>

#include <csignal>

#include "proc_fixture.h"

namespace {

int stop_signals = 0;
void count_stop(int) { ++stop_signals; }

TEST(StopSignals, IntAndTermCallTheHandler) {
  fixture::Ran ran = fixture::in_child([] {
    handle_stop_signals(count_stop);
    raise(SIGTERM);
    raise(SIGINT);
    struct sigaction hup;
    sigaction(SIGHUP, nullptr, &hup);
    return stop_signals == 2 && hup.sa_handler == SIG_DFL ? 0 : 1;
  });
  EXPECT_TRUE(WIFEXITED(ran.ended.status))
      << "killed by signal " << WTERMSIG(ran.ended.status);
  EXPECT_EQ(ran.status(), 0);
}

}  // namespace
