// What is given back once tracing has begun: which mappings count as the
// compiler's, that their pages leave while the others stay, and that huge
// pages do not fill the holes again.
#include "procwatch/startup_memory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "proc_fixture.h"

namespace fs = std::filesystem;

namespace {

TEST(StartupMemory, CompilerMappingsAreTheCompilersLibrariesUnwritable) {
  const std::string maps =
      "55d0c0000000-55d0c0010000 r--p 00000000 fe:01 1 /usr/sbin/procwatch\n"
      "7f0000000000-7f0000100000 r--p 00000000 fe:01 2 "
      "/usr/lib/x86_64-linux-gnu/libLLVM-14.so.1\n"
      "7f0000100000-7f0003000000 r-xp 00100000 fe:01 2 "
      "/usr/lib/x86_64-linux-gnu/libLLVM-14.so.1\n"
      "7f0003000000-7f0003100000 rw-p 03000000 fe:01 2 "
      "/usr/lib/x86_64-linux-gnu/libLLVM-14.so.1\n"
      "7f0004000000-7f0004800000 r-xp 00000000 fe:01 3 "
      "/usr/lib/llvm-14/lib/libclang-cpp.so.14\n"
      "7f0005000000-7f0005200000 r-xp 00000000 fe:01 4 "
      "/usr/lib/x86_64-linux-gnu/libbcc.so.0.26.0\n"
      "7f0006000000-7f0006100000 r-xp 00000000 fe:01 5 "
      "/usr/lib/x86_64-linux-gnu/libc.so.6\n"
      "7f0007000000-7f0007100000 r-xp 00000000 fe:01 6 "
      "/usr/lib/x86_64-linux-gnu/libbpf.so.1\n"
      "7f0008000000-7f0008100000 rw-p 00000000 00:00 0 \n"
      "7f0009000000-7f0009001000 r--s 00000000 00:0e 7 "
      "anon_inode:[perf_event]\n"
      "7f000a000000-7f000a100000 r-xp 00000000 fe:01 8 /opt/a dir/libLLVM.so\n"
      "7ffd00000000-7ffd00021000 rw-p 00000000 00:00 0 [stack]\n";
  std::vector<std::pair<uintptr_t, uintptr_t>> expected = {
      {0x7f0000000000, 0x7f0000100000},
      {0x7f0000100000, 0x7f0003000000},
      {0x7f0004000000, 0x7f0004800000},
      {0x7f0005000000, 0x7f0005200000},
      {0x7f000a000000, 0x7f000a100000}};
  std::vector<std::pair<uintptr_t, uintptr_t>> found;
  for (const Mapping& m : compiler_mappings(maps)) {
    found.emplace_back(m.begin, m.end);
  }
  EXPECT_EQ(found, expected);
}

// Resident KiB of the mapping that begins at `at`, from /proc/self/smaps.
long rss_kib(const void* at) {
  char begin[32];
  std::snprintf(begin, sizeof begin, "%lx-",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(at)));
  std::ifstream smaps("/proc/self/smaps");
  bool in = false;
  for (std::string line; std::getline(smaps, line);) {
    if (line.find('-') < line.find(' ') && line.find(':') > line.find(' ')) {
      in = line.compare(0, std::strlen(begin), begin) == 0;
    } else if (in && line.compare(0, 4, "Rss:") == 0) {
      return std::stol(line.substr(4));
    }
  }
  return -1;
}

// The file at `path`, of `pages` pages, mapped privately with `prot` and
// read through.
char* map_file(const fs::path& path, size_t pages, int prot = PROT_READ) {
  size_t size = pages * sysconf(_SC_PAGESIZE);
  int fd = open(path.c_str(), O_RDONLY);
  // Clean, so that reclaim may drop the pages at once.
  fdatasync(fd);
  auto* at = static_cast<char*>(mmap(nullptr, size, prot, MAP_PRIVATE, fd, 0));
  close(fd);
  if (at == MAP_FAILED) return nullptr;
  volatile char sum = 0;
  for (size_t i = 0; i < size; i += sysconf(_SC_PAGESIZE)) sum += at[i];
  return at;
}

// A file of `pages` pages of 'x', written out, mapped and read through.
const char* mapped(const fs::path& path, size_t pages) {
  { std::ofstream(path) << std::string(pages * sysconf(_SC_PAGESIZE), 'x'); }
  return map_file(path, pages);
}

