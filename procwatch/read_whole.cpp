#include "procwatch/read_whole.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

Status read_whole(int fd, std::string& text) {
  constexpr size_t CHUNK = 65536;
  struct stat st;
  size_t used = text.size();
  size_t size = fstat(fd, &st) == 0 && st.st_size > 0 ? st.st_size : 0;
  text.resize(used + size + CHUNK);
  for (;;) {
    if (text.size() - used < CHUNK) text.resize(text.size() * 2);
    ssize_t got = read(fd, &text[used], text.size() - used);
    if (got > 0) {
      used += got;
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      int error = errno;
      text.resize(used);
      return failure("", error);
    }
  }
  text.resize(used);
  return {};
}
