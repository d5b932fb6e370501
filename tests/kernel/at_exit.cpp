// Preloaded into procwatch by the real-kernel suite. At exit, once main has
// returned and before the process is gone, it lists the BPF objects and
// perf events that the process still holds into
// released-at-exit.<pid> in the working directory. The kernel frees them
// anyway when the process ends, so only this moment shows whether
// procwatch released its own. Nothing is written after _exit.
#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

__attribute__((destructor)) void record_held_at_exit() {
  std::string name = "released-at-exit." + std::to_string(getpid());
  FILE* out = std::fopen(name.c_str(), "w");
  if (out == nullptr) return;
  std::fprintf(out, "exit reached\n");
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(fds)) {
      if (entry->d_name[0] == '.') continue;
      std::string link = std::string("/proc/self/fd/") + entry->d_name;
      char target[PATH_MAX] = {};
      if (readlink(link.c_str(), target, sizeof target - 1) < 0) continue;
      if (std::strncmp(target, "anon_inode:bpf", 14) == 0 ||
          std::strcmp(target, "anon_inode:[perf_event]") == 0) {
        std::fprintf(out, "held fd %s %s\n", entry->d_name, target);
      }
    }
    closedir(fds);
  }
  std::fclose(out);
}

}  // namespace
