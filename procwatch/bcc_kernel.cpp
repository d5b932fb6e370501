#include "procwatch/bcc_kernel.h"

#include <bcc/libbpf.h>
#include <bcc/perf_reader.h>
#include <fcntl.h>
#include <linux/bpf.h>
#include <linux/membarrier.h>
#include <linux/perf_event.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <numeric>

namespace {

Status of(const ebpf::StatusTuple& status) {
  return {status.code() == 0, status.msg()};
}

Status failed(int error) { return failure(std::strerror(error), error); }

Status failed(int cpu, int error) {
  return failure("CPU " + std::to_string(cpu) + ": " + std::strerror(error),
                 error);
}

// The program that a refused compile left, let go of (below).
ebpf::BPF* volatile let_go = nullptr;

// Where perf's kprobe PMU refuses a probe, BCC makes a kprobe event in
// tracefs instead, and leaves it there when the attach then fails too (as
// without CAP_SYS_ADMIN under Debian's perf_event_paranoid of 3): it would
// outlive the run. BCC names it after the probe's kind, the function, with
// every character but a letter, a digit and '_' made '_', and this
// process, so only this process's own is removed: whether it was there.
bool remove_kprobe_event(const std::string& kernel_function, bool at_return) {
  std::string name = at_return ? "r_" : "p_";
  for (char c : kernel_function) {
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  }
  const std::string removal =
      "-:kprobes/" + name + "_bcc_" + std::to_string(getpid());
  for (const char* events : {"/sys/kernel/tracing/kprobe_events",
                             "/sys/kernel/debug/tracing/kprobe_events"}) {
    int fd = open(events, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) continue;
    // One tracefs, wherever it is mounted.
    bool removed = write(fd, removal.data(), removal.size()) ==
                   static_cast<ssize_t>(removal.size());
    close(fd);
    return removed;
  }
  return false;
}

}  // namespace

// A table storage of the program's own, so that its tables can be found
// by name.
BccKernel::BccKernel()
    : tables_(ebpf::createSharedTableStorage()),
      // Without BCC's read/write engine, which would build native code to
      // turn table entries to and from text: procwatch reads no table as
      // text, and the code would take compile time and memory for the
      // whole run.
      bpf_(std::make_unique<ebpf::BPF>(0, tables_.get(), false)),
      epoll_(epoll_create1(EPOLL_CLOEXEC)) {}

BccKernel::~BccKernel() {
  end_reading_apart();
  for (const auto& reader : readers_) perf_reader_free(reader.second);
  if (ring_ != nullptr) bpf_free_ringbuf(ring_);
  if (wake_ >= 0) close(wake_);
  if (epoll_ >= 0) close(epoll_);
  for (int link : links_) close(link);
  // BCC (0.26, 0.31) frees a pointer it never allocated when it destroys a
  // program whose load the kernel refused (as without the privilege to),
  // and the run would abort with status 134. The run ends right after;
  // whatever BCC still holds is descriptors, which the kernel releases at
  // the exit. Kept in reach, so that a leak checker does not count it.
  if (init_failed_) let_go = bpf_.release();
}

Status BccKernel::init(const std::string& program,
                       const std::vector<std::string>& cflags) {
  Status status = of(bpf_->init(program, cflags, {}));
  init_failed_ = !status.ok;
  return status;
}

Status BccKernel::load_tracing(const std::string& function, int& fd) {
  return of(bpf_->load_func(function, BPF_PROG_TYPE_TRACING, fd));
}

void BccKernel::unload(const std::string& function) {
  bpf_->unload_func(function);
}

