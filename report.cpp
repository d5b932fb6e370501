#include "report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

const char UNKNOWN[] = "unknown";

// "/proc/<pid>/<entry>"; big enough for INT_MIN and "cmdline".
struct ProcPath {
  char text[32];
  ProcPath(int pid, const char* entry) {
    std::snprintf(text, sizeof text, "/proc/%d/%s", pid, entry);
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

// Texts come from the watched processes, so control bytes are escaped:
// otherwise a file name or process name could forge report lines or send
// escape sequences to the terminal.
void append_escaped(std::string& line, const std::string& text) {
  static const char HEX[] = "0123456789abcdef";
  for (unsigned char c : text) {
    if (c == '\\') {
      line += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      const char escaped[] = {'\\', 'x', HEX[c >> 4], HEX[c & 0xf]};
      line.append(escaped, sizeof escaped);
    } else {
      line += static_cast<char>(c);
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

  char head[80];
  int head_len =
      std::snprintf(head, sizeof head, "type: %s pid: %d ppid: %d path: ",
                    event.type == 0 ? "start" : "exit", event.pid, event.ppid);
  std::string line(head, head_len);
  line.reserve(head_len + path.size() + name.size() + cmdline.size() + 24);
  append_escaped(line, path);
  line += " name: ";
  append_escaped(line, name);
  line += " cmdline: ";
  append_escaped(line, cmdline);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
}
