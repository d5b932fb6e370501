// How every step of the run says how it went, and the one place where a
// failure is written to stderr.
#pragma once

#include <string>

// Ok, or not with its message: the whole message that the run writes where
// a step of its own fails, the library's text where the kernel side does.
struct Status {
  bool ok = true;
  std::string msg;
  int error = 0;  // errno, where the failure has one
};

inline Status failure(std::string msg, int error = 0) {
  return {false, std::move(msg), error};
}

// Writes `msg` and one end of line to stderr at once.
void complain(const std::string& msg);
