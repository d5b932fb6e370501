#include "report.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

const char UNKNOWN[] = "unknown";

// The /proc directory, opened once: a lookup relative to it skips the
// walk from / to /proc that every absolute path costs. -1 where it could not
// be opened; lookups then take the whole path.
int proc_dir = -2;  // not opened yet

int proc_dirfd() {
  if (proc_dir == -2) {
    proc_dir = open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  return proc_dir;
}

// "<pid>/<entry>" under proc_dirfd(), or "/proc/<pid>/<entry>" without it;
// big enough for INT_MIN and "cmdline". Built by hand: snprintf was the
// largest part of a record's own work.
struct ProcPath {
  int dir;
  char text[32];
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

// Longest line printed, newline included. journald splits longer stream
// lines (LineMax, 48 KiB by default) into entries of their own, which would
// let a long argument forge a line.
constexpr size_t LINE_LIMIT = 32768;
const char CUT_MARK[] = "...";
constexpr size_t CUT_MARK_SIZE = sizeof CUT_MARK - 1;

// The most readlink hands back for /proc/<pid>/exe, and the longest name in
// /proc/<pid>/comm: 15 bytes for a process, but up to 63 for a kernel
// worker, which a reused pid may name.
constexpr size_t PATH_BUFFER = 4096;
constexpr size_t NAME_MAX_BYTES = 63;
// The most of the first argument that a line can be made from: fewer of
// its bytes fit, so the rest cannot change what is printed, and one past
// those that fit shows that the line must be cut.
constexpr size_t CMDLINE_MAX_BYTES = LINE_LIMIT;
// Escaping turns a byte into at most 4 ("\xHH").
constexpr size_t ESCAPE_MAX = 4;
constexpr size_t INT_DIGITS_MAX = sizeof "-2147483648" - 1;
// Only the command line is cut, so the rest of a line must always fit:
// with room for the cut mark and newline, the longest path and name,
// escaped throughout, stay under the bound.
static_assert(sizeof "type: start pid: " - 1 + INT_DIGITS_MAX +
                      sizeof " ppid: " - 1 + INT_DIGITS_MAX + sizeof " path: " -
                      1 + PATH_BUFFER * ESCAPE_MAX + sizeof " name: " - 1 +
                      NAME_MAX_BYTES * ESCAPE_MAX + sizeof " cmdline: " - 1 +
                      CUT_MARK_SIZE + 1 <
                  LINE_LIMIT,
              "a path and name, escaped, always leave room in a line");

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

// Each lookup reads into a buffer of its own, kept between records, so that
// a record allocates nothing; a view into it lasts until the next lookup of
// its kind.
struct Lookups {
  char path[PATH_BUFFER];
  // A name and its newline: more is never there.
  char name[NAME_MAX_BYTES + 1];
  char cmdline[CMDLINE_MAX_BYTES];
};
thread_local Lookups lookups;

// Target of /proc/<pid>/exe, or an empty view if it cannot be read.
std::string_view path_of(int pid) {
  ProcPath path(pid, "exe");
  ssize_t n =
      readlinkat(path.dir, path.text, lookups.path, sizeof lookups.path);
  return n < 0 ? std::string_view() : std::string_view(lookups.path, n);
}

std::string_view name_of(int pid) {
  return read_until(pid, "comm", '\n', lookups.name, sizeof lookups.name);
}

std::string_view cmdline_of(int pid) {
  return read_until(pid, "cmdline", '\0', lookups.cmdline,
                    sizeof lookups.cmdline);
}

// ASCII bytes that are printed as they are: the fast path.
constexpr std::array<bool, 256> PLAIN = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7f; ++c) plain[c] = c != '\\';
  return plain;
}();

// Length of the well-formed UTF-8 sequence at p (lead byte >= 0x80) that may
// be printed as it is, or 0: invalid, overlong, surrogate, above U+10FFFF,
// truncated, or a C1 control (U+0080-U+009F, which terminals act on).
size_t printable_utf8(const unsigned char* p, const unsigned char* end) {
  auto in = [](unsigned char c, unsigned lo, unsigned hi) {
    return c >= lo && c <= hi;
  };
  size_t left = end - p;
  unsigned char c = p[0];
  if (in(c, 0xc2, 0xdf)) {
    return left >= 2 && in(p[1], 0x80, 0xbf) && !(c == 0xc2 && p[1] < 0xa0) ? 2
                                                                            : 0;
  }
  if (in(c, 0xe0, 0xef)) {
    unsigned lo = c == 0xe0 ? 0xa0 : 0x80, hi = c == 0xed ? 0x9f : 0xbf;
    return left >= 3 && in(p[1], lo, hi) && in(p[2], 0x80, 0xbf) ? 3 : 0;
  }
  if (in(c, 0xf0, 0xf4)) {
    unsigned lo = c == 0xf0 ? 0x90 : 0x80, hi = c == 0xf4 ? 0x8f : 0xbf;
    return left >= 4 && in(p[1], lo, hi) && in(p[2], 0x80, 0xbf) &&
                   in(p[3], 0x80, 0xbf)
               ? 4
               : 0;
  }
  return 0;
}

