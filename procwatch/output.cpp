#include "procwatch/output.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// errno of the first failed write to stdout; 0 while none has failed.
// Each CPU's reader writes its own lines, and stdio locks the stream for
// each call, so that a line is never cut by another's.
std::atomic<int> write_errno{0};

void note_write_error() {
  int none = 0;
  write_errno.compare_exchange_strong(none, errno != 0 ? errno : EIO);
}

}  // namespace

void write_output(std::string_view line) {
  if (write_errno != 0) return;
  errno = 0;
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
      std::ferror(stdout)) {
    note_write_error();
  }
}

Status flush_output() {
  if (write_errno == 0) {
    errno = 0;
    if (std::fflush(stdout) != 0) note_write_error();
  }
  if (write_errno == 0) return {};
  return failure(std::string("Failed to write standard output: ") +
                     std::strerror(write_errno),
                 write_errno);
}

bool output_failed() { return write_errno != 0; }

int finish_run(const Status& run) {
  Status written = flush_output();
  if (!run.ok) complain(run.msg);
  if (!written.ok) complain(written.msg);
  return run.ok && written.ok ? 0 : 1;
}
