// The directory that the /proc lookups read, for tests that give them
// another one.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "proc_fixture.h"
#include "procwatch/lookup.h"

namespace fixture {

// A /proc-like directory: the lookups must read what it holds.
class ProcDir {
 public:
  ProcDir() : fd_(open(dir_.path().c_str(), O_PATH | O_DIRECTORY)) {}
  ~ProcDir() { close(fd_); }
  int fd() const { return fd_; }
  void add(int pid, const std::string& exe, const std::string& comm,
           const std::string& cmdline) {
    fs::path at = dir_.path() / std::to_string(pid);
    fs::create_directories(at);
    fs::create_symlink(exe, at / "exe");
    std::ofstream(at / "comm") << comm;
    std::ofstream(at / "cmdline") << cmdline;
  }

 private:
  TempDir dir_;
  int fd_;
};

// Each test leaves the lookups on /proc again.
class LookupDir : public testing::Test {
 protected:
  void TearDown() override {
    use_proc_dir(open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
};

// get_process_path's answer, kept past the next lookup.
inline std::pair<bool, std::string> path_of(int pid) {
  auto [found, path] = get_process_path(pid);
  return {found, std::string(path)};
}

}  // namespace fixture
