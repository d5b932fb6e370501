// The /proc lookups that describe a process by its pid.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

// The most readlink hands back for /proc/<pid>/exe, and the longest name in
// /proc/<pid>/comm: 15 bytes for a process, but up to 63 for a kernel
// worker, which a reused pid may name.
constexpr size_t PATH_MAX_BYTES = 4096;
constexpr size_t NAME_MAX_BYTES = 63;
// The most of a first argument that is read: more than a line holds.
constexpr size_t CMDLINE_MAX_BYTES = 32768;

// Each result is a view into a buffer of the lookup's own on its thread,
// kept between records so that a record allocates nothing; it lasts until
// that thread's next lookup of its kind.
//
// Target of /proc/<pid>/exe: (true, target) or (false, "unknown").
std::pair<bool, std::string_view> get_process_path(int pid);
// First line of /proc/<pid>/comm, or "unknown" if it cannot be opened.
std::string_view get_process_name(int pid);
// First argument in /proc/<pid>/cmdline, at most CMDLINE_MAX_BYTES of it,
// or "unknown" if it cannot be opened.
std::string_view get_process_cmdline(int pid);

// The directory whose <pid>/exe, comm and cmdline the lookups read: by
// default /proc, opened at the first lookup; -1 for /proc by its path, as
// where it could not be opened. The caller keeps `dirfd` open.
void use_proc_dir(int dirfd);
