// The executable as a black box, for the start-up failures that need no
// kernel support.
#include <gtest/gtest.h>

#include "proc_fixture.h"

using fixture::TempDir;
namespace fs = std::filesystem;

namespace {

struct Outcome {
  int status;
  std::string out, err;
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs procwatch in `cwd` with `args`, capturing both streams.
Outcome run_in(const fs::path& cwd, const std::vector<std::string>& args) {
  TempDir out;
  fs::path out_file = out.path() / "out", err_file = out.path() / "err";
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 ||
        chdir(cwd.c_str()) != 0) {
      _exit(126);
    }
    std::vector<char*> argv{const_cast<char*>(PROCWATCH_BIN)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(PROCWATCH_BIN, argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out_file),
          slurp(err_file)};
}

std::string last_line(const std::string& text) {
  size_t end = text.size() - (!text.empty() && text.back() == '\n');
  size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
  return text.substr(start == std::string::npos || end == 0 ? 0 : start + 1);
}

TEST(Cli, StartupFailuresWithoutKernel) {
  struct Case {
    const char* what;
    void (*make)(const fs::path& dir);
    std::vector<std::string> args;
    const char* err;  // the whole of stderr
    // Or, where BCC writes its own lines first, how stderr's last line
    // starts.
    const char* last_line_start = nullptr;
  } cases[] = {
      {"no source file",
       [](const fs::path&) {},
       {},
       "Failed to open core.ebpf.c\n"},
      {"dangling symlink",
       [](const fs::path& d) {
         fs::create_symlink(d / "nowhere.c", d / "core.ebpf.c");
       },
       {},
       "Failed to open core.ebpf.c\n"},
      {"directory",
       [](const fs::path& d) { fs::create_directory(d / "core.ebpf.c"); },
       {},
       "Failed to read core.ebpf.c\n"},
      {"arguments ignored",
       [](const fs::path&) {},
       {"--help", "-v", "x"},
       "Failed to open core.ebpf.c\n"},
      // Read whole and handed to BCC, which fails to compile it, with or
      // without kernel headers here.
      {"readable, but not a program",
       [](const fs::path& d) {
         std::ofstream(d / "core.ebpf.c") << "this is not C;\n";
       },
       {},
       nullptr,
       "Failed to initialize BPF program: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    c.make(dir.path());
    Outcome run = run_in(dir.path(), c.args);
    EXPECT_EQ(run.status, 1);
    if (c.err != nullptr) {
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, c.err);
    } else {
      // BCC itself prints that it found no kernel headers on stdout.
      EXPECT_EQ(run.out.find("type: "), std::string::npos) << run.out;
      EXPECT_EQ(last_line(run.err).rfind(c.last_line_start, 0), 0u) << run.err;
      EXPECT_EQ(run.err.back(), '\n');
    }
  }
}

}  // namespace
