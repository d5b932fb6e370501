#include "procwatch/lookup.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace {

const char UNKNOWN[] = "unknown";

// The /proc directory, opened once: a lookup relative to it skips the
// walk from / to /proc that every absolute path costs. -1 where it could not
// be opened; lookups then take the whole path.
std::atomic<int> proc_dir{-2};  // not opened yet

// The first lookup on any thread opens it; one that lost the race to
// another keeps the winner's.
int proc_dirfd() {
  int dir = proc_dir.load();
  if (dir != -2) return dir;
  int opened = open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (proc_dir.compare_exchange_strong(dir, opened)) return opened;
  if (opened >= 0) close(opened);
  return dir;
}

// "<pid>/<entry>" under proc_dirfd(), or "/proc/<pid>/<entry>" without it.
// Built by hand: snprintf was the largest part of a record's own work.
struct ProcPath {
  int dir;
  char text[sizeof "/proc/-2147483648/cmdline"];
  ProcPath(int pid, const char* entry) : dir(proc_dirfd()) {
    char* end = text;
    if (dir < 0) {
      dir = AT_FDCWD;
      end = static_cast<char*>(std::memcpy(text, "/proc/", 6)) + 6;
    }
    end = std::to_chars(end, text + sizeof text, pid).ptr;
    *end++ = '/';
    std::strcpy(end, entry);
  }
};

// Reads the file into `buffer` up to the first `delim` (not kept), its end,
// or `max` bytes, whichever comes first: a long tail costs nothing, and a
// long argument is read in one call. Its bytes, or "unknown" if it cannot be
// opened.
std::string_view read_until(int pid, const char* entry, char delim,
                            char* buffer, size_t max) {
  ProcPath path(pid, entry);
  int fd = openat(path.dir, path.text, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return UNKNOWN;
  size_t got = 0;
  while (got < max) {
    ssize_t n = read(fd, buffer + got, max - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const void* end = std::memchr(buffer + got, delim, n);
    if (end != nullptr) {
      got = static_cast<const char*>(end) - buffer;
      break;
    }
    got += n;
  }
  close(fd);
  return {buffer, got};
}

// One set a thread: each CPU's reader looks up on its own.
thread_local char path_buffer[PATH_MAX_BYTES];
// A name and its newline: more is never there.
thread_local char name_buffer[NAME_MAX_BYTES + 1];
thread_local char cmdline_buffer[CMDLINE_MAX_BYTES];

}  // namespace

std::pair<bool, std::string_view> get_process_path(int pid) {
  ProcPath path(pid, "exe");
  ssize_t n = readlinkat(path.dir, path.text, path_buffer, sizeof path_buffer);
  if (n < 0) return {false, UNKNOWN};
  return {true, std::string_view(path_buffer, n)};
}

std::string_view get_process_name(int pid) {
  return read_until(pid, "comm", '\n', name_buffer, sizeof name_buffer);
}

std::string_view get_process_cmdline(int pid) {
  return read_until(pid, "cmdline", '\0', cmdline_buffer,
                    sizeof cmdline_buffer);
}

void use_proc_dir(int dirfd) { proc_dir = dirfd; }
