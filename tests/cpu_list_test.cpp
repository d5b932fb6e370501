// The kernel's lists of CPUs, as /sys/devices/system/cpu/online gives them.
#include "procwatch/cpu_list.h"

#include <gtest/gtest.h>

#include <numeric>

namespace {

// CPUs 0 to count - 1.
std::vector<int> first(int count) {
  std::vector<int> cpus(count);
  std::iota(cpus.begin(), cpus.end(), 0);
  return cpus;
}

TEST(CpuList, AsTheKernelWritesIt) {
  struct Case {
    std::string text;
    std::vector<int> cpus;
  } cases[] = {
      {"0\n", {0}},
      {"0-3\n", {0, 1, 2, 3}},
      {"0,2-3,5\n", {0, 2, 3, 5}},
      {"0-1", {0, 1}},
      {"65535\n", {65535}},
      {"0-65535\n", first(65536)},
      {"", {}},
      {"\n", {}},
      {"0-", {}},
      {"3-1\n", {}},
      {"0,\n", {}},
      {"0 1\n", {}},
      {"-1\n", {}},
      {"0-99999\n", {}},
      // Past the last CPU a machine can have.
      {"65536\n", {}},
      {"0-65536\n", {}},
      {"0,65536\n", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cpu_list(c.text), c.cpus) << c.text;
  }
}

}  // namespace
