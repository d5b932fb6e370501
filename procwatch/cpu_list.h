// The kernel's lists of CPUs.
#pragma once

#include <string>
#include <vector>

// The CPUs of a list as the kernel writes it ("0-3,5\n"), in order; none
// where the text is no such list, or names a CPU past 65,535.
std::vector<int> cpu_list(const std::string& text);
