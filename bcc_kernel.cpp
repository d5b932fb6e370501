/*
 * Carries out the run's kernel operations on a borrowed BCC object and turns BCC's results into
 * Status. A trampoline takes two steps: load_tracing yields a program descriptor, and
 * attach_tracing turns it into a link that this class, not BCC, holds until detach_tracing.
 * Polling a table delivers records only between opening and closing its perf buffer.
 */
#include "bcc_kernel.h"

#include <fcntl.h>
#include <linux/bpf.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

Status of(const ebpf::StatusTuple& status) {
  return {status.code() == 0, status.msg()};
}

}  // namespace

Status BccKernel::init(const std::string& program,
                       const std::vector<std::string>& cflags) {
  return of(bpf_.init(program, cflags, {}));
}

Status BccKernel::load_tracing(const std::string& function, int& fd) {
  return of(bpf_.load_func(function, BPF_PROG_TYPE_TRACING, fd));
}

void BccKernel::unload(const std::string& function) {
  bpf_.unload_func(function);
}

// What bpf_attach_kfunc does, without the line that it writes to stderr
// when the kernel refuses: a refusal here only means the fallback.
Status BccKernel::attach_tracing(int fd) {
  union bpf_attr attr;
  // The attach target was fixed at load, so the name field must stay null for a tracing program.
  std::memset(&attr, 0, sizeof attr);
  attr.raw_tracepoint.prog_fd = fd;
  int link = static_cast<int>(
      syscall(__NR_bpf, BPF_RAW_TRACEPOINT_OPEN, &attr, sizeof attr));
  if (link < 0) {
    return {false,
            std::string("attaching a trampoline: ") + std::strerror(errno)};
  }
  links_.push_back(link);
  return {};
}

void BccKernel::detach_tracing() {
  for (int link : links_) close(link);
  // The destructor detaches again; emptying the list keeps it from closing numbers since reused by
  // other files.
  links_.clear();
}

Status BccKernel::attach_tracepoint(const std::string& tracepoint,
                                    const std::string& function) {
  return of(bpf_.attach_tracepoint(tracepoint, function));
}

Status BccKernel::open_perf_buffer(const std::string& table,
                                   void (*callback)(void*, void*, int),
                                   int pages) {
  // No lost-record callback and no cookie: the callback's first argument is null.
  return of(bpf_.open_perf_buffer(table, callback, nullptr, nullptr, pages));
}

Status BccKernel::close_perf_buffer(const std::string& table) {
  return of(bpf_.close_perf_buffer(table));
}

// BCC's poll returns epoll_wait's result, with its errno; -1 without one
// where no buffer is open.
int BccKernel::poll_perf_buffer(const std::string& table, int timeout_ms) {
  ebpf::BPFPerfBuffer* buffer = bpf_.get_perf_buffer(table);
  if (buffer == nullptr) return -EBADF;
  errno = 0;
  int polled = buffer->poll(timeout_ms);
  if (polled >= 0) return polled;
  return errno != 0 ? -errno : -EBADF;
}

// A read costs microseconds.
std::string BccKernel::online_cpus() {
  int fd = open("/sys/devices/system/cpu/online", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char text[4096];
  ssize_t got = read(fd, text, sizeof text);
  close(fd);
  // The trailing newline stays, as in "0-3\n"; poll_until only compares whole strings and takes ""
  // as no change.
  return got > 0 ? std::string(text, got) : "";
}