// What bpf_attach_kfunc does, without the line that it writes to stderr
// when the kernel refuses: a refusal here only means the fallback.
Status BccKernel::attach_tracing(int fd) {
  union bpf_attr attr;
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

// Without maxactive, BCC attaches through perf's kprobe PMU, which the
// kernel releases at any exit; with it, through tracefs, whose probe would
// outlive a SIGKILL.
Status BccKernel::attach_kprobe(const std::string& kernel_function,
                                const std::string& function, bool at_return) {
  bpf_probe_attach_type type = at_return ? BPF_PROBE_RETURN : BPF_PROBE_ENTRY;
  Status status =
      of(bpf_->attach_kprobe(kernel_function, function, 0, type, 0));
  if (status.ok) {
    kprobes_.emplace_back(kernel_function, type);
  } else {
    remove_kprobe_event(kernel_function, at_return);
  }
  return status;
}

// Each probe alone: BPF::detach_all() also closes the programs and the
// buffers, and leaves BCC's own lists to be detached again at its end.
void BccKernel::detach_all() {
  for (int link : links_) close(link);
  links_.clear();
  for (const auto& [kernel_function, type] : kprobes_) {
    bpf_->detach_kprobe(kernel_function, type);
  }
  kprobes_.clear();
  for (const std::string& tracepoint : tracepoints_) {
    bpf_->detach_tracepoint(tracepoint);
  }
  tracepoints_.clear();
}

Status BccKernel::attach_tracepoint(const std::string& tracepoint,
                                    const std::string& function) {
  Status status = of(bpf_->attach_tracepoint(tracepoint, function));
  if (status.ok) tracepoints_.push_back(tracepoint);
  return status;
}

// Its key is "/<module>/<name>".
int BccKernel::table_fd(const std::string& table) {
  const std::string name = "/" + table;
  for (auto it = tables_->begin(); it != tables_->end(); ++it) {
    const std::string& path = it->first;
    if (path.size() > name.size() &&
        path.compare(path.size() - name.size(), name.size(), name) == 0) {
      return it->second.fd;
    }
  }
  return -1;
}

// What bpf_open_perf_buffer does, without the line that it writes to
// stderr when the kernel refuses the event: a CPU that is going offline
// again, or whose perf context is not up yet, is only tried later. Without
// a callback for lost records, BCC writes "Possibly lost N samples" to
// stderr. The kernel takes the table's new entry at once.
Status BccKernel::open_cpu_buffer(const std::string& table, int cpu,
                                  RecordCallback callback, void* cookie,
                                  int pages, int& handle) {
  int map = table_fd(table);
  if (map < 0) return {false, "no table " + table};
  if (epoll_ < 0) return failed(cpu, EBADF);
  perf_event_attr attr{};
  attr.size = sizeof attr;
  attr.type = PERF_TYPE_SOFTWARE;
  attr.config = PERF_COUNT_SW_BPF_OUTPUT;
  attr.sample_type = PERF_SAMPLE_RAW;
  attr.sample_period = 1;
  // A wakeup per record: by a batch's read, its processes would be gone.
  attr.wakeup_events = 1;
  int fd = static_cast<int>(
      syscall(__NR_perf_event_open, &attr, -1, cpu, -1, PERF_FLAG_FD_CLOEXEC));
  if (fd < 0) return failed(cpu, errno);
  perf_reader* reader = perf_reader_new(callback, nullptr, cookie, pages);
  if (reader == nullptr) {
    close(fd);
    return failed(cpu, ENOMEM);
  }
  perf_reader_set_fd(reader, fd);
  if (perf_reader_mmap(reader) < 0) {
    int error = errno != 0 ? errno : EIO;
    perf_reader_free(reader);
    return failed(cpu, error);
  }
  if (!add_to_epoll(fd, reader) ||
      bpf_update_elem(map, &cpu, &fd, BPF_ANY) < 0) {
    int error = errno;
    perf_reader_free(reader);
    return failed(cpu, error);
  }
  readers_[fd] = reader;
  ready_.resize(readers_.size() + 2);
  handle = fd;
  return {};
}

// A slot of 8 bytes a CPU, for every possible one: the kernel's layout of
// a per-CPU value. A program without the table reads no number.
Status BccKernel::number_cpus(const std::string& table) {
  int map = table_fd(table);
  if (map < 0) return {};
  std::vector<uint64_t> numbers(ebpf::BPFTable::get_possible_cpu_count());
  std::iota(numbers.begin(), numbers.end(), 0);
  int first = 0;
  if (numbers.empty() ||
      bpf_update_elem(map, &first, numbers.data(), BPF_ANY) < 0) {
    int error = numbers.empty() ? EINVAL : errno;
    return {false, table + ": " + std::strerror(error), error};
  }
  return {};
}

// BCC's ring reader has an epoll set of its own; the map's descriptor goes
// into this one too, so that one wait covers every buffer.
Status BccKernel::open_ring_buffer(const std::string& table,
                                   RecordCallback callback, void* cookie) {
  int map = table_fd(table);
  if (map < 0) return {false, "no table " + table};
  if (epoll_ < 0 || ring_ != nullptr)
    return {false, table + ": " + std::strerror(EBADF), EBADF};
  ring_callback_ = callback;
  ring_cookie_ = cookie;
  errno = 0;
  ring_ = static_cast<ring_buffer*>(bpf_new_ringbuf(
      map,
      [](void* self, void* data, size_t size) {
        auto* kernel = static_cast<BccKernel*>(self);
        kernel->ring_callback_(kernel->ring_cookie_, data,
                               static_cast<int>(size));
        return 0;
      },
      this));
  int error = errno != 0 ? errno : EIO;
  if (ring_ == nullptr)
    return {false, table + ": " + std::strerror(error), error};
  if (!add_to_epoll(map, nullptr)) {
    error = errno;
    return {false, table + ": " + std::strerror(error), error};
  }
  ready_.resize(readers_.size() + 2);
  return {};
}

// Probes run under RCU, and this waits for a grace period on every CPU.
// Where the kernel refuses it (nohz_full), a probe that took the old
// buffer just before the swap may still be writing to it.
void BccKernel::settle() { syscall(__NR_membarrier, MEMBARRIER_CMD_GLOBAL, 0); }

// Adds `fd` to the epoll set, its events naming `ptr`.
bool BccKernel::add_to_epoll(int fd, void* ptr) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = ptr;
  return epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0;
}

