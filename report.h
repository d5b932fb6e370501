// Decoding of probe records and the /proc lookups that describe them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

// One record from the probe program; twin of struct process_event in
// core.ebpf.c.
// CPU_UP_RECORD is the probe's note that CPU `pid` was brought up: the
// run takes it before print_event, which would print it as an exit.
struct process_event {
  int32_t type;  // 0: start (execve), anything else: exit (exit_group)
  int32_t pid;
  int32_t ppid;
};
constexpr int32_t CPU_UP_RECORD = 2;
static_assert(sizeof(process_event) == 12, "record size");
static_assert(offsetof(process_event, type) == 0, "type offset");
static_assert(offsetof(process_event, pid) == 4, "pid offset");
static_assert(offsetof(process_event, ppid) == 8, "ppid offset");

// Target of /proc/<pid>/exe: (true, target) or (false, "unknown").
std::pair<bool, std::string> get_process_path(int pid);
// First line of /proc/<pid>/comm, or "unknown" if it cannot be opened.
std::string get_process_name(int pid);
// First argument in /proc/<pid>/cmdline, or "unknown" if it cannot be opened.
// Of a longer argument, only the first 32,768 bytes, more than a line holds.
std::string get_process_cmdline(int pid);

// The directory whose <pid>/exe, comm and cmdline the lookups read: by
// default /proc, opened at the first lookup; -1 for /proc by its path, as
// where it could not be opened. The caller keeps `dirfd` open.
void use_proc_dir(int dirfd);

// Appends `text` to `line`, escaped so that a process cannot forge a line,
// send control sequences to a terminal, or make journald store the line as
// binary: a backslash as \\, every byte that is a control (C0, DEL, C1) or
// not part of well-formed UTF-8 as \xHH; other UTF-8 stays as it is. If
// `line` would grow past `limit` bytes, the text ends after the last whole
// character or escape that leaves room for "...", then "...".
void append_escaped(std::string& line, std::string_view text, size_t limit);

// Perf buffer callback: prints one report line on stdout for a record, at
// most 32,768 bytes with its newline. After a failed write it prints nothing.
// Past the first record it allocates no memory.
void print_event(void* cookie, void* data, int size);
// Flushes stdout; false if this or an earlier write failed.
bool flush_output();
// errno of the first failed write to stdout, or 0.
int output_error();
