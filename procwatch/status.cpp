#include "procwatch/status.h"

#include <cstdio>

// stderr is unbuffered: the message and its newline go out in one write.
void complain(const std::string& msg) {
  std::string line = msg + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}
