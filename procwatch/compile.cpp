#include "procwatch/compile.h"

#include <iterator>

#include "procwatch/probe_contract.h"

namespace {

// BCC (0.26, 0.31) has no case for 32-bit ARM and would parse the arch/arm
// headers as x86_64. What it lacks, for the ARMv7 kernels of Debian's
// armhf; core.ebpf.c's __arm__ blocks do the rest.
const char* const ARM32_CFLAGS[] = {
    // The headers' registers, asm constraints and 32-bit longs.
    "--target=armv7a-unknown-linux-gnueabihf",
    // What the kernel's own build passes for ARMv7; without it the headers
    // take an ARMv5 without SMP and stop.
    "-D__LINUX_ARM_ARCH__=7",
    // BCC's helpers declare __int128 functions, which clang gives only
    // 64-bit targets by default.
    "-fforce-enable-int128",
    // BCC's helpers stop at a machine they do not know ("bcc does not
    // support this platform yet"); their x86 register macros are never
    // used here.
    "-D__TARGET_ARCH_x86",
    // BCC 0.26's helpers shift an unsigned long by 32 (`v >> 32`), which
    // is 32 bits wide here: a warning at every start, in code this program
    // does not use.
    "-Wno-shift-count-overflow",
    // <asm/unified.h>, which BCC's helpers include before the program,
    // puts ".syntax unified" into it as top-level assembly, which the BPF
    // assembler rejects. Its guard is taken, with the six macros it defines
    // for a kernel in ARM mode, as Debian's armmp kernels are (core.ebpf.c
    // stops at any other).
    "-D__ASM_UNIFIED_H",
    "-DAR_CLASS(x...)=x",
    "-DM_CLASS(x...)=",
    "-DPSR_ISETSTATE=0",
    "-DARM(x...)=x",
    "-DTHUMB(x...)=",
    "-DWASM(instr)=#instr",
};

}  // namespace

// The trampolines' functions and the kernel's layout reach the program as
// defines on the compiler's command line rather than in its text, so that
// the file's bytes and the line numbers of BCC's messages stay as they are.
// A trampoline needs its function in the kernel's BTF, and one slot of the
// program's each; without them, only the probes that attach by name are
// compiled. Without the layout, the program takes it from the kernel's
// headers. The CPUs' numbers go into the program's table before any probe
// can run.
Status compile_probes(Kernel& kernel, const std::string& program,
                      const KernelFacts& facts, Machine machine) {
  std::vector<std::string> cflags;
  if (has_trampoline_slots(facts.entries)) {
    const TrampolineWay way = trampoline_way(facts.entries);
    auto slot = [&](const char* define, size_t i, const std::string& fn) {
      cflags.push_back(std::string("-D") + define + std::to_string(i) + "=" +
                       fn);
    };
    for (size_t i = 0; i < way.execs.size(); ++i) {
      slot(probe::EXEC_FN_SLOT, i, way.execs[i]);
    }
    for (size_t i = 0; i < way.exits.size(); ++i) {
      slot(probe::EXIT_FN_SLOT, i, way.exits[i]);
    }
  }
  cflags.insert(cflags.end(), facts.layout.begin(), facts.layout.end());
  if (machine == Machine::kArm32) {
    cflags.insert(cflags.end(), std::begin(ARM32_CFLAGS),
                  std::end(ARM32_CFLAGS));
  }
  Status status = kernel.init(program, cflags);
  if (status.ok) status = kernel.number_cpus(probe::CPU_NUMBERS);
  if (!status.ok) {
    return failure("Failed to initialize BPF program: " + status.msg,
                   status.error);
  }
  return {};
}

bool has_trampoline_slots(const EntryFunctions& entries) {
  const TrampolineWay way = trampoline_way(entries);
  return entries.in_btf && !entries.execs.empty() && !entries.exits.empty() &&
         way.execs.size() <= size_t{probe::EXEC_FN_SLOTS} &&
         way.exits.size() <= size_t{probe::EXIT_FN_SLOTS};
}
