#include "procwatch/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

// open() takes the lowest free number, so the lower ones are held first.
// Without /dev/null (a bare chroot), the root directory, which no write
// goes to either.
void hold_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int held = open("/dev/null", O_RDONLY | O_NOCTTY);
    if (held < 0) held = open("/", O_RDONLY | O_DIRECTORY);
    if (held >= 0 && held != fd) close(held);
  }
}
