// Escaping what a process controls before it goes into a line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Appends `text` to `line`, escaped so that a process cannot forge a line,
// send control sequences to a terminal, or make journald store the line as
// binary: a backslash as \\, every byte that is a control (C0, DEL, C1) or
// not part of well-formed UTF-8 as \xHH; other UTF-8 stays as it is. If
// `line` would grow past `limit` bytes, the text ends after the last whole
// character or escape that leaves room for "...", then "...".
void append_escaped(std::string& line, std::string_view text, size_t limit);

// Escaping turns a byte into at most this many ("\xHH").
constexpr size_t ESCAPE_MAX = 4;
// What a cut text ends with.
inline constexpr char CUT_MARK[] = "...";
constexpr size_t CUT_MARK_SIZE = sizeof CUT_MARK - 1;
