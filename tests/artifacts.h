// The files a run on a real kernel leaves in $PROCWATCH_ARTIFACTS, for the
// checks that read them afterwards.
#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace artifacts {

inline std::string dir() {
  const char* value = std::getenv("PROCWATCH_ARTIFACTS");
  return value ? value : ".";
}

// The whole file, or an empty text where it is missing.
inline std::string artifact(const std::string& name) {
  std::ifstream in(dir() + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The report lines of `pid` whose type is `type`, from lines keyed by pid.
template <typename Line>
std::vector<Line> lines_of_pid(const std::multimap<int, Line>& by_pid, int pid,
                               const std::string& type) {
  std::vector<Line> found;
  auto [begin, end] = by_pid.equal_range(pid);
  for (auto it = begin; it != end; ++it) {
    if (it->second.type == type) found.push_back(it->second);
  }
  return found;
}

}  // namespace artifacts
