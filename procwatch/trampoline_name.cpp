#include "procwatch/trampoline_name.h"

std::vector<std::string> trampoline_names(const std::string& prefix,
                                          const std::string& function) {
  return {prefix + "vmlinux__" + function, prefix + function};
}
