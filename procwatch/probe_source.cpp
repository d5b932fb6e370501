#include "procwatch/probe_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "procwatch/read_whole.h"

// A 32-bit build's stat() fails with EOVERFLOW on a filesystem whose inode
// numbers pass 2^32 (XFS inode64, btrfs), and the probe file would be
// refused: CMakeLists.txt asks for 64-bit file offsets there.
static_assert(sizeof(ino_t) == 8 && sizeof(off_t) == 8,
              "build with -D_FILE_OFFSET_BITS=64");

// Root compiles the probe program into the kernel, so only a regular file
// that root or the effective user owns and that no group or other user may
// write is taken: anyone who could change it could run code in the kernel.
// Anything else is refused before it is opened, since opening a device or a
// FIFO already acts (a watchdog arms, a FIFO's writer is let go). The rules
// are checked again on the opened file, which must be the one examined, so
// that the name cannot be swapped in between; O_NONBLOCK keeps a FIFO
// swapped in from blocking the open.
Status read_probe_source(const std::string& path, std::string& program) {
  const Status refused = failure("Failed to open " + path);
  struct stat named;
  if (stat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) {
    return refused;
  }
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return refused;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_dev != named.st_dev ||
      st.st_ino != named.st_ino || !S_ISREG(st.st_mode) ||
      (st.st_uid != 0 && st.st_uid != geteuid()) ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    close(fd);
    return refused;
  }
  Status read = read_whole(fd, program);
  close(fd);
  if (!read.ok) return failure("Failed to read " + path, read.error);
  return {};
}
