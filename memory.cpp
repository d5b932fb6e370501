#include "memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/prctl.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace {

// The libraries of the compile: clang's and LLVM's, and BCC's, whose code is
// mostly its front end; the few pages of its perf reader that each poll runs
// come back at their first use.
bool compiler_library(const std::string& path) {
  std::string name = path.substr(path.rfind('/') + 1);
  for (const char* prefix : {"libclang", "libLLVM", "libbcc"}) {
    if (name.compare(0, std::char_traits<char>::length(prefix), prefix) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<Mapping> compiler_mappings(const std::string& maps) {
  std::vector<Mapping> found;
  std::istringstream lines(maps);
  std::string line;
  while (std::getline(lines, line)) {
    // begin-end perms offset dev inode path
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode, path;
    fields >> range >> perms >> offset >> dev >> inode;
    std::getline(fields >> std::ws, path);
    auto dash = range.find('-');
    if (dash == std::string::npos || perms.size() < 2 || perms[1] == 'w' ||
        path.empty() || path[0] != '/' || !compiler_library(path)) {
      continue;
    }
    try {
      found.push_back({static_cast<uintptr_t>(
                           std::stoull(range.substr(0, dash), nullptr, 16)),
                       static_cast<uintptr_t>(
                           std::stoull(range.substr(dash + 1), nullptr, 16))});
    } catch (const std::exception&) {
    }
  }
  return found;
}

void release_startup_memory() {
  prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
  {
    std::ifstream in("/proc/self/maps");
    std::string maps(std::istreambuf_iterator<char>(in), {});
    // Pages that other processes map as well stay. Before Linux 5.4 there is
    // no MADV_PAGEOUT: EINVAL, and they stay too.
    for (const Mapping& m : compiler_mappings(maps)) {
      madvise(reinterpret_cast<void*>(m.begin), m.end - m.begin, MADV_PAGEOUT);
    }
  }
  // Last, so that what the reading above freed goes too.
  malloc_trim(0);
}
