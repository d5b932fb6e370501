// Standard output and the one way out of a run: what reaches stdout and
// stderr, and the exit status. In children, as a failed write stays in its
// process.
#include "procwatch/output.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>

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
        std::fprintf(stderr, "before: %d\n", output_failed());
        write_output("lost\n");
        std::fprintf(stderr, "after: %d\n", output_failed());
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
      Stdout::kFullUnbuffered);
  EXPECT_EQ(ran.status(), 0);
  const std::string flushed =
      "0 " + std::string(FULL) + " " + std::to_string(ENOSPC) + "\n";
  EXPECT_EQ(ran.err, "before: 0\nafter: 1\n" + flushed + flushed);
  EXPECT_EQ(fixture::read_file(later), "");
}

TEST(Complain, TheMessageAndOneEndOfLine) {
  testing::internal::CaptureStderr();
  complain("Failed to open core.ebpf.c");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Failed to open core.ebpf.c\n");
}

}  // namespace
