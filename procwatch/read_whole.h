// Reading an open file to its end.
#pragma once

#include <string>

#include "procwatch/status.h"

// Appends everything left to read from `fd` to `text`, in as few reads as
// the file's size allows (the kernel's BTF is megabytes; /proc's files
// give no size). Fails with the read's errno.
Status read_whole(int fd, std::string& text);
