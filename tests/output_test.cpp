// Standard output and the one way out of a run: what reaches stdout and
// stderr, and the exit status. In children, as a failed write stays in its
// process.
#include "procwatch/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "proc_fixture.h"

using fixture::Stdout;

namespace {

const char FULL[] = "Failed to write standard output: No space left on device";

// The lines printed before the end reach stdout; the run's message comes
// first on stderr, then the failed write's.
TEST(FinishRun, TheRunsMessageThenAFailedWrites) {
  struct Case {
    const char* what;
    Stdout to;
    Status run;
    int status;
    std::string out, err;
  } cases[] = {
      {"all went well", Stdout::kFile, {}, 0, "a\nb\n", ""},
      {"a step failed: its message, after the lines", Stdout::kFile,
       failure("Error: open_perf_buffer: CPU 1: Too many open files", EMFILE),
       1, "a\nb\n", "Error: open_perf_buffer: CPU 1: Too many open files\n"},
      {"the lines cannot be written",
       Stdout::kFull,
       {},
       1,
       "",
       std::string(FULL) + "\n"},
      {"both: the step's message first", Stdout::kFull,
       failure("Failed to poll the perf buffer: Bad file descriptor", EBADF), 1,
       "",
       "Failed to poll the perf buffer: Bad file descriptor\n" +
           std::string(FULL) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fixture::Ran ran = fixture::in_child(
        [&] {
          write_output("a\n");
          write_output("b\n");
          return finish_run(c.run);
        },
        c.to);
    EXPECT_EQ(ran.status(), c.status);
    EXPECT_EQ(ran.out, c.out);
    EXPECT_EQ(ran.err, c.err);
  }
}

// The first failed write is kept: nothing is written after it, even where
// stdout could take it again, and each flush reports it.
TEST(Output, AFailedWriteStopsTheOutputAndIsKept) {
  fixture::TempDir dir;
  const std::string later = (dir.path() / "later").string();
  fixture::Ran ran = fixture::in_child(
      [&] {
        write_output("lost\n");
        std::fprintf(stderr, "handed over: %d\n", output_failed());
        flush_output();
        std::fprintf(stderr, "written: %d\n", output_failed());
        int file = open(later.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (file < 0 || dup2(file, STDOUT_FILENO) < 0) return 10;
        write_output("not written\n");
        for (int flush = 0; flush < 2; ++flush) {
          Status flushed = flush_output();
          std::fprintf(stderr, "%d %s %d\n", flushed.ok, flushed.msg.c_str(),
                       flushed.error);
        }
        return 0;
      },
      Stdout::kFull);
  EXPECT_EQ(ran.status(), 0);
  const std::string flushed =
      "0 " + std::string(FULL) + " " + std::to_string(ENOSPC) + "\n";
  EXPECT_EQ(ran.err, "handed over: 0\nwritten: 1\n" + flushed + flushed);
  EXPECT_EQ(fixture::read_file(later), "");
}

// A flush while another thread's write is under way returns at once, and
// the writer writes out its lines too, after its own: a reader waiting there
// would let its CPU's next child run and exit unseen.
TEST(Output, AFlushNeverWaitsForAnothersWrite) {
  const std::string first(8192, 'a');
  fixture::Ran ran = fixture::in_child([&] {
    int ends[2];
    if (pipe(ends) != 0 || dup2(ends[1], STDOUT_FILENO) < 0) return 10;
    // Less than `first`: its write waits for the pipe to be read.
    if (fcntl(ends[0], F_SETPIPE_SZ, 4096) < 0) return 11;
    std::thread writer([&] {
      write_output(first);
      flush_output();
    });
    int queued = 0;
    for (int i = 0; i < 500 && queued < 4096; ++i) {
      usleep(10'000);
      ioctl(ends[0], FIONREAD, &queued);
    }
    if (queued < 4096) return 12;
    write_output("b\n");
    Status flushed = flush_output();
    std::fprintf(stderr, "returned: %d\n", flushed.ok);
    std::string got;
    char buf[4096];
    while (got.size() < first.size() + 2) {
      ssize_t n = read(ends[0], buf, sizeof buf);
      if (n <= 0) return 13;
      got.append(buf, n);
    }
    writer.join();
    std::fprintf(stderr, "%s\n", got == first + "b\n" ? "in order" : "not");
    return 0;
  });
  EXPECT_EQ(ran.status(), 0);
  EXPECT_EQ(ran.err, "returned: 1\nin order\n");
}

TEST(Complain, TheMessageAndOneEndOfLine) {
  testing::internal::CaptureStderr();
  complain("Failed to open core.ebpf.c");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Failed to open core.ebpf.c\n");
}

}  // namespace
