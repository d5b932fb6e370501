// The buffers and the poll loop on the fake kernel side: what is opened at
// start, what ends the polls, and how a CPU coming up gets a new buffer
// with nothing lost. The runs that poll do it in a child, where a failed
// write to stdout stays in that process.
#include "procwatch/tracing.h"

#include <gtest/gtest.h>

#include <functional>

#include "fake_kernel.h"
#include "procwatch/output.h"
#include "procwatch/report_line.h"

using fixture::Stdout;

namespace {

const CpuWatch RECORDS = CpuWatch::kBringUpRecords,
               LIST = CpuWatch::kOnlineListWhenIdle;

std::string repeated(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

std::string open_cpu(int cpu) {
  return std::string("open ") + probe::EVENTS + " " + std::to_string(cpu) +
         "\n";
}
// CPU `cpu`'s buffer replaced by a new one, the old one `old`, then the ring
// read out.
std::string swapped(int cpu, int old) {
  return open_cpu(cpu) + "settle\ndrain " + std::to_string(old) + "\nclose " +
         std::to_string(old) + "\ndrain ring\n";
}

const std::string RING = std::string("ring ") + probe::REFUSED + "\n";
const std::string POLL = "poll\n";

// The line print_event writes for this process's exit, as the fake hands
// it over.
std::string own_exit_line() {
  testing::internal::CaptureStdout();
  process_event event{probe::EXIT_RECORD, getpid(), getppid()};
  print_event(&event, sizeof event);
  flush_output();
  return testing::internal::GetCapturedStdout();
}

// A run on `kernel` in a child: started, then polled until `stop`, and
// ended as main ends it. Its log holds the polls' calls alone, as
// StartOpensEveryOnlineCpu asserts the start's.
KernelRun traced(FakeKernel& kernel, CpuWatch cpus,
                 const volatile std::sig_atomic_t& stop,
                 Stdout to = Stdout::kFile,
                 std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  return in_child(
      kernel,
      [&] {
        Tracing tracing(kernel, cpus);
        if (!tracing.start().ok) return 99;
        kernel.log.clear();
        return finish_run(tracing.poll_until(stop));
      },
      to, limit);
}

// The same until the kernel's polls are done.
KernelRun polled(FakeKernel& kernel, CpuWatch cpus = RECORDS) {
  volatile std::sig_atomic_t stop = 0;
  kernel.stop = &stop;
  return traced(kernel, cpus, stop);
}

TEST(Tracing, StartOpensEveryOnlineCpu) {
  // CPUs 0 and 1 (buffers 10 and 11), the list read before and after the
  // opens.
  const std::string OPEN =
      "online\n" + open_cpu(0) + open_cpu(1) + RING + "online\n";
  struct Case {
    const char* what;
    std::function<void(FakeKernel&)> set;
    bool started;
    std::string log, msg;
  } cases[] = {
      {"every online CPU", [](FakeKernel&) {}, true, OPEN, ""},
      {"a list with a gap", [](FakeKernel& k) { k.cpus = {"0,2-3\n"}; }, true,
       "online\n" + open_cpu(0) + open_cpu(2) + open_cpu(3) + RING + "online\n",
       ""},
      {"one brought up meanwhile, then opened too",
       [](FakeKernel& k) {
         k.cpus = {"0-1", "0-2"};
       },
       true, OPEN + open_cpu(2), ""},
      {"one whose perf context is not up: tried later",
       [](FakeKernel& k) { k.open_errors[1] = {ENODEV}; }, true, OPEN, ""},
      {"another error: message D",
       [](FakeKernel& k) { k.open_errors[1] = {EPERM}; }, false,
       "online\n" + open_cpu(0) + open_cpu(1),
       "Error: open_perf_buffer: CPU 1: Operation not permitted"},
      {"no table: message D",
       [](FakeKernel& k) { k.table = failure("no table events"); }, false,
       "online\n" + open_cpu(0), "Error: open_perf_buffer: no table events"},
      {"no ring: message D",
       [](FakeKernel& k) { k.ring = failure("no table refused"); }, false,
       "online\n" + open_cpu(0) + open_cpu(1) + RING,
       "Error: open_perf_buffer: no table refused"},
      {"the list unreadable: message D", [](FakeKernel& k) { k.cpus = {""}; },
       false, "online\n",
       "Error: open_perf_buffer: the online CPUs cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeKernel kernel;
    c.set(kernel);
    testing::internal::CaptureStderr();
    Status started = Tracing(kernel, RECORDS).start();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "")
        << "the message is the caller's to write";
    EXPECT_EQ(started.ok, c.started);
    EXPECT_EQ(started.msg, c.msg);
    EXPECT_EQ(kernel.logged(), c.log);
  }
}

// Every buffer, a new one for a CPU that came up too: 256 pages (1 MiB of
// 4 KiB pages) per CPU.
TEST(Tracing, BuffersAre256PagesPerCpu) {
  volatile std::sig_atomic_t stop = 0;
  FakeKernel kernel;
  kernel.polls = {Poll({up(1)}, {1})};
  kernel.stop = &stop;
  Tracing tracing(kernel, RECORDS);
  ASSERT_TRUE(tracing.start().ok);
  ASSERT_TRUE(tracing.poll_until(stop).ok);
  EXPECT_EQ(kernel.pages, (std::vector<int>{256, 256, 256}));
}

TEST(Tracing, WhatEndsThePolls) {
  const std::string line = own_exit_line();
  ASSERT_NE(line.find("type: exit pid: "), std::string::npos) << line;
  struct Case {
    const char* what;
    std::vector<Poll> polls;
    bool stop_at_end;  // else the last poll's result repeats
    bool stopped_before;
    Stdout to;
    int status;
    std::string out, err, log;
  } cases[] = {
      {"stopped before the first poll",
       {0},
       true,
       true,
       Stdout::kFile,
       0,
       "",
       "",
       ""},
      {"stopped after records: all of them flushed",
       {2, 0, 1},
       true,
       false,
       Stdout::kFile,
       0,
       repeated(line, 3),
       "",
       repeated(POLL, 4)},
      {"interrupted waits go on",
       {-EINTR, 1, -EINTR},
       true,
       false,
       Stdout::kFile,
       0,
       line,
       "",
       repeated(POLL, 4)},
      {"a lasting poll error ends the run, the lines before it flushed",
       {1, -EBADF},
       false,
       false,
       Stdout::kFile,
       1,
       line,
       "Failed to poll the perf buffer: Bad file descriptor\n",
       repeated(POLL, 2)},
      {"a failed write ends the run at its poll",
       {1},
       false,
       false,
       Stdout::kFull,
       1,
       "",
       "Failed to write standard output: No space left on device\n",
       POLL},
      {"a failed write of a poll's lines ends the run at that poll",
       {1},
       true,
       false,
       Stdout::kFull,
       1,
       "",
       "Failed to write standard output: No space left on device\n",
       POLL},
      {"a CPU's buffer that cannot be replaced: message D",
       {Poll({up(1)})},
       false,
       false,
       Stdout::kFile,
       1,
       "",
       "Error: open_perf_buffer: CPU 1: Too many open files\n",
       POLL + open_cpu(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    volatile std::sig_atomic_t stop = c.stopped_before;
    FakeKernel kernel;
    kernel.polls = c.polls;
    kernel.open_errors[1] = {0, EMFILE};
    if (c.stop_at_end) kernel.stop = &stop;
    // A loop that spins on an error is stopped here.
    KernelRun ran =
        traced(kernel, RECORDS, stop, c.to, std::chrono::seconds(1));
    EXPECT_FALSE(ran.ended.timed_out) << "still polling after a second";
    EXPECT_EQ(ran.status(), c.status);
    EXPECT_EQ(ran.out, c.out);
    EXPECT_EQ(ran.err, c.err);
    EXPECT_EQ(ran.log, c.log);
  }
}

// A quiet machine's lines must not wait in stdio's buffer for the next
// record or the end of the run: the journal would show them late.
TEST(Tracing, EachPollsLinesAreWrittenBeforeTheNextWait) {
  const std::string line = own_exit_line();
  FakeKernel kernel;
  kernel.polls = {2, 0, 1};
  kernel.log_written = true;
  KernelRun ran = polled(kernel);
  EXPECT_EQ(ran.status(), 0);
  EXPECT_EQ(ran.out, repeated(line, 3));
  auto written = [&](int lines) {
    return POLL + "written " + std::to_string(lines * line.size()) + "\n";
  };
  EXPECT_EQ(ran.log, written(0) + written(2) + written(2) + written(3));
}

// The kernel turns off the buffer of a CPU that goes offline: the one that
// comes up gets a new one, and nothing is lost on it or on the others.
TEST(Tracing, ABringUpReplacesThatCpusBufferAlone) {
  const std::string line = own_exit_line();
  struct Case {
    const char* what;
    std::vector<std::string> cpus;
    std::map<int, int> in_flight;
    std::vector<Poll> polls;
    int lines;
    std::string log;
  } cases[] = {
      {"CPU 1 off and on within one poll: its records reach the new buffer",
       {"0-1"},
       {},
       {Poll({up(1)}, {1}), Poll({exit_on(1), exit_on(0)})},
       2,
       POLL + swapped(1, 11) + POLL + POLL},
      {"records written before the swap: read out of the old buffer",
       {"0-1"},
       {{1, 2}},
       {Poll({up(1), exit_on(1)})},
       3,
       POLL + swapped(1, 11) + POLL},
      {"CPU 0's records meanwhile: read as ever",
       {"0-1"},
       {},
       {Poll({exit_on(0), up(1), exit_on(0)}), Poll({exit_on(0)})},
       3,
       POLL + swapped(1, 11) + POLL + POLL},
      {"up three times in one poll: one new buffer",
       {"0-1"},
       {},
       {Poll({up(1), up(1), up(1)}, {1}), Poll({exit_on(1)})},
       1,
       POLL + swapped(1, 11) + POLL + POLL},
      {"a suspend: every CPU but 0 down, then a record each",
       {"0-3"},
       {},
       {Poll({up(1), up(2), up(3)}, {1, 2, 3}),
        Poll({exit_on(1), exit_on(2), exit_on(3)})},
       3,
       POLL + swapped(3, 13) + swapped(2, 12) + swapped(1, 11) + POLL + POLL},
      {"a suspend, and records on CPU 2 before its swap: through the ring",
       {"0-3"},
       {},
       {Poll({up(1), up(2), up(3), exit_on(2), exit_on(2)}, {1, 2, 3}),
        Poll({exit_on(1), exit_on(2), exit_on(3)})},
       5,
       POLL + swapped(2, 12) + swapped(3, 13) + swapped(1, 11) + POLL + POLL},
      {"a bring-up written on a CPU whose new buffer is not open yet: "
       "through the ring, with that CPU's own",
       {"0-2"},
       {},
       {Poll({up(1), Write{1, 2}}, {1, 2}), Poll({exit_on(2)})},
       1,
       POLL + swapped(2, 12) + swapped(1, 11) + POLL + POLL},
      {"records refused while its new buffer opens: read out of the ring "
       "after the swap, which they ask for no more",
       {"0-1"},
       {{1, 2}},
       {Poll({up(1)}, {1})},
       2,
       POLL + swapped(1, 11) + POLL},
      {"a record on a CPU down since its swap: through the ring, then a "
       "new buffer",
       {"0-1"},
       {},
       {Poll({up(1)}, {1}), Poll({exit_on(1)}, {1}), Poll({exit_on(1)})},
       2,
       POLL + swapped(1, 11) + POLL + swapped(1, 12) + POLL + POLL},
      {"a CPU that was offline at start: a buffer of its own",
       {"0"},
       {},
       {Poll({up(1)}), Poll({exit_on(1)})},
       1,
       POLL + open_cpu(1) + POLL + POLL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeKernel kernel;
    kernel.cpus = c.cpus;
    kernel.in_flight = c.in_flight;
    kernel.polls = c.polls;
    KernelRun ran = polled(kernel);
    EXPECT_EQ(ran.status(), 0);
    EXPECT_EQ(ran.err, "");
    EXPECT_EQ(ran.out, repeated(line, c.lines)) << "lines, none lost";
    EXPECT_EQ(ran.log, c.log);
  }
}

// The waits of the retry tests: while a CPU waits for its retry, and with
// none waiting.
const std::string RETRY_POLL = "poll 50\n", FULL_POLL = "poll 1000\n";

// A CPU listed online before its perf context is up: the others are read
// meanwhile, and it is tried every 50 ms.
TEST(Tracing, ACpuNotUpYetIsTriedAgain) {
  const std::string line = own_exit_line();
  struct Case {
    const char* what;
    std::vector<int> errors;  // CPU 1's opens
    std::vector<Poll> polls;
    int lines;
    std::string log;
  } cases[] = {
      {"at its bring-up, CPU 0 read meanwhile",
       {0, ENODEV, ENODEV},
       {Poll({up(1)}, {1}), Poll({exit_on(0)}), 0, 0, Poll({exit_on(1)})},
       2,
       FULL_POLL + open_cpu(1) + RETRY_POLL + RETRY_POLL + open_cpu(1) +
           RETRY_POLL + swapped(1, 11) + FULL_POLL + FULL_POLL},
      {"at start",
       {ENODEV},
       {0, Poll({exit_on(1)})},
       1,
       RETRY_POLL + open_cpu(1) + FULL_POLL + FULL_POLL},
      {"at start, then brought up before its retry",
       {ENODEV},
       {Poll({up(1)}), Poll({exit_on(1)})},
       1,
       RETRY_POLL + open_cpu(1) + FULL_POLL + FULL_POLL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeKernel kernel;
    kernel.open_errors[1] = c.errors;
    kernel.polls = c.polls;
    kernel.log_timeouts = true;
    KernelRun ran = polled(kernel);
    EXPECT_EQ(ran.status(), 0);
    EXPECT_EQ(ran.err, "");
    EXPECT_EQ(ran.out, repeated(line, c.lines));
    EXPECT_EQ(ran.log, c.log);
  }
}

// One still refused after 2 s is going offline; its next bring-up brings
// it back, and the poll waits its full second meanwhile.
TEST(Tracing, ACpuRefusedFor2sWaitsForItsNextBringUp) {
  const std::string line = own_exit_line();
  FakeKernel kernel;
  kernel.open_errors[1] = std::vector<int>(41, ENODEV);
  kernel.open_errors[1][0] = 0;
  kernel.polls = std::vector<Poll>(45, 0);
  kernel.polls[0] = Poll({up(1)}, {1});
  kernel.polls.push_back(Poll({up(1)}));
  kernel.polls.push_back(Poll({exit_on(1)}));
  kernel.log_timeouts = true;
  KernelRun ran = polled(kernel);
  EXPECT_EQ(ran.status(), 0);
  EXPECT_EQ(ran.out, line);
  EXPECT_EQ(ran.log, FULL_POLL + repeated(open_cpu(1) + RETRY_POLL, 39) +
                         open_cpu(1) + repeated(FULL_POLL, 6) + swapped(1, 11) +
                         FULL_POLL + FULL_POLL);
}

// Without the bring-up records, a poll that found nothing reads the list;
// with them, it is read only at start.
TEST(Tracing, TheOnlineListIsReadOnlyWithoutRecordsAndWhenIdle) {
  const std::string line = own_exit_line();
  struct Case {
    const char* what;
    CpuWatch watch;
    std::vector<std::string> cpus;
    std::vector<Poll> polls;
    int lines;
    std::string log;
  } cases[] = {
      {"with records: never after start",
       RECORDS,
       {"0", "0", "0-1"},
       {0, 0},
       0,
       repeated(POLL, 3)},
      {"without: one more after an idle poll",
       LIST,
       {"0", "0", "0-1"},
       {0, Poll({exit_on(1)})},
       1,
       POLL + "online\n" + open_cpu(1) + POLL + POLL + "online\n"},
      {"without: not while records come",
       LIST,
       {"0"},
       {1, 1},
       2,
       repeated(POLL, 3) + "online\n"},
      // Were the unreadable list taken as the CPUs online, every CPU of
      // the next good read would count as come up, and have its buffer
      // replaced.
      {"without: a read that gives no list keeps the last one",
       LIST,
       {"0-1", "0-1", "", "0-1"},
       {0, 0, Poll({exit_on(0), exit_on(1)})},
       2,
       repeated(POLL + "online\n", 2) + POLL + POLL + "online\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeKernel kernel;
    kernel.cpus = c.cpus;
    kernel.polls = c.polls;
    KernelRun ran = polled(kernel, c.watch);
    EXPECT_EQ(ran.status(), 0);
    EXPECT_EQ(ran.out, repeated(line, c.lines));
    EXPECT_EQ(ran.log, c.log);
  }
}

}  // namespace

// Each CPU's buffer goes to a reader of its own once it is opened, and a
// replacement only once the old buffer is read out and closed: the new
// buffer's reader would otherwise print that CPU's newer records first.
// A bring-up wakes the poll loop, which would otherwise wait on where a
// reader read it. The readers end with the polls, and with a start that
// fails, before the object that they hand their records to is gone.
TEST(Tracing, EachBufferIsReadApartOnceTheOldOneIsOut) {
  const std::string opened =
      "online\n" + open_cpu(0) + "apart 10 0\n" + open_cpu(1) + "apart 11 1\n";
  struct Case {
    const char* what;
    std::vector<int> cpu1_errors;
    std::string log;
  } cases[] = {
      {"polled, with a swap, which its bring-up wakes the loop for",
       {},
       opened + RING + "online\n" + POLL + "wake\n" + swapped(1, 11) +
           "apart 12 1\n" + POLL + "end apart\nend apart\n"},
      {"a start whose second open fails",
       {EPERM},
       "online\n" + open_cpu(0) + "apart 10 0\n" + open_cpu(1) + "end apart\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeKernel kernel;
    kernel.log_apart = true;
    kernel.cpus = {"0-1"};
    kernel.open_errors[1] = c.cpu1_errors;
    kernel.polls = {Poll({up(1)}, {1})};
    volatile std::sig_atomic_t stop = 0;
    kernel.stop = &stop;
    KernelRun ran = in_child(kernel, [&] {
      Tracing tracing(kernel, RECORDS);
      if (!tracing.start().ok) return 99;
      return finish_run(tracing.poll_until(stop));
    });
    EXPECT_EQ(ran.status(), c.cpu1_errors.empty() ? 0 : 99);
    EXPECT_EQ(ran.log, c.log);
  }
}
