#include "procwatch/tracing.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "procwatch/cpu_list.h"
#include "procwatch/output.h"
#include "procwatch/priority.h"
#include "procwatch/probe_contract.h"
#include "procwatch/report_line.h"

namespace {

constexpr int PAGES_PER_CPU = 256;
constexpr int POLL_TIMEOUT_MS = 1000;
// A CPU whose perf context is not up yet is tried again this often, for at
// most 2 s; one still refused by then is going offline, and its next
// bring-up or refused record tries it anew. The list of online CPUs does
// not, as long as it still names the CPU.
constexpr int RETRY_MS = 50;
constexpr int RETRY_TRIES = 40;

Status cannot_open(const std::string& why) {
  return failure("Error: open_perf_buffer: " + why);
}

// Each CPU's reader writes out what it read before it waits again, as the
// poll loop does, and keeps its priority in its bounds.
const ReaderCalls READER_CALLS{raise_reader_priority, [] {
                                 flush_output();
                                 bound_reader_priority();
                               }};

}  // namespace

// Every buffer hands its records here: a CPU's bring-up is noted, to be
// acted on once this poll's records are all read, and the rest printed.
// The ring's bring-up records name a CPU whose buffer refused a record.
void Tracing::on_record(void* cookie, void* data, int size) {
  auto* tracing = static_cast<Tracing*>(cookie);
  process_event event;
  if (size >= static_cast<int>(sizeof event)) {
    std::memcpy(&event, data, sizeof event);
    if (event.type == probe::CPU_UP_RECORD) {
      if (event.pid >= 0) {
        std::lock_guard<std::mutex> hold(tracing->came_up_lock_);
        tracing->came_up_.push_back(event.pid);
      }
      // Read by a CPU's reader, it would otherwise wait for the poll
      // loop's next wakeup, a second away where nothing else comes.
      tracing->kernel_.wake_poll();
      return;
    }
  }
  print_event(data, size);
}

// The kernel turns off the event of a CPU that goes offline, so one that
// comes up needs a new buffer. The table is pointed at the new buffer
// before the old one is read out and closed: the records written until then
// are in the old one, or, since the CPU came up, in the ring, and the other
// CPUs' buffers are never interrupted. Once the probes have settled, what
// the ring holds was refused before the swap, so its notes of this CPU are
// stale. Not ok, with message D, where the open fails other than for a CPU
// whose perf context is not up yet (ENODEV), which is tried again later.
Status Tracing::watch(int cpu) {
  int handle = -1;
  Status status = kernel_.open_cpu_buffer(probe::EVENTS, cpu, on_record, this,
                                          PAGES_PER_CPU, handle);
  if (!status.ok && status.error == ENODEV) {
    retry_later(cpu);
    return {};
  }
  if (!status.ok) return cannot_open(status.msg);
  retries_.erase(std::remove_if(retries_.begin(), retries_.end(),
                                [cpu](const Retry& r) { return r.cpu == cpu; }),
                 retries_.end());
  if (static_cast<size_t>(cpu) >= buffers_.size()) buffers_.resize(cpu + 1, -1);
  int old = buffers_[cpu];
  buffers_[cpu] = handle;
  if (old >= 0) {
    kernel_.settle();
    size_t noted = noted_count();
    kernel_.drain_buffer(old);
    kernel_.close_buffer(old);
    kernel_.drain_ring();
    std::lock_guard<std::mutex> hold(came_up_lock_);
    came_up_.erase(std::remove(came_up_.begin() + noted, came_up_.end(), cpu),
                   came_up_.end());
  }
  // Only now: the records of the old buffer are all out before the new
  // one's, which the reader, on its CPU, would print at once.
  kernel_.read_apart(handle, cpu, READER_CALLS);
  return {};
}

void Tracing::retry_later(int cpu) {
  long long due = kernel_.monotonic_ms() + RETRY_MS;
  for (auto it = retries_.begin(); it != retries_.end(); ++it) {
    if (it->cpu != cpu) continue;
    if (++it->tries >= RETRY_TRIES) {
      retries_.erase(it);
    } else {
      it->due_ms = due;
    }
    return;
  }
  retries_.push_back({cpu, 1, due});
}

// Those whose retry is due, then the CPUs brought up or refusing during the
// last poll, one new buffer each however often it was noted.
Status Tracing::catch_up() {
  if (!retries_.empty()) {
    long long now = kernel_.monotonic_ms();
    std::vector<int> due;
    for (const Retry& retry : retries_) {
      if (retry.due_ms <= now) due.push_back(retry.cpu);
    }
    for (int cpu : due) {
      if (Status status = watch(cpu); !status.ok) return status;
    }
  }
  for (;;) {
    int cpu;
    {
      std::lock_guard<std::mutex> hold(came_up_lock_);
      if (came_up_.empty()) return {};
      cpu = came_up_.back();
      came_up_.erase(std::remove(came_up_.begin(), came_up_.end(), cpu),
                     came_up_.end());
    }
    // Reading out an old buffer may note more.
    if (Status status = watch(cpu); !status.ok) return status;
  }
}

// Without the bring-up records: a CPU listed now and not at the last read
// came up in between. A read that gives no list keeps the last one.
void Tracing::note_online() {
  std::vector<int> now = cpu_list(kernel_.online_cpus());
  if (now.empty()) return;
  std::lock_guard<std::mutex> hold(came_up_lock_);
  for (int cpu : now) {
    if (std::find(online_.begin(), online_.end(), cpu) == online_.end()) {
      came_up_.push_back(cpu);
    }
  }
  online_ = now;
}

// A CPU that comes up while the buffers open may write its record before
// the table names the buffer of the CPU that brought it up, so the list is
// read again once all are open.
Status Tracing::start() {
  online_ = cpu_list(kernel_.online_cpus());
  if (online_.empty()) return cannot_open("the online CPUs cannot be read");
  for (int cpu : online_) {
    if (Status status = watch(cpu); !status.ok) return status;
  }
  Status ring = kernel_.open_ring_buffer(probe::REFUSED, on_record, this);
  if (!ring.ok) return cannot_open(ring.msg);
  note_online();
  return catch_up();
}

size_t Tracing::noted_count() {
  std::lock_guard<std::mutex> hold(came_up_lock_);
  return came_up_.size();
}

// The CPUs' readers end with the loop: nothing is printed past the run's
// last flush.
Status Tracing::poll_until(const volatile std::sig_atomic_t& stop) {
  Status status = poll_loop(stop);
  kernel_.end_reading_apart();
  return status;
}

Status Tracing::poll_loop(const volatile std::sig_atomic_t& stop) {
  // A failed write stops the run like a stop signal: lines would only be
  // lost.
  while (!stop && !output_failed()) {
    int ready = 0;
    Status polled = kernel_.poll_buffers(
        retries_.empty() ? POLL_TIMEOUT_MS : RETRY_MS, ready);
    // A stop signal interrupting the wait; the loop test handles it.
    if (!polled.ok && polled.error == EINTR) continue;
    // A lasting failure would otherwise turn the loop into a busy one.
    if (!polled.ok) {
      return failure("Failed to poll the perf buffer: " + polled.msg,
                     polled.error);
    }
    if (ready == 0 && cpu_watch_ == CpuWatch::kOnlineListWhenIdle) {
      note_online();
    }
    if (Status status = catch_up(); !status.ok) return status;
    // What this poll and the swaps printed is written out before the next
    // wait, where a quiet machine's lines would otherwise sit, and the
    // journal or a pipe gets one write per wakeup rather than one per
    // line. A failed write ends the loop through output_failed().
    flush_output();
  }
  return {};
}
