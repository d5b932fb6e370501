#include "report.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace {

const char UNKNOWN[] = "unknown";

// "/proc/<pid>/<entry>"; big enough for INT_MIN and "cmdline". Built by
// hand: snprintf was the largest part of a record's own work.
struct ProcPath {
  char text[32];
  ProcPath(int pid, const char* entry) {
    std::memcpy(text, "/proc/", 6);
    char* end = std::to_chars(text + 6, text + sizeof text, pid).ptr;
    *end++ = '/';
    std::strcpy(end, entry);
  }
};

// Reads the file up to the first `delim` (not kept) or its end. Stops
// reading as soon as the delimiter is seen, so a long tail costs nothing.
std::string read_until(int pid, const char* entry, char delim) {
  int fd = open(ProcPath(pid, entry).text, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return UNKNOWN;
  std::string result;
  char chunk[4096];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const void* end = std::memchr(chunk, delim, n);
    if (end != nullptr) {
      result.append(chunk, static_cast<const char*>(end) - chunk);
      break;
    }
    result.append(chunk, n);
  }
  close(fd);
  return result;
}

// Bytes that are printed as they are.
constexpr std::array<bool, 256> PLAIN = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 256; ++c) plain[c] = c != 0x7f && c != '\\';
  return plain;
}();

// Written straight into stdout's buffer, so a record costs no line copy.
void put(const char* text, size_t size) { std::fwrite(text, 1, size, stdout); }

void put(const char* text) { put(text, std::strlen(text)); }

void put_number(int value) {
  char digits[16];
  put(digits,
      std::to_chars(digits, digits + sizeof digits, value).ptr - digits);
}

// Texts come from the watched processes, so control bytes are escaped:
// otherwise a file name or process name could forge report lines or send
// escape sequences to the terminal.
void put_escaped(const std::string& text) {
  static const char HEX[] = "0123456789abcdef";
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    const char* run = p;
    while (p != end && PLAIN[static_cast<unsigned char>(*p)]) ++p;
    put(run, p - run);
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p++);
    if (c == '\\') {
      put("\\\\", 2);
    } else {
      const char escaped[] = {'\\', 'x', HEX[c >> 4], HEX[c & 0xf]};
      put(escaped, sizeof escaped);
    }
  }
}

}  // namespace

std::pair<bool, std::string> get_process_path(int pid) {
  try {
    char target[4096] = {};
    ssize_t n = readlink(ProcPath(pid, "exe").text, target, sizeof target);
    if (n < 0) return {false, UNKNOWN};
    return {true, std::string(target, n)};
  } catch (...) {
    return {false, UNKNOWN};
  }
}

std::string get_process_name(int pid) { return read_until(pid, "comm", '\n'); }

std::string get_process_cmdline(int pid) {
  return read_until(pid, "cmdline", '\0');
}

void print_event(void* /*cookie*/, void* data, int size) {
  // Too short to decode: cannot come from our probe program.
  if (data == nullptr || size < static_cast<int>(sizeof(process_event))) {
    return;
  }
  process_event event;
  std::memcpy(&event, data, sizeof event);

  auto [found, path] = get_process_path(event.pid);
  if (event.type == 0 && !found) return;
  std::string name = get_process_name(event.pid);
  std::string cmdline = get_process_cmdline(event.pid);

  put(event.type == 0 ? "type: start pid: " : "type: exit pid: ");
  put_number(event.pid);
  put(" ppid: ");
  put_number(event.ppid);
  put(" path: ");
  put_escaped(path);
  put(" name: ");
  put_escaped(name);
  put(" cmdline: ");
  put_escaped(cmdline);
  put("\n", 1);
}
