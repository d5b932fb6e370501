#include "procwatch/cpu_list.h"

#include <cstdlib>

std::vector<int> cpu_list(const std::string& text) {
  std::vector<int> cpus;
  const char* at = text.c_str();
  for (;;) {
    char* end;
    if (*at < '0' || *at > '9') return {};
    long first = std::strtol(at, &end, 10), last = first;
    if (*end == '-') {
      at = end + 1;
      if (*at < '0' || *at > '9') return {};
      last = std::strtol(at, &end, 10);
    }
    // Beyond any machine's count: not a list of CPUs.
    if (last < first || last >= 1 << 16) return {};
    for (long cpu = first; cpu <= last; ++cpu) cpus.push_back(cpu);
    at = end;
    if (*at != ',') break;
    ++at;
  }
  if (*at == '\n') ++at;
  if (*at != '\0') return {};
  return cpus;
}