// Records keep coming while a reader thread starts: it reads them once it
// waits, as the buffer stays readable until they are all read.
bool BccKernel::read_apart(int handle, int cpu, ReaderCalls calls) {
  auto reader = readers_.find(handle);
  if (reader == readers_.end() || apart_.count(handle) != 0) return false;
  if (wake_ < 0) {
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return false;
    if (!add_to_epoll(wake, &wake_)) {
      close(wake);
      return false;
    }
    wake_ = wake;
  }
  if (epoll_ctl(epoll_, EPOLL_CTL_DEL, handle, nullptr) < 0) return false;
  auto apart = std::make_unique<CpuReader>();
  perf_reader* read = reader->second;
  if (!apart->start(handle, cpu,
                    {calls.begin, [read] { perf_reader_event_read(read); },
                     calls.after_read})) {
    add_to_epoll(handle, read);
    return false;
  }
  apart_[handle] = std::move(apart);
  return true;
}

void BccKernel::end_reading_apart() {
  for (auto& apart : apart_) apart.second->stop();
}

void BccKernel::wake_poll() {
  uint64_t one = 1;
  if (wake_ >= 0 && write(wake_, &one, sizeof one) < 0) {
    // Already due: an eventfd refuses a write only at its count's limit.
  }
}

void BccKernel::take_back(int handle) {
  auto apart = apart_.find(handle);
  if (apart == apart_.end()) return;
  apart->second->stop();
  apart_.erase(apart);
  auto reader = readers_.find(handle);
  if (reader != readers_.end()) add_to_epoll(handle, reader->second);
}

void BccKernel::drain_buffer(int handle) {
  take_back(handle);
  auto reader = readers_.find(handle);
  if (reader != readers_.end()) perf_reader_event_read(reader->second);
}

void BccKernel::drain_ring() {
  if (ring_ != nullptr) bpf_consume_ringbuf(ring_);
}

// Its descriptor's close takes it out of the epoll set.
void BccKernel::close_buffer(int handle) {
  take_back(handle);
  auto reader = readers_.find(handle);
  if (reader == readers_.end()) return;
  perf_reader_free(reader->second);
  readers_.erase(reader);
}

Status BccKernel::poll_buffers(int timeout_ms, int& ready) {
  ready = 0;
  if (epoll_ < 0 || ready_.empty()) return failed(EBADF);
  // A reader whose wait failed leaves its buffer to this one.
  std::vector<int> failed_apart;
  for (const auto& apart : apart_) {
    if (apart.second->failed()) failed_apart.push_back(apart.first);
  }
  for (int handle : failed_apart) take_back(handle);
  int found = epoll_wait(epoll_, ready_.data(), ready_.size(), timeout_ms);
  if (found < 0) return failed(errno);
  for (int i = 0; i < found; ++i) {
    if (ready_[i].data.ptr == &wake_) {
      uint64_t count;
      if (read(wake_, &count, sizeof count) < 0) {
        // Read by an earlier wait: nothing is due.
      }
      continue;
    }
    auto* reader = static_cast<perf_reader*>(ready_[i].data.ptr);
    if (reader == nullptr) {
      drain_ring();
    } else {
      perf_reader_event_read(reader);
    }
  }
  ready = found;
  return {};
}

long long BccKernel::monotonic_ms() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// Read at start, and without the bring-up records when a poll found
// nothing.
std::string BccKernel::online_cpus() {
  int fd = open("/sys/devices/system/cpu/online", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char text[4096];
  ssize_t got = read(fd, text, sizeof text);
  close(fd);
  return got > 0 ? std::string(text, got) : "";
}
