// What BCC's start-up leaves behind, given back once tracing has begun.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// An address range [begin, end) of a process's maps.
struct Mapping {
  uintptr_t begin, end;
};

// The mappings in `maps` (the text of /proc/PID/maps) that are neither
// writable nor anonymous and belong to the compiler's libraries: the code and
// constants of LLVM, clang and BCC, which only the compile runs.
std::vector<Mapping> compiler_mappings(const std::string& maps);

// The runs of present file pages among `entries`, the /proc/PID/pagemap
// words of the pages of `page` bytes from `begin`: neither anonymous (a
// private mapping's copied pages) nor absent.
std::vector<Mapping> file_page_runs(const std::vector<uint64_t>& entries,
                                    uintptr_t begin, size_t page);

// Once the probes trace, gives back what the compile left: the heap's free
// pages, and the compiler's pages of its libraries: reclaimed where only
// this process maps them, else no longer mapped here. Transparent huge pages
// are turned off first, as khugepaged would fill the given-back holes of the
// heap again. Best effort: a kernel without a call or a setting leaves that
// memory in place.
void release_startup_memory();
