// Attaching the probes on the fake kernel side: which way is tried first,
// what is undone when it fails, and how CPUs coming up are then learnt of.
#include "procwatch/attach.h"

#include <gtest/gtest.h>

#include <functional>

#include "fake_kernel.h"
#include "procwatch/probe_contract.h"
#include "procwatch/trampoline_name.h"

namespace {

// Any names: the kernel's come from its BTF or its symbols. The native
// execve and exit_group, then the others: the native execveat, and an
// exec and an exit of the 32-bit processes.
const EntryFunctions ENTRIES{{"__pw_sys_execve"},
                             {"__pw_sys_exit_group"},
                             {"__pw_sys_execveat", "__pw32_sys_execve"},
                             {"__pw32_sys_exit_group"},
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
std::string kprobes_on(const std::vector<std::string>& execs,
                       const std::vector<std::string>& exits) {
  std::vector<std::string> each;
  for (const std::string& fn : execs) {
    each.push_back("kretprobe " + fn + " trace_process_start");
  }
  for (const std::string& fn : exits) {
    each.push_back("kprobe " + fn + " trace_process_exit");
  }
  return lines(each);
}
const std::string EXEC = "tracepoint sched:sched_process_exec procwatch_exec\n";
// The native execve's and exit_group's trampolines, loaded as BCC 0.31
// names their programs, then attached; then the others' kprobes, and the
// exec's tracepoint last.
std::string trampolines(const EntryFunctions& e) {
  std::string log = loads("kretfunc__vmlinux__", e.execs) +
                    loads("kfunc__vmlinux__", e.exits);
  for (size_t i = 0; i < e.execs.size() + e.exits.size(); ++i) {
    log += "attach " + std::to_string(10 + i) + "\n";
  }
  return log + kprobes_on(e.other_execs, e.other_exits) + EXEC;
}
// Every entry's kprobe, the native ones first, then the exec's tracepoint.
std::string kprobes(const EntryFunctions& e) {
  std::vector<std::string> execs = e.execs, exits = e.exits;
  execs.insert(execs.end(), e.other_execs.begin(), e.other_execs.end());
  exits.insert(exits.end(), e.other_exits.begin(), e.other_exits.end());
  return kprobes_on(execs, exits) + EXEC;
}
std::string undo_trampolines(const EntryFunctions& e) {
  std::string text = "detach\n";
  for (const std::string& fn : e.execs) {
    text += "unload kretfunc__vmlinux__" + fn + "\n";
  }
  for (const std::string& fn : e.exits) {
    text += "unload kfunc__vmlinux__" + fn + "\n";
  }
  return text;
}
const std::string TRACEPOINTS =
    lines({"tracepoint syscalls:sys_exit_execve trace_process_start",
           "tracepoint syscalls:sys_enter_exit_group trace_process_exit"});
const std::string CPU_UP = "tracepoint cpuhp:cpuhp_exit procwatch_cpu_up\n";

TEST(Attach, TrampolinesThenKprobesThenTheTracepoints) {
  const CpuWatch RECORDS = CpuWatch::kBringUpRecords,
                 LIST = CpuWatch::kOnlineListWhenIdle;
  // The trampolines' programs as BCC 0.31 and 0.26 name them.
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
  EntryFunctions no_entry_kprobes = ENTRIES;
  no_entry_kprobes.entry_kprobes = false;
  no_entry_kprobes.other_exits.clear();
  EntryFunctions past_the_slots = ENTRIES;
  while (past_the_slots.execs.size() <= size_t{probe::EXEC_FN_SLOTS}) {
    past_the_slots.execs.push_back("__pw_sys_execve" +
                                   std::to_string(past_the_slots.execs.size()));
  }
  const std::string UNDO_ALL_KPROBES =
      lines({"detach", "unload trace_process_start",
             "unload trace_process_exit", "unload procwatch_exec"});
  struct Case {
    const char* what;
    EntryFunctions entries;
    std::function<void(FakeKernel&)> set;
    bool attached;
    CpuWatch cpus;
    std::string log, msg;
  } cases[] = {
      {"trampolines on the native execve and exit_group, as BCC 0.31 names "
       "them, kprobes on the other entries",
       ENTRIES, [&](FakeKernel& k) { k.loadable = bcc31; }, true, RECORDS,
       trampolines(ENTRIES) + CPU_UP, ""},
      {"no kprobe at the entries: a trampoline on each, as BCC 0.31 names "
       "them",
       no_entry_kprobes,
       [&](FakeKernel& k) {
         for (const char* fn :
              {"__pw_sys_execve", "__pw_sys_execveat", "__pw32_sys_execve"}) {
           k.loadable.insert(std::string("kretfunc__vmlinux__") + fn);
         }
         k.loadable.insert("kfunc__vmlinux____pw_sys_exit_group");
       },
       true, RECORDS,
       lines({"load kretfunc__vmlinux____pw_sys_execve",
              "load kretfunc__vmlinux____pw_sys_execveat",
              "load kretfunc__vmlinux____pw32_sys_execve",
              "load kfunc__vmlinux____pw_sys_exit_group", "attach 10",
              "attach 11", "attach 12", "attach 13"}) +
           EXEC + CPU_UP,
       ""},
      {"trampolines, as BCC 0.26 names them",
       EntryFunctions{{ENTRIES.execs[0]}, {ENTRIES.exits[0]}, {}, {}, true},
       [&](FakeKernel& k) { k.loadable = bcc26; }, true, RECORDS,
       lines({"load kretfunc__vmlinux____pw_sys_execve",
              "load kretfunc____pw_sys_execve",
              "load kfunc__vmlinux____pw_sys_exit_group",
              "load kfunc____pw_sys_exit_group", "attach 10", "attach 11"}) +
           EXEC + CPU_UP,
       ""},
      {"trampolines loaded but refused: undone, then kprobes", ENTRIES,
       [&](FakeKernel& k) {
         k.loadable = bcc31;
         k.trampolines_attach = false;
       },
       true, RECORDS,
       loads("kretfunc__vmlinux__", ENTRIES.execs) +
           loads("kfunc__vmlinux__", ENTRIES.exits) + "attach 10\n" +
           undo_trampolines(ENTRIES) + kprobes(ENTRIES) + CPU_UP,
       ""},
      {"another entry's kprobe refused: the trampolines undone too, then "
       "the tracepoints",
       ENTRIES,
       [&](FakeKernel& k) {
         k.loadable = bcc31;
         k.kprobe_errors["__pw32_sys_exit_group"] = "no";
       },
       true, RECORDS,
       trampolines(ENTRIES).substr(0,
                                   trampolines(ENTRIES).size() - EXEC.size()) +
           undo_trampolines(ENTRIES) +
           lines({"unload trace_process_start", "unload trace_process_exit"}) +
           kprobes(ENTRIES).substr(0, kprobes(ENTRIES).size() - EXEC.size()) +
           lines({"detach", "unload trace_process_start",
                  "unload trace_process_exit"}) +
           TRACEPOINTS + CPU_UP,
       ""},
      {"names from the symbols, not BTF: kprobes", from_symbols,
       [](FakeKernel&) {}, true, RECORDS, kprobes(from_symbols) + CPU_UP, ""},
      {"more trampolines to load than the program has slots: kprobes",
       past_the_slots, [&](FakeKernel& k) { k.loadable = bcc31; }, true,
       RECORDS, kprobes(past_the_slots) + CPU_UP, ""},
      {"a kprobe refused: the kprobes undone, then the tracepoints",
       from_symbols,
       [](FakeKernel& k) { k.kprobe_errors["__pw32_sys_execve"] = "no"; }, true,
       RECORDS,
       lines({"kretprobe __pw_sys_execve trace_process_start",
              "kretprobe __pw_sys_execveat trace_process_start",
              "kretprobe __pw32_sys_execve trace_process_start", "detach",
              "unload trace_process_start"}) +
           TRACEPOINTS + CPU_UP,
       ""},
      {"the exec's tracepoint refused: the kprobes undone, then the "
       "syscall tracepoints",
       from_symbols,
       [](FakeKernel& k) {
         k.tracepoint_errors["sched:sched_process_exec"] = "no";
       },
       true, RECORDS,
       kprobes(from_symbols) + UNDO_ALL_KPROBES + TRACEPOINTS + CPU_UP, ""},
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
         k.kprobe_errors["__pw_sys_exit_group"] = "no trace_process_exit";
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
           lines({"kretprobe __pw_sys_execve trace_process_start",
                  "kretprobe __pw_sys_execveat trace_process_start",
                  "kretprobe __pw32_sys_execve trace_process_start",
                  "kprobe __pw_sys_exit_group trace_process_exit", "detach",
                  "unload trace_process_start", "unload trace_process_exit"}) +
           TRACEPOINTS,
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