void append_number(std::string& line, int value) {
  char digits[16];
  line.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr -
                          digits);
}

// errno of the first failed write to stdout; 0 while none has failed.
int write_errno = 0;

void note_write_error() {
  if (write_errno == 0) write_errno = errno != 0 ? errno : EIO;
}

}  // namespace

void append_escaped(std::string& line, std::string_view text, size_t limit) {
  static const char HEX[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  // The text may end at cut_at, the last end of a character or escape at or
  // below cut_limit.
  const size_t cut_limit = limit >= CUT_MARK_SIZE ? limit - CUT_MARK_SIZE : 0;
  size_t cut_at = line.size();
  auto cut = [&] {
    line.resize(cut_at);
    line.append(CUT_MARK, CUT_MARK_SIZE);
  };
  // Appends one character or escape, or cuts; false once cut.
  auto unit = [&](const void* bytes, size_t size) {
    if (line.size() + size > limit) {
      cut();
      return false;
    }
    line.append(static_cast<const char*>(bytes), size);
    if (line.size() <= cut_limit) cut_at = line.size();
    return true;
  };
  while (p != end) {
    const auto* run = p;
    while (p != end && PLAIN[*p]) ++p;
    // Every byte of an ASCII run is a character of its own.
    size_t size = p - run,
           room = cut_limit > line.size() ? cut_limit - line.size() : 0;
    if (line.size() + size > limit) {
      line.append(reinterpret_cast<const char*>(run), std::min(size, room));
      if (room > 0) cut_at = line.size();
      cut();
      return;
    }
    line.append(reinterpret_cast<const char*>(run), size);
    if (room > 0) cut_at = line.size() - size + std::min(size, room);
    if (p == end) break;
    if (*p == '\\') {
      if (!unit("\\\\", 2)) return;
      ++p;
    } else if (size_t n = *p >= 0x80 ? printable_utf8(p, end) : 0) {
      if (!unit(p, n)) return;
      p += n;
    } else {
      const char escaped[] = {'\\', 'x', HEX[*p >> 4], HEX[*p & 0xf]};
      if (!unit(escaped, sizeof escaped)) return;
      ++p;
    }
  }
}

std::pair<bool, std::string> get_process_path(int pid) {
  std::string_view path = path_of(pid);
  if (path.data() == nullptr) return {false, UNKNOWN};
  return {true, std::string(path)};
}

std::string get_process_name(int pid) { return std::string(name_of(pid)); }

std::string get_process_cmdline(int pid) {
  return std::string(cmdline_of(pid));
}

void use_proc_dir(int dirfd) { proc_dir = dirfd; }

void print_event(void* /*cookie*/, void* data, int size) {
  // Too short to decode: cannot come from our probe program.
  if (data == nullptr || size < static_cast<int>(sizeof(process_event))) {
    return;
  }
  // Output is lost already; the run is stopping.
  if (write_errno != 0) return;
  process_event event;
  std::memcpy(&event, data, sizeof event);

  // Called from C code in libbcc, which no exception may unwind: a record
  // that cannot be printed (memory ran out) is dropped.
  try {
    std::string_view path = path_of(event.pid);
    bool found = path.data() != nullptr;
    if (event.type == 0 && !found) return;
    if (!found) path = UNKNOWN;
    std::string_view name = name_of(event.pid);
    std::string_view cmdline = cmdline_of(event.pid);

    // Reused and never longer than LINE_LIMIT, so that past the first
    // record a line allocates nothing.
    static std::string line = [] {
      std::string empty;
      empty.reserve(LINE_LIMIT);
      return empty;
    }();
    line.clear();
    line += event.type == 0 ? "type: start pid: " : "type: exit pid: ";
    append_number(line, event.pid);
    line += " ppid: ";
    append_number(line, event.ppid);
    line += " path: ";
    // Path and name are bounded (see the static_assert above LINE_LIMIT's
    // users); only the command line, which has no bound, is cut.
    append_escaped(line, path, std::string::npos);
    line += " name: ";
    append_escaped(line, name, std::string::npos);
    line += " cmdline: ";
    append_escaped(line, cmdline, LINE_LIMIT - 1);
    line += '\n';
    errno = 0;
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
        std::ferror(stdout)) {
      note_write_error();
    }
  } catch (...) {
  }
}

bool flush_output() {
  if (write_errno != 0) return false;
  errno = 0;
  if (std::fflush(stdout) != 0) note_write_error();
  return write_errno == 0;
}

int output_error() { return write_errno; }
