#include "procwatch/startup_memory.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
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

// Drops this process's own mapping of the file pages in [m.begin, m.end),
// read from `pagemap` a window at a time.
void drop_file_pages(int pagemap, const Mapping& m, size_t page) {
  const size_t WINDOW = 4096;
  std::vector<uint64_t> entries(WINDOW);
  for (uintptr_t at = m.begin; at < m.end; at += WINDOW * page) {
    size_t pages = std::min<size_t>(WINDOW, (m.end - at) / page);
    ssize_t got = pread(pagemap, entries.data(), pages * sizeof(uint64_t),
                        static_cast<off_t>(at / page * sizeof(uint64_t)));
    if (got <= 0) return;
    entries.resize(got / sizeof(uint64_t));
    for (const Mapping& run : file_page_runs(entries, at, page)) {
      madvise(reinterpret_cast<void*>(run.begin), run.end - run.begin,
              MADV_DONTNEED);
    }
    entries.resize(WINDOW);
  }
}

}  // namespace

std::vector<Mapping> file_page_runs(const std::vector<uint64_t>& entries,
                                    uintptr_t begin, size_t page) {
  const uint64_t PRESENT = 1ull << 63, FILE_PAGE = 1ull << 61;
  std::vector<Mapping> runs;
  for (size_t i = 0; i < entries.size(); i++) {
    if ((entries[i] & (PRESENT | FILE_PAGE)) != (PRESENT | FILE_PAGE)) continue;
    uintptr_t at = begin + i * page;
    if (!runs.empty() && runs.back().end == at) {
      runs.back().end = at + page;
    } else {
      runs.push_back({at, at + page});
    }
  }
  return runs;
}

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
    std::vector<Mapping> compiler = compiler_mappings(maps);
    // Reclaims the pages that only this process maps. Before Linux 5.4 there
    // is no MADV_PAGEOUT: EINVAL, and they stay for the next step.
    for (const Mapping& m : compiler) {
      madvise(reinterpret_cast<void*>(m.begin), m.end - m.begin, MADV_PAGEOUT);
    }
    // What is left there is mapped by other processes too (BCC's own tools
    // load the same libraries), which keep it in memory; this process lets go
    // of its own mapping of it, and a page it runs again is mapped back from
    // the page cache. Only file pages: the anonymous ones are the loader's
    // relocations, which the file does not hold.
    int pagemap = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (pagemap >= 0) {
      for (const Mapping& m : compiler) {
        drop_file_pages(pagemap, m, sysconf(_SC_PAGESIZE));
      }
      close(pagemap);
    }
  }
  // Last, so that what the reading above freed goes too.
  malloc_trim(0);
}
