// The line that reports a start or an exit.
#pragma once

#include <cstddef>

// Longest line printed, newline included. journald splits longer stream
// lines (LineMax, 48 KiB by default) into entries of their own, which would
// let a long argument forge a line.
constexpr size_t LINE_LIMIT = 32768;

// Prints the line of one start or exit record (`data`, `size` bytes, a
// process_event) on stdout, described from /proc: a start only where its
// executable can be read, an exit always; a type other than a start's is
// printed as an exit. At most LINE_LIMIT bytes with its newline; nothing
// after a failed write, or for a record too short to decode. Past the first
// record it allocates no memory.
void print_event(const void* data, int size);
