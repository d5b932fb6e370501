#include "procwatch/output.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// errno of the first failed write to stdout; 0 while none has failed.
std::atomic<int> write_errno{0};

// Each thread's lines on their way out: a ring that only its thread fills
// and only the writer empties, so that handing a line over never waits on
// another thread. A reader that waited there, on a lock whose holder's CPU
// a hypervisor has set aside, would let its CPU's next child run and exit
// before its start is looked up. Lines of one thread go out in the order
// handed; those of two threads may not, as records of two CPUs may not.
constexpr size_t OUTBOX_BYTES = 16 * 1024;

struct Outbox {
  char bytes[OUTBOX_BYTES];
  // Bytes ever handed over and taken: the ring holds head - tail of them.
  std::atomic<size_t> head{0}, tail{0};
};

std::mutex outboxes_lock;  // held to join, leave or empty the list
std::vector<Outbox*> outboxes;
// Set by each thread once it has handed a line over, cleared by the writer
// before each look into the outboxes: so set, once the writer lets go, only
// for what it may not have taken.
std::atomic<bool> handed_over{false};

std::mutex writing;  // held by the one who writes out
std::string batch;   // what it writes, only while it holds `writing`

void note_write_error(int error) {
  int none = 0;
  write_errno.compare_exchange_strong(none, error != 0 ? error : EIO);
}

// stdio's way: a short write goes on, and a failure, EINTR too (a stop
// signal while stdout takes nothing), is the failure.
void write_all(std::string_view text) {
  while (!text.empty()) {
    ssize_t wrote = write(STDOUT_FILENO, text.data(), text.size());
    if (wrote < 0) {
      note_write_error(errno);
      return;
    }
    text.remove_prefix(static_cast<size_t>(wrote));
  }
}

// What `box`'s thread may still hand over, its ring being filled to `head`.
size_t room_in(const Outbox& box, size_t head) {
  return OUTBOX_BYTES - (head - box.tail.load(std::memory_order_acquire));
}

void take(Outbox& box) {
  size_t head = box.head.load(std::memory_order_acquire);
  size_t tail = box.tail.load(std::memory_order_relaxed);
  size_t held = head - tail;
  if (held == 0) return;
  // Where memory has run out, the box keeps its lines for a later round.
  try {
    batch.reserve(batch.size() + held);
  } catch (...) {
    return;
  }
  size_t at = tail % OUTBOX_BYTES;
  size_t first = std::min(held, OUTBOX_BYTES - at);
  batch.append(box.bytes + at, first);
  batch.append(box.bytes, held - first);
  box.tail.store(head, std::memory_order_release);
}

// Holding `writing`: writes out what the outboxes hold until they hold
// nothing, in one write a round; once a write has failed, drops it.
void write_pending() {
  for (;;) {
    handed_over = false;
    {
      std::lock_guard<std::mutex> hold(outboxes_lock);
      for (Outbox* box : outboxes) take(*box);
    }
    if (batch.empty()) return;
    if (write_errno == 0) write_all(batch);
    batch.clear();
  }
}

// One who hands lines over while another writes finds `writing` taken:
// the writer looks again once it lets go, so that they are not left.
void write_out_while_free() {
  while (writing.try_lock()) {
    write_pending();
    writing.unlock();
    if (!handed_over) return;
  }
}

// The calling thread's outbox, from its first line to its end, when what
// it still holds is written out.
struct OwnOutbox {
  Outbox* box = nullptr;
  ~OwnOutbox() {
    if (box == nullptr) return;
    {
      std::lock_guard<std::mutex> turn(writing);
      write_pending();
    }
    {
      std::lock_guard<std::mutex> hold(outboxes_lock);
      outboxes.erase(std::find(outboxes.begin(), outboxes.end(), box));
    }
    delete box;
    // What others handed over while this one wrote.
    write_out_while_free();
  }
};
thread_local OwnOutbox own;

Outbox& own_outbox() {
  if (own.box == nullptr) {
    auto box = std::make_unique<Outbox>();
    std::lock_guard<std::mutex> hold(outboxes_lock);
    outboxes.push_back(box.get());
    own.box = box.release();
  }
  return *own.box;
}

}  // namespace

void write_output(std::string_view line) {
  if (write_errno != 0) return;
  Outbox& box = own_outbox();
  size_t head = box.head.load(std::memory_order_relaxed);
  if (line.size() > room_in(box, head)) {
    // stdout is not keeping up, or the line is longer than the ring: this
    // thread waits for its turn to write, as it would for a write of its
    // own, rather than holding more in memory.
    {
      std::lock_guard<std::mutex> turn(writing);
      write_pending();
      if (line.size() > OUTBOX_BYTES && write_errno == 0) write_all(line);
    }
    write_out_while_free();
    if (line.size() > OUTBOX_BYTES) return;
    // Still no room where memory ran out for the writer's batch: dropped,
    // as a record that cannot be printed is.
    if (line.size() > room_in(box, head)) return;
  }
  size_t at = head % OUTBOX_BYTES;
  size_t first = std::min(line.size(), OUTBOX_BYTES - at);
  std::memcpy(box.bytes + at, line.data(), first);
  std::memcpy(box.bytes, line.data() + first, line.size() - first);
  box.head.store(head + line.size(), std::memory_order_release);
  handed_over = true;
}

Status flush_output() {
  write_out_while_free();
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
