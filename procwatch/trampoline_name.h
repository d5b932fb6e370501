// How BCC names the program of a trampoline macro.
#pragma once

#include <string>
#include <vector>

// The names that BCC may give the program of the macro with `prefix`
// (KRETFUNC_PROBE's "kretfunc__") on the kernel function `function`, most
// recent release first: 0.26 pastes the two together, later releases put
// the module ("vmlinux__") between them.
std::vector<std::string> trampoline_names(const std::string& prefix,
                                          const std::string& function);
