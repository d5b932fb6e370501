#include "procwatch/report_line.h"

#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "procwatch/escape.h"
#include "procwatch/lookup.h"
#include "procwatch/output.h"
#include "procwatch/probe_contract.h"

namespace {

constexpr size_t INT_DIGITS_MAX = sizeof "-2147483648" - 1;
// Only the command line is cut, so the rest of a line must always fit:
// with room for the cut mark and newline, the longest path and name,
// escaped throughout, stay under the bound.
static_assert(sizeof "type: start pid: " - 1 + INT_DIGITS_MAX +
                      sizeof " ppid: " - 1 + INT_DIGITS_MAX + sizeof " path: " -
                      1 + PATH_MAX_BYTES * ESCAPE_MAX + sizeof " name: " - 1 +
                      NAME_MAX_BYTES * ESCAPE_MAX + sizeof " cmdline: " - 1 +
                      CUT_MARK_SIZE + 1 <
                  LINE_LIMIT,
              "a path and name, escaped, always leave room in a line");
// Fewer of the first argument's bytes than are read fit in a line, so the
// rest cannot change what is printed, and one past those that fit shows
// that the line must be cut.
static_assert(CMDLINE_MAX_BYTES >= LINE_LIMIT, "the argument fills a line");

void append_number(std::string& line, int value) {
  char digits[16];
  line.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr -
                          digits);
}

}  // namespace

void print_event(const void* data, int size) {
  // Too short to decode: cannot come from our probe program.
  if (data == nullptr || size < static_cast<int>(sizeof(process_event))) {
    return;
  }
  // Output is lost already; the run is stopping.
  if (output_failed()) return;
  process_event event;
  std::memcpy(&event, data, sizeof event);
  const bool start = event.type == probe::START_RECORD;

  // Called from C code in libbcc, which no exception may unwind: a record
  // that cannot be printed (memory ran out) is dropped.
  try {
    auto [found, path] = get_process_path(event.pid);
    if (start && !found) return;
    std::string_view name = get_process_name(event.pid);
    std::string_view cmdline = get_process_cmdline(event.pid);

    // Reused and never longer than LINE_LIMIT, so that past the first
    // record a line allocates nothing; one a thread, as each CPU's reader
    // prints on its own.
    thread_local std::string line = [] {
      std::string empty;
      empty.reserve(LINE_LIMIT);
      return empty;
    }();
    line.clear();
    line += start ? "type: start pid: " : "type: exit pid: ";
    append_number(line, event.pid);
    line += " ppid: ";
    append_number(line, event.ppid);
    line += " path: ";
    // Path and name are bounded (see the static_assert above); only the
    // command line, which has no bound, is cut.
    append_escaped(line, path, std::string::npos);
    line += " name: ";
    append_escaped(line, name, std::string::npos);
    line += " cmdline: ";
    append_escaped(line, cmdline, LINE_LIMIT - 1);
    line += '\n';
    write_output(line);
  } catch (...) {
  }
}
