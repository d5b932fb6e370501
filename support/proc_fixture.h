// Real processes in known states, for tests that read /proc.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fixture {

namespace fs = std::filesystem;

// Polls until `done` holds, for at most 10 s.
template <typename Pred>
bool eventually(Pred done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// How a child ended: its wait status, or that it was still running at the
// limit and was killed.
struct Ended {
  int status = 0;
  bool timed_out = false;
};

// Waits for the child `pid` to end, for at most `limit`, and reaps it.
inline Ended wait_bounded(pid_t pid, std::chrono::milliseconds limit) {
  Ended ended;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (waitpid(pid, &ended.status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      ended.timed_out = true;
      kill(pid, SIGKILL);
      waitpid(pid, &ended.status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return ended;
}

inline std::string read_link(const std::string& path) {
  std::error_code ec;
  return fs::read_symlink(path, ec).string();
}

inline char proc_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size()
             ? '?'
             : line[close + 2];
}

// A child process that is killed and reaped when the object goes.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  Child& operator=(Child&& other) noexcept {
    std::swap(pid_, other.pid_);
    return *this;
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // For a caller that reaps it itself.
  pid_t release() { return std::exchange(pid_, -1); }

 private:
  pid_t pid_ = -1;
};

// Execs `path` with the arguments `argv_of` gives for the child's pid, and
// returns once /proc shows the new image. Throws, so the test ends at once,
// if the exec fails (with its error) or /proc never shows the image.
template <typename ArgvOf>
Child spawn_with(const std::string& path, ArgvOf argv_of) {
  // Closed by a successful exec; otherwise carries the exec's errno.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  pid_t pid = fork();
  if (pid < 0) {
    throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    close(report[0]);
    std::vector<std::string> argv = argv_of(getpid());
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(path.c_str(), args.data());
    int error = errno;
    (void)!write(report[1], &error, sizeof error);
    _exit(127);
  }
  close(report[1]);
  Child child(pid);
  int error = 0;
  ssize_t got;
  while ((got = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (got > 0) {
    throw std::runtime_error("exec " + path + ": " + std::strerror(error));
  }
  std::string expected = fs::canonical(path).string();
  std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  if (!eventually([&] { return read_link(exe) == expected; })) {
    throw std::runtime_error("/proc shows " + read_link(exe) + ", not " +
                             expected + ", for the child that execs it");
  }
  // The new image's arguments show a little later than its exe: the exec
  // closes the pipe and names the file before it lays out the new stack.
  std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
  auto has_arguments = [&] {
    return std::ifstream(cmdline).peek() != std::ifstream::traits_type::eof();
  };
  if (!eventually(has_arguments)) {
    throw std::runtime_error(
        "/proc shows no arguments for the child that execs " + expected);
  }
  return child;
}

inline Child spawn(const std::string& path,
                   const std::vector<std::string>& argv) {
  return spawn_with(path, [&](pid_t) { return argv; });
}

// A child that has exited under `name` and is not reaped yet.
inline Child spawn_zombie(const char* name) {
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_NAME, name);
    _exit(0);
  }
  Child child(pid);
  if (!eventually([&] { return proc_state(pid) == 'Z'; })) {
    throw std::runtime_error("child " + std::to_string(pid) +
                             " did not become a zombie");
  }
  return child;
}

// The pid of a child that has already been reaped.
inline pid_t gone_pid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

// A scratch directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/procwatch-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

  // Copies an executable to `name` (which may hold subdirectories).
  std::string copy_binary(const std::string& from, const std::string& name) {
    fs::path to = path_ / name;
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to);
    fs::permissions(to, fs::perms::owner_all);
    return to.string();
  }

 private:
  fs::path path_;
};

// The bytes of the file at `path`; "" where it cannot be read.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Where a child's stdout goes: a file, or /dev/full, where every write
// fails.
enum class Stdout { kFile, kFull };

// How a body run in a child ended, and what it wrote.
struct Ran {
  Ended ended;
  std::string out, err;
  // Its exit status; -1 where a signal or the limit ended it.
  int status() const {
    return WIFEXITED(ended.status) ? WEXITSTATUS(ended.status) : -1;
  }
};

// Runs `body` in a child, with stderr and stdout (as `to` says) in files,
// and ends the child with _exit(body()) at once: what is not written out
// then is lost, as at the end of a run that did not flush. A child still
// running after `limit` is killed. For what is sticky or global to a
// process: a failed write to stdout, signal handlers.
inline Ran in_child(const std::function<int()>& body, Stdout to = Stdout::kFile,
                    std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  TempDir dir;
  const fs::path out = dir.path() / "out", err = dir.path() / "err";
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int o = to == Stdout::kFile
                ? open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)
                : open("/dev/full", O_WRONLY);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(126);
    _exit(body());
  }
  Ran ran;
  ran.ended = wait_bounded(pid, limit);
  ran.out = read_file(out);
  ran.err = read_file(err);
  return ran;
}

}  // namespace fixture
