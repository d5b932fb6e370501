// A reader thread on a pipe in place of a CPU's buffer: where it runs,
// what it calls and when, and how it ends.
#include "procwatch/cpu_reader.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Waits for `done`, for at most 5 s.
bool within_5s(const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The last CPU that this process may run on: not the one it runs on,
// where it may run on more than one.
int last_allowed_cpu() {
  cpu_set_t set;
  sched_getaffinity(0, sizeof set, &set);
  int last = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) last = cpu;
  }
  return last;
}

struct Pipe {
  int read_end = -1, write_end = -1;
  Pipe() {
    int fds[2];
    if (pipe(fds) == 0) read_end = fds[0], write_end = fds[1];
  }
  ~Pipe() {
    if (read_end >= 0) close(read_end);
    if (write_end >= 0) close(write_end);
  }
};

}  // namespace

TEST(CpuReader, ReadsOnItsCpuInOrderWithSignalsBlocked) {
  Pipe pipe;
  ASSERT_GE(pipe.read_end, 0);
  const int cpu = last_allowed_cpu();
  std::mutex lock;
  std::string calls;
  std::atomic<int> reads{0};
  bool int_blocked = false;
  CpuReader reader;
  ASSERT_TRUE(reader.start(pipe.read_end, cpu,
                           {[&] {
                              sigset_t mask;
                              pthread_sigmask(SIG_BLOCK, nullptr, &mask);
                              std::lock_guard<std::mutex> hold(lock);
                              int_blocked = sigismember(&mask, SIGINT) == 1;
                              calls += "begin ";
                            },
                            [&] {
                              char byte;
                              ASSERT_EQ(read(pipe.read_end, &byte, 1), 1);
                              std::lock_guard<std::mutex> hold(lock);
                              calls +=
                                  std::string("read:") + byte + "@" +
                                  (sched_getcpu() == cpu ? "its" : "other") +
                                  " ";
                              ++reads;
                            },
                            [&] {
                              std::lock_guard<std::mutex> hold(lock);
                              calls += "after ";
                            }}));
  ASSERT_EQ(write(pipe.write_end, "a", 1), 1);
  ASSERT_TRUE(within_5s([&] { return reads == 1; }));
  ASSERT_EQ(write(pipe.write_end, "b", 1), 1);
  ASSERT_TRUE(within_5s([&] { return reads == 2; }));
  reader.stop();
  EXPECT_FALSE(reader.running());
  EXPECT_FALSE(reader.failed());
  EXPECT_EQ(calls, "begin read:a@its after read:b@its after ");
  EXPECT_TRUE(int_blocked) << "a stop signal must reach the main thread";
}

// stop() ends a thread that waits, and one whose descriptor hung up ends on
// its own, as failed, rather than spin on it.
TEST(CpuReader, EndsOnStopOrOnAHangUp) {
  for (bool hang_up : {false, true}) {
    SCOPED_TRACE(hang_up ? "hang-up" : "stop");
    Pipe pipe;
    std::atomic<int> reads{0};
    CpuReader reader;
    ASSERT_TRUE(reader.start(pipe.read_end, 0,
                             {nullptr,
                              [&] {
                                char byte;
                                if (read(pipe.read_end, &byte, 1) > 0) ++reads;
                              },
                              nullptr}));
    if (hang_up) {
      close(pipe.write_end);
      pipe.write_end = -1;
      ASSERT_TRUE(within_5s([&] { return reader.failed(); }));
    }
    reader.stop();
    EXPECT_FALSE(reader.running());
    EXPECT_EQ(reader.failed(), hang_up);
    EXPECT_EQ(reads, 0);
  }
}
