// procwatch's own scheduling priority: a start line is printed only while
// the process's /proc/<pid>/exe can still be read, and a child that exits
// at once wins that race against a reader of ordinary priority.
#pragma once

// The nice value procwatch asks for. A nice value, not a real-time policy:
// under a flood of execs, a reader that always ran first could take a CPU
// from everything else, where a weight only tilts its share.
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
