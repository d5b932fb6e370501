// Attaching the probes on the fake kernel side: which way is tried first,
// what is undone when it fails, and how CPUs coming up are then learnt of.
#include "procwatch/attach.h"

#include <gtest/gtest.h>

#include <functional>

#include "fake_kernel.h"
#include "procwatch/probe_contract.h"
#include "procwatch/trampoline_name.h"

namespace {

// Any names: the kernel's come from its BTF or its symbols. Two exec
// entries of the native processes, one of the 32-bit ones, and an exit of
// each.
const EntryFunctions ENTRIES{
    {"__pw_sys_execve", "__pw_sys_execveat", "__pw32_sys_execve"},
    {"__pw_sys_exit_group", "__pw32_sys_exit_group"},
    true};

// What each way asks of the kernel side, as the fake logs it.
std::string lines(const std::vector<std::string>& each) {
  std::string text;
  for (const std::string& line : each) text += line + "\n";
  return text;
}
std::string loads(const std::string& name_prefix,
                  const std::vector<std::string>& functions) {
  std::vector<std::string> each;
  for (const std::string& fn : functions)
    each.push_back("load " + name_prefix + fn);
  return lines(each);
}
// The trampolines' loads as BCC 0.31 names their programs, then their
// attaches, in the order loaded.
std::string trampolines(const EntryFunctions& e) {
  std::string log = loads("kretfunc__vmlinux__", e.execs) +
                    loads("kfunc__vmlinux__", e.exits) +
                    "tracepoint sched:sched_process_exec procwatch_exec\n";
  for (size_t i = 0; i < e.execs.size() + e.exits.size(); ++i) {
    log += "attach " + std::to_string(10 + i) + "\n";
  }
  return log;
}
std::string kprobes(const EntryFunctions& e) {
  std::vector<std::string> each{
      "tracepoint sched:sched_process_exec procwatch_exec"};
  for (const std::string& fn : e.execs) {
    each.push_back("kretprobe " + fn + " procwatch_exec_return");
  }
  for (const std::string& fn : e.exits) {
    each.push_back("kprobe " + fn + " trace_process_exit");
  }
  return lines(each);
}
const std::string UNDO_KPROBES =
    lines({"detach", "unload procwatch_exec", "unload procwatch_exec_return",
           "unload trace_process_exit"});
const std::string TRACEPOINTS =
    lines({"tracepoint syscalls:sys_exit_execve trace_process_start",
           "tracepoint syscalls:sys_enter_exit_group trace_process_exit"});
const std::string CPU_UP = "tracepoint cpuhp:cpuhp_exit procwatch_cpu_up\n";

TEST(Attach, TrampolinesThenKprobesThenTheTracepoints) {
  const CpuWatch RECORDS = CpuWatch::kBringUpRecords,
                 LIST = CpuWatch::kOnlineListWhenIdle;
  // Each exec entry's program as BCC 0.31 and 0.26 name it.
  std::set<std::string> bcc31, bcc26;
  for (const std::string& fn : ENTRIES.execs) {
    bcc31.insert("kretfunc__vmlinux__" + fn);
    bcc26.insert("kretfunc__" + fn);
  }
  for (const std::string& fn : ENTRIES.exits) {
    bcc31.insert("kfunc__vmlinux__" + fn);
    bcc26.insert("kfunc__" + fn);
  }
  EntryFunctions from_symbols = ENTRIES;
  from_symbols.in_btf = false;
  EntryFunctions past_the_slots = ENTRIES;
  while (past_the_slots.execs.size() <= size_t{probe::EXEC_FN_SLOTS}) {
    past_the_slots.execs.push_back("__pw_sys_execve" +
                                   std::to_string(past_the_slots.execs.size()));
  }
  std::string undo_trampolines = "detach\n";
  for (const std::string& fn : ENTRIES.execs) {
    undo_trampolines += "unload kretfunc__vmlinux__" + fn + "\n";
  }
  for (const std::string& fn : ENTRIES.exits) {
    undo_trampolines += "unload kfunc__vmlinux__" + fn + "\n";
  }
  undo_trampolines += "unload procwatch_exec\n";
  struct Case {
    const char* what;
    EntryFunctions entries;
    std::function<void(FakeKernel&)> set;
    bool attached;
    CpuWatch cpus;
    std::string log, msg;
  } cases[] = {
      {"trampolines on every entry, as BCC 0.31 names them", ENTRIES,
       [&](FakeKernel& k) { k.loadable = bcc31; }, true, RECORDS,
       trampolines(ENTRIES) + CPU_UP, ""},
      {"trampolines, as BCC 0.26 names them",
       EntryFunctions{{ENTRIES.execs[0]}, {ENTRIES.exits[0]}, true},
       [&](FakeKernel& k) { k.loadable = bcc26; }, true, RECORDS,
       lines({"load kretfunc__vmlinux____pw_sys_execve",
              "load kretfunc____pw_sys_execve",
              "load kfunc__vmlinux____pw_sys_exit_group",
              "load kfunc____pw_sys_exit_group",
              "tracepoint sched:sched_process_exec procwatch_exec", "attach 10",
              "attach 11"}) +
           CPU_UP,
       ""},
      {"trampolines loaded but refused: each undone, then kprobes", ENTRIES,
       [&](FakeKernel& k) {
         k.loadable = bcc31;
         k.trampolines_attach = false;
       },
       true, RECORDS,
       loads("kretfunc__vmlinux__", ENTRIES.execs) +
           loads("kfunc__vmlinux__", ENTRIES.exits) +
           "tracepoint sched:sched_process_exec procwatch_exec\nattach 10\n" +
           undo_trampolines + kprobes(ENTRIES) + CPU_UP,
       ""},
      {"names from the symbols, not BTF: kprobes", from_symbols,
       [](FakeKernel&) {}, true, RECORDS, kprobes(from_symbols) + CPU_UP, ""},
      {"more exec entries than the program's slots: kprobes", past_the_slots,
       [&](FakeKernel& k) { k.loadable = bcc31; }, true, RECORDS,
       kprobes(past_the_slots) + CPU_UP, ""},
      {"a kprobe refused: the kprobes undone, then the tracepoints",
       from_symbols,
       [](FakeKernel& k) { k.kprobe_errors["__pw32_sys_execve"] = "no"; }, true,
       RECORDS,
       lines({"tracepoint sched:sched_process_exec procwatch_exec",
              "kretprobe __pw_sys_execve procwatch_exec_return",
              "kretprobe __pw_sys_execveat procwatch_exec_return",
              "kretprobe __pw32_sys_execve procwatch_exec_return",
              "kprobe __pw_sys_exit_group trace_process_exit",
              "kprobe __pw32_sys_exit_group trace_process_exit"}) +
           UNDO_KPROBES + TRACEPOINTS + CPU_UP,
       ""},
      {"no entries found: the tracepoints alone", EntryFunctions{},
       [](FakeKernel&) {}, true, RECORDS, TRACEPOINTS + CPU_UP, ""},
      {"no bring-up tracepoint: the idle list, and no message", from_symbols,
       [](FakeKernel& k) {
         k.tracepoint_errors["cpuhp:cpuhp_exit"] = "no cpuhp";
       },
       true, LIST, kprobes(from_symbols) + CPU_UP, ""},
      {"no exit function: every way undone, then message C", ENTRIES,
       [&](FakeKernel& k) {
         for (const std::string& fn : ENTRIES.execs) {
           k.loadable.insert("kretfunc__vmlinux__" + fn);
         }
         for (const std::string& fn : ENTRIES.exits) {
           k.kprobe_errors[fn] = "no trace_process_exit";
         }
         k.tracepoint_errors["syscalls:sys_enter_exit_group"] =
             "no trace_process_exit";
       },
       false, RECORDS,
       loads("kretfunc__vmlinux__", ENTRIES.execs) +
           lines({"load kfunc__vmlinux____pw_sys_exit_group",
                  "load kfunc____pw_sys_exit_group", "detach"}) +
           [&] {
             std::string unloaded;
             for (const std::string& fn : ENTRIES.execs) {
               unloaded += "unload kretfunc__vmlinux__" + fn + "\n";
             }
             return unloaded;
           }() +
           lines({"tracepoint sched:sched_process_exec procwatch_exec",
                  "kretprobe __pw_sys_execve procwatch_exec_return",
                  "kretprobe __pw_sys_execveat procwatch_exec_return",
                  "kretprobe __pw32_sys_execve procwatch_exec_return",
                  "kprobe __pw_sys_exit_group trace_process_exit"}) +
           UNDO_KPROBES + TRACEPOINTS,
       "Failed to attach kprobes:  no trace_process_exit"},
      {"both tracepoints refused: both messages", EntryFunctions{},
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
    Status attached = attach_probes(kernel, c.entries, cpus);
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
