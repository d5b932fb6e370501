// Compiling the probe program on the fake kernel side: what reaches the
// compiler's command line, and what a failed compile says.
#include "procwatch/compile.h"

#include <gtest/gtest.h>

#include "fake_kernel.h"
#include "procwatch/probe_contract.h"

namespace {

TEST(Compile, TrampolineFunctionsAndLayoutAsDefines) {
  const std::string arm32 =
      " --target=armv7a-unknown-linux-gnueabihf -D__LINUX_ARM_ARCH__=7"
      " -fforce-enable-int128 -D__TARGET_ARCH_x86 -Wno-shift-count-overflow"
      " -D__ASM_UNIFIED_H -DAR_CLASS(x...)=x -DM_CLASS(x...)="
      " -DPSR_ISETSTATE=0 -DARM(x...)=x -DTHUMB(x...)= -DWASM(instr)=#instr";
  // The other entries' functions take kprobes, not slots.
  const EntryFunctions BTF{{"__pw_sys_execve"},
                           {"__pw_sys_exit_group"},
                           {"__pw_sys_execveat", "__pw32_sys_execve"},
                           {"__pw32_sys_exit_group"},
                           true};
  EntryFunctions no_entry_kprobes = BTF;
  no_entry_kprobes.entry_kprobes = false;
  no_entry_kprobes.other_exits.clear();
  EntryFunctions symbols = BTF;
  symbols.in_btf = false;
  EntryFunctions past_the_slots = BTF;
  past_the_slots.execs.resize(probe::EXEC_FN_SLOTS + 1, "__pw_sys_execve");
  const std::string SLOTS =
      " -DPROCWATCH_EXEC_FN_0=__pw_sys_execve"
      " -DPROCWATCH_EXIT_FN_0=__pw_sys_exit_group";
  struct Case {
    EntryFunctions entries;
    std::vector<std::string> layout;
    Machine machine;
    Status compiled, numbered;
    std::string log, msg;
  };
  // The CPUs' numbers go into their table once the program has compiled.
  const std::string numbered = "number procwatch_cpu_number\n";
  Case cases[] = {
      {BTF,
       {},
       Machine::kOther,
       {},
       {},
       "init prog" + SLOTS + "\n" + numbered,
       ""},
      {BTF,
       {"-DA=1", "-DB=2"},
       Machine::kOther,
       {},
       {},
       "init prog" + SLOTS + " -DA=1 -DB=2\n" + numbered,
       ""},
      // Where the kernel takes no kprobe at the entries, each has a slot.
      {no_entry_kprobes,
       {},
       Machine::kOther,
       {},
       {},
       "init prog -DPROCWATCH_EXEC_FN_0=__pw_sys_execve"
       " -DPROCWATCH_EXEC_FN_1=__pw_sys_execveat"
       " -DPROCWATCH_EXEC_FN_2=__pw32_sys_execve"
       " -DPROCWATCH_EXIT_FN_0=__pw_sys_exit_group\n" +
           numbered,
       ""},
      // A trampoline needs its function in BTF, and every entry a slot.
      {symbols, {}, Machine::kOther, {}, {}, "init prog\n" + numbered, ""},
      {past_the_slots,
       {},
       Machine::kOther,
       {},
       {},
       "init prog\n" + numbered,
       ""},
      {{},
       {"-DA=1"},
       Machine::kOther,
       {},
       {},
       "init prog -DA=1\n" + numbered,
       ""},
      {{}, {}, Machine::kOther, {}, {}, "init prog\n" + numbered, ""},
      {{},
       {},
       Machine::kOther,
       failure("<text>:1:1: error"),
       {},
       "init prog\n",
       "Failed to initialize BPF program: <text>:1:1: error"},
      // BCC parses 32-bit ARM only when told the target.
      {{},
       {},
       Machine::kArm32,
       {},
       {},
       "init prog" + arm32 + "\n" + numbered,
       ""},
      {BTF,
       {},
       Machine::kArm32,
       {},
       {},
       "init prog" + SLOTS + arm32 + "\n" + numbered,
       ""},
      {{},
       {},
       Machine::kOther,
       {},
       failure("procwatch_cpu_number: Invalid argument", EINVAL),
       "init prog\n" + numbered,
       "Failed to initialize BPF program: procwatch_cpu_number: Invalid "
       "argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    FakeKernel kernel;
    kernel.compiled = c.compiled;
    kernel.numbered = c.numbered;
    testing::internal::CaptureStderr();
    Status compiled =
        compile_probes(kernel, "prog", {c.entries, c.layout}, c.machine);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "")
        << "the message is the caller's to write";
    EXPECT_EQ(compiled.ok, c.compiled.ok && c.numbered.ok);
    EXPECT_EQ(compiled.msg, c.msg);
    // The kernel side's errno goes with the message.
    EXPECT_EQ(compiled.error, c.compiled.error + c.numbered.error);
    EXPECT_EQ(kernel.logged(), c.log);
  }
}

}  // namespace