TEST(StartupMemory, FilePageRunsArePresentFilePagesTogether) {
  const uint64_t PRESENT = 1ull << 63, SWAPPED = 1ull << 62,
                 FILE_PAGE = 1ull << 61, EXCLUSIVE = 1ull << 56;
  const uint64_t FILE = PRESENT | FILE_PAGE;
  const uintptr_t AT = 0x7f000000;  // within 32 bits, for armhf
  const size_t PAGE = 0x1000;
  struct Case {
    const char* what;
    std::vector<uint64_t> entries;
    std::vector<std::pair<uintptr_t, uintptr_t>> runs;
  } cases[] = {
      {"none", {}, {}},
      {"one file page", {FILE}, {{AT, AT + PAGE}}},
      {"mapped by this process alone", {FILE | EXCLUSIVE}, {{AT, AT + PAGE}}},
      {"adjacent pages, one run", {FILE, FILE, FILE}, {{AT, AT + 3 * PAGE}}},
      {"an anonymous copy splits",
       {FILE, PRESENT, FILE},
       {{AT, AT + PAGE}, {AT + 2 * PAGE, AT + 3 * PAGE}}},
      {"absent pages", {0, FILE_PAGE, FILE}, {{AT + 2 * PAGE, AT + 3 * PAGE}}},
      {"swapped anonymous", {SWAPPED, FILE}, {{AT + PAGE, AT + 2 * PAGE}}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<uintptr_t, uintptr_t>> runs;
    for (const Mapping& m : file_page_runs(c.entries, AT, PAGE)) {
      runs.emplace_back(m.begin, m.end);
    }
    EXPECT_EQ(runs, c.runs) << c.what;
  }
}

// A scratch directory beside the build, removed at the end.
struct Scratch {
  fs::path dir =
      fs::current_path() / ("memory-test." + std::to_string(getpid()));
  Scratch() { fs::create_directories(dir); }
  ~Scratch() { fs::remove_all(dir); }
};

// Pages that another process maps as well (BCC's own tools load the same
// libraries) cannot be reclaimed, but are no longer mapped by the
// compiler's library here. A second mapping in this process would not do:
// newer kernels reclaim a page that only one process maps, however often.
TEST(StartupMemory, ReleaseLetsGoOfCompilerPagesThatAnotherProcessKeeps) {
  Scratch scratch;
  const size_t PAGES = 64;
  const long KIB = PAGES * sysconf(_SC_PAGESIZE) / 1024;
  const char* compiler = mapped(scratch.dir / "libclang-test.so.1", PAGES);
  ASSERT_NE(compiler, nullptr);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    // Its own mapping of the same file, read through, held until killed.
    char mapped_here =
        map_file(scratch.dir / "libclang-test.so.1", PAGES) ? 1 : 0;
    if (write(ready[1], &mapped_here, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char mapped_there = 0;
  ASSERT_EQ(read(ready[0], &mapped_there, 1), 1);
  close(ready[0]);
  ASSERT_EQ(mapped_there, 1);
  ASSERT_EQ(rss_kib(compiler), KIB);

  release_startup_memory();
  EXPECT_EQ(rss_kib(compiler), 0);
  // Still in memory, for the other process.
  std::vector<unsigned char> resident(PAGES);
  ASSERT_EQ(mincore(const_cast<char*>(compiler), PAGES * sysconf(_SC_PAGESIZE),
                    resident.data()),
            0);
  EXPECT_EQ(std::count(resident.begin(), resident.end(), 1), long(PAGES));
  EXPECT_EQ(compiler[0], 'x');
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
}

// A library's relocated data: copies of its file's pages written by the
// loader, then made read-only. They are not in the file, so they stay.
TEST(StartupMemory, ReleaseKeepsTheCompilersWrittenPages) {
  Scratch scratch;
  const size_t PAGES = 8, PAGE = sysconf(_SC_PAGESIZE);
  {
    std::ofstream(scratch.dir / "libLLVM-data.so.1")
        << std::string(PAGES * PAGE, 'x');
  }
  char* data = map_file(scratch.dir / "libLLVM-data.so.1", PAGES,
                        PROT_READ | PROT_WRITE);
  ASSERT_NE(data, nullptr);
  data[0] = 'r';
  data[3 * PAGE] = 'r';
  ASSERT_EQ(mprotect(data, PAGES * PAGE, PROT_READ), 0);

  release_startup_memory();
  EXPECT_EQ(data[0], 'r');
  EXPECT_EQ(data[3 * PAGE], 'r');
  EXPECT_EQ(data[PAGE], 'x');
}

// khugepaged would fill the heap's given-back holes with huge pages again,
// so they stay off for the rest of the run: a child's, as the setting is
// its process's.
TEST(StartupMemory, ReleaseTurnsTransparentHugePagesOff) {
  if (prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0) < 0) {
    GTEST_SKIP() << "this kernel has no PR_GET_THP_DISABLE";
  }
  fixture::Ran ran = fixture::in_child([] {
    // On, as at a start: a release earlier in this process turned them off.
    if (prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0) != 0 ||
        prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0) != 0) {
      return 2;
    }
    release_startup_memory();
    return prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0);
  });
  EXPECT_EQ(ran.status(), 1) << "PR_GET_THP_DISABLE after the release";
}

TEST(StartupMemory, ReleaseGivesBackTheCompilersPagesAndKeepsTheRest) {
  // Beside the build, on a disk: without swap, tmpfs pages cannot leave.
  Scratch scratch;
  struct statfs where;
  if (statfs(scratch.dir.c_str(), &where) == 0 && where.f_type == TMPFS_MAGIC) {
    GTEST_SKIP() << scratch.dir
                 << " is on tmpfs, whose pages stay without swap";
  }
  void* probe =
      mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(probe, MAP_FAILED);
  int advised = madvise(probe, 4096, MADV_PAGEOUT);
  munmap(probe, 4096);
  if (advised != 0 && errno == EINVAL) {
    GTEST_SKIP() << "this kernel has no MADV_PAGEOUT (Linux 5.4)";
  }
  const size_t PAGES = 64;
  const long KIB = PAGES * sysconf(_SC_PAGESIZE) / 1024;
  const char* compiler = mapped(scratch.dir / "libLLVM-test.so.1", PAGES);
  const char* kept = mapped(scratch.dir / "libkept.so.1", PAGES);
  ASSERT_NE(compiler, nullptr);
  ASSERT_NE(kept, nullptr);
  ASSERT_EQ(rss_kib(compiler), KIB);
  ASSERT_EQ(rss_kib(kept), KIB);

  release_startup_memory();
  EXPECT_EQ(rss_kib(compiler), 0);
  EXPECT_EQ(rss_kib(kept), KIB);
}

}  // namespace
