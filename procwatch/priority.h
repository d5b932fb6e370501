// procwatch's own scheduling priority: a start line is printed only while
// the process's /proc/<pid>/exe can still be read, and a child that exits
// at once wins that race against a reader of ordinary priority.
#pragma once

// The nice value procwatch asks for, for the whole process.
constexpr int RAISED_NICE = -20;

// Lowers the calling thread's nice value, which the threads it starts
// later inherit, to RAISED_NICE where it is higher and the process may:
// root, CAP_SYS_NICE, or as far as RLIMIT_NICE allows. A value already at
// or below it (nice -n, the unit's Nice=) is kept. Where the process leads
// its session, it sets its autogroup's nice value to RAISED_NICE too, with
// CAP_SYS_NICE. Says nothing, whatever the outcome; returns the nice value
// it leaves the thread.
int raise_priority();

// The lowest nice value, no lower than RAISED_NICE, that RLIMIT_NICE's soft
// limit `limit` lets a process without CAP_SYS_NICE take: 20 - limit.
int lowest_nice_allowed(unsigned long long limit);

// A CPU's reader, which runs on the CPU that wrote its records, takes the
// lowest real-time priority where it may, so that it runs before the
// process that woke it returns to user space: a nice value wins that only
// on some kernels (6.1's, not 6.12's). Three windows of 100 ms in a row in
// each of which it was busy for more than half of the time, as under a
// flood of failed execs, which cost less than their lines, hold it back for
// 1 s: the fair policy at nice 0, where it takes only its share of the CPU
// beside the other tasks there, even at the price of records lost to a
// flood that fills its buffer. Then it takes the real-time policy back. So
// under a flood that lasts, it is ahead of everything on its CPU for at
// most 300 ms of each 1.3 s. One busy window is not enough: in a virtual
// machine that accounts no steal time, the time that the host gives its
// CPU to others is charged to the thread that was running, and a reader
// woken by a storm then looks busy for a whole window now and then.
constexpr int READER_RT_PRIORITY = 1;
constexpr int HELD_BACK_NICE = 0;
constexpr long long READER_WINDOW_NS = 100'000'000;
constexpr int READER_BUSY_WINDOWS = 3;
constexpr long long READER_HOLD_NS = 1'000'000'000;

enum class ReaderPolicy { kFair, kRealtime, kHeldBack };

struct ReaderState {
  ReaderPolicy policy;
  int busy_windows;  // ended in a row, each busy for more than half
};

// The state a reader takes once a window of `elapsed_ns` has ended in
// which it ran for `busy_ns`: READER_WINDOW_NS long for a real-time reader,
// READER_HOLD_NS for one held back. A window not yet ended keeps `now`.
ReaderState next_reader_state(ReaderState now, long long elapsed_ns,
                              long long busy_ns);

// On the calling thread, a reader's: the real-time policy where permitted,
// silently not where not, and the window's start.
void raise_reader_priority();
// After each read: ends the window when due, and changes the thread's
// policy as next_reader_policy says.
void bound_reader_priority();
