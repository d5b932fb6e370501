// Runs itself once more with the same arguments, then stays alive for 3 s.
// procwatch reads a start's fields from /proc when it prints the line, so a
// start line can show the image from before the exec; for this program's
// second execve, the image before and after is the same, and its line is
// exact either way.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

int main(int /*argc*/, char** argv) {
  if (getenv("PW_REEXECED") == nullptr) {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n < 0) {
      std::perror("/proc/self/exe");
      return 127;
    }
    self[n] = '\0';
    setenv("PW_REEXECED", "1", 1);
    execv(self, argv);
    std::perror(self);
    return 127;
  }
  sleep(3);
  return 0;
}
