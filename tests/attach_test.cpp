// Attaching the probes on the fake kernel side: which way is tried first,
// what is undone when it fails, and how CPUs coming up are then learnt of.
#include "procwatch/attach.h"

#include <gtest/gtest.h>

#include <functional>

#include "fake_kernel.h"
#include "procwatch/trampoline_name.h"

namespace {

// Any prefix: the platforms' come from BTF.
const std::string START_PROG = "kretfunc__vmlinux____pw_sys_execve",
                  EXIT_PROG = "kfunc__vmlinux____pw_sys_exit_group";
const char* TRACEPOINTS =
    "tracepoint syscalls:sys_exit_execve trace_process_start\n"
    "tracepoint syscalls:sys_enter_exit_group trace_process_exit\n";

const char* CPU_UP = "tracepoint cpuhp:cpuhp_exit trace_cpu_up\n";

TEST(Attach, TrampolinesFirstThenTheTracepoints) {
  const CpuWatch RECORDS = CpuWatch::kBringUpRecords,
                 LIST = CpuWatch::kOnlineListWhenIdle;
  struct Case {
    const char* what;
    std::string prefix;
    std::function<void(FakeKernel&)> set;
    bool attached;
    CpuWatch cpus;
    std::string log, msg;
  } cases[] = {
      {"trampolines, as BCC 0.31 names them", "__pw_sys_",
       [](FakeKernel& k) {
         k.loadable = {START_PROG, EXIT_PROG};
       },
       true, RECORDS,
       "load " + START_PROG + "\nload " + EXIT_PROG +
           "\nattach 10\nattach 11\n" + CPU_UP,
       ""},
      {"trampolines, as BCC 0.26 names them", "__pw_sys_",
       [](FakeKernel& k) {
         k.loadable = {"kretfunc____pw_sys_execve",
                       "kfunc____pw_sys_exit_group"};
       },
       true, RECORDS,
       std::string("load kretfunc__vmlinux____pw_sys_execve\n"
                   "load kretfunc____pw_sys_execve\n"
                   "load kfunc__vmlinux____pw_sys_exit_group\n"
                   "load kfunc____pw_sys_exit_group\nattach 10\nattach 11\n") +
           CPU_UP,
       ""},
      {"loaded but refused: the tracepoints", "__pw_sys_",
       [](FakeKernel& k) {
         k.loadable = {START_PROG, EXIT_PROG};
         k.trampolines_attach = false;
       },
       true, RECORDS,
       "load " + START_PROG + "\nload " + EXIT_PROG +
           "\nattach 10\nattach 11\ndetach\nunload " + START_PROG +
           "\nunload " + EXIT_PROG + "\n" + TRACEPOINTS + CPU_UP,
       ""},
      {"no BTF: the tracepoints alone", "", [](FakeKernel&) {}, true, RECORDS,
       std::string(TRACEPOINTS) + CPU_UP, ""},
      {"no bring-up tracepoint: the idle list, and no message", "__pw_sys_",
       [](FakeKernel& k) {
         k.loadable = {START_PROG, EXIT_PROG};
         k.tracepoint_errors["cpuhp:cpuhp_exit"] = "no cpuhp";
       },
       true, LIST,
       "load " + START_PROG + "\nload " + EXIT_PROG +
           "\nattach 10\nattach 11\n" + CPU_UP,
       ""},
      {"no exit function: what loaded is unloaded, then message C", "__pw_sys_",
       [](FakeKernel& k) {
         k.loadable = {START_PROG};
         k.tracepoint_errors["syscalls:sys_enter_exit_group"] =
             "no trace_process_exit";
       },
       false, RECORDS,
       "load " + START_PROG + "\nload " + EXIT_PROG +
           "\nload kfunc____pw_sys_exit_group\ndetach\nunload " + START_PROG +
           "\n" + TRACEPOINTS,
       "Failed to attach kprobes:  no trace_process_exit"},
      {"both tracepoints refused: both messages", "",
       [](FakeKernel& k) {
         k.tracepoint_errors = {{"syscalls:sys_exit_execve", "a"},
                                {"syscalls:sys_enter_exit_group", "b"}};
       },
       false, RECORDS, TRACEPOINTS, "Failed to attach kprobes: a b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeKernel kernel;
    c.set(kernel);
    testing::internal::CaptureStderr();
    // Neither value, so that an attach that leaves it unset shows.
    CpuWatch cpus = static_cast<CpuWatch>(-1);
    Status attached = attach_probes(kernel, c.prefix, cpus);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "")
        << "the message is the caller's to write";
    EXPECT_EQ(attached.ok, c.attached);
    EXPECT_EQ(attached.msg, c.msg);
    if (c.attached) {
      EXPECT_EQ(cpus, c.cpus);
    }
    EXPECT_EQ(kernel.logged(), c.log);
  }
}

// The names that the loads above try, newest BCC first.
TEST(TrampolineName, WithTheModuleThenWithout) {
  EXPECT_EQ(trampoline_names("kfunc__", "__x64_sys_exit_group"),
            (std::vector<std::string>{"kfunc__vmlinux____x64_sys_exit_group",
                                      "kfunc____x64_sys_exit_group"}));
}

}  // namespace
