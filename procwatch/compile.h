// Compiling the probe program for the running kernel.
#pragma once

#include <string>

#include "procwatch/kernel.h"
#include "procwatch/kernel_facts.h"

// The machines whose kernel headers BCC cannot parse without being told
// more, and the one this build runs on.
enum class Machine { kOther, kArm32 };
#ifdef __arm__
constexpr Machine kThisMachine = Machine::kArm32;
#else
constexpr Machine kThisMachine = Machine::kOther;
#endif

// Whether the program's trampolines can trace every one of `entries`: they
// are the BTF's, and as many as the program has slots.
bool has_trampoline_slots(const EntryFunctions& entries);

// Compiles `program` for `machine`, with the trampolines' functions named
// where has_trampoline_slots() and the layout defines, then numbers the
// CPUs in the program's table. Not ok, with message B ("Failed to
// initialize BPF program: ..."), where BCC cannot.
Status compile_probes(Kernel& kernel, const std::string& program,
                      const KernelFacts& facts, Machine machine = kThisMachine);
