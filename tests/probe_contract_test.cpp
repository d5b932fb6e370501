// The probe program as the C++ side names it: every table, function,
// define, record type and field of probe_contract.h, found in core.ebpf.c.
#include "procwatch/probe_contract.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

#include "procwatch/kernel_facts.h"

namespace {

std::string probe_program() {
  std::ifstream in(PROCWATCH_SOURCE_DIR "/core.ebpf.c");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::string PROGRAM = probe_program();

bool has(const std::string& pattern) {
  return std::regex_search(PROGRAM, std::regex(pattern));
}

// The comment lines right above the definition that `pattern` matches.
std::string comment_above(const std::string& pattern) {
  std::smatch found;
  if (!std::regex_search(PROGRAM, found, std::regex(pattern))) return "";
  std::string before = PROGRAM.substr(0, found.position(0));
  std::string comment;
  size_t end = before.size();
  while (end > 0) {
    size_t start = before.rfind('\n', end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    std::string line = before.substr(start, end - start);
    if (line.rfind("//", 0) != 0) break;
    comment = line + "\n" + comment;
    if (start == 0) break;
    end = start - 1;
  }
  return comment;
}

TEST(ProbeContract, TheProgramIsThere) {
  ASSERT_FALSE(PROGRAM.empty()) << PROCWATCH_SOURCE_DIR "/core.ebpf.c";
}

TEST(ProbeContract, Tables) {
  EXPECT_TRUE(
      has(std::string("\nBPF_PERF_OUTPUT\\(") + probe::EVENTS + "\\);"));
  EXPECT_TRUE(
      has(std::string("\nBPF_RINGBUF_OUTPUT\\(") + probe::REFUSED + ","));
  EXPECT_TRUE(has(std::string("\nBPF_PERCPU_ARRAY\\(") + probe::CPU_NUMBERS +
                  ", u64, 1\\);"));
}

// Each function with the tracepoint that the comment above it names, as
// its context's layout follows that tracepoint's.
TEST(ProbeContract, FunctionsAndTheirTracepoints) {
  struct Case {
    const char* function;
    const char* tracepoint;
  } cases[] = {
      {probe::START_FUNCTION, probe::START_TRACEPOINT},
      {probe::EXIT_FUNCTION, probe::EXIT_TRACEPOINT},
      {probe::EXEC_FUNCTION, probe::EXEC_TRACEPOINT},
      {probe::CPU_UP_FUNCTION, probe::CPU_UP_TRACEPOINT},
  };
  for (const Case& c : cases) {
    std::string definition = std::string("\nint ") + c.function + "\\(";
    EXPECT_TRUE(has(definition)) << c.function;
    std::string comment = comment_above(definition);
    if (comment.find(c.tracepoint) == std::string::npos) {
      // trace_cpu_up's context struct stands between them.
      comment = comment_above(std::string("\nstruct procwatch_") +
                              std::string(c.tracepoint).substr(6) + "_args");
    }
    EXPECT_NE(comment.find(c.tracepoint), std::string::npos)
        << c.function << " is not documented as on " << c.tracepoint;
  }
}

// BCC names a KRETFUNC_PROBE's program kretfunc__..., a KFUNC_PROBE's
// kfunc__...: each slot, and no more, traces the function that its define
// names with its prefix's macro.
TEST(ProbeContract, TrampolineSlots) {
  struct Case {
    const char* prefix;
    const char* slot;
    int slots;
  } cases[] = {
      {probe::START_TRAMPOLINE, probe::EXEC_FN_SLOT, probe::EXEC_FN_SLOTS},
      {probe::EXIT_TRAMPOLINE, probe::EXIT_FN_SLOT, probe::EXIT_FN_SLOTS},
  };
  for (const Case& c : cases) {
    std::string macro = c.prefix;
    macro = macro.substr(0, macro.size() - 2);
    for (char& ch : macro) ch = std::toupper(static_cast<unsigned char>(ch));
    macro += "_PROBE";
    // A wrapper macro of the program's own expands the define first.
    std::smatch wrapper;
    ASSERT_TRUE(
        std::regex_search(PROGRAM, wrapper,
                          std::regex("#define (\\w+)\\(fn, \\.\\.\\.\\) " +
                                     macro + "\\(fn, __VA_ARGS__\\)")))
        << macro;
    for (int i = 0; i <= c.slots; ++i) {
      std::string define = c.slot + std::to_string(i);
      EXPECT_EQ(has("\n#ifdef " + define + "\n" + wrapper[1].str() + "\\(" +
                    define + ","),
                i < c.slots)
          << define;
    }
  }
}

// Every architecture's trampolines fit the program's slots, where the kernel
// has every entry that the architecture may have, so that each can have
// its trampoline.
TEST(ProbeContract, EveryArchitecturesTrampolinesFitTheSlots) {
  for (const SyscallEntries& arch : syscall_entries()) {
    std::set<std::string> known;
    for (const std::string& prefix : arch.exec_others) {
      known.insert({prefix + "execve", prefix + "execveat"});
    }
    for (const std::string& prefix : arch.exit_others) {
      known.insert(prefix + "exit_group");
    }
    for (const char* call : {"execve", "execveat", "exit_group"}) {
      known.insert(arch.native + call);
    }
    TrampolineWay way = trampoline_way(entry_functions(known));
    EXPECT_GE(way.execs.size(), 1u) << arch.native;
    EXPECT_LE(way.execs.size(), size_t{probe::EXEC_FN_SLOTS}) << arch.native;
    EXPECT_LE(way.exits.size(), size_t{probe::EXIT_FN_SLOTS}) << arch.native;
  }
}

// The defines that the C++ side passes are the ones that the program reads
// and does not define itself.
TEST(ProbeContract, Defines) {
  std::set<std::string> passed{probe::TASK_REAL_PARENT_OFFSET,
                               probe::TASK_TGID_OFFSET,
                               probe::CPUHP_BRINGUP_CPU};
  for (int i = 0; i < probe::EXEC_FN_SLOTS; ++i) {
    passed.insert(probe::EXEC_FN_SLOT + std::to_string(i));
  }
  for (int i = 0; i < probe::EXIT_FN_SLOTS; ++i) {
    passed.insert(probe::EXIT_FN_SLOT + std::to_string(i));
  }
  std::set<std::string> used, own;
  std::regex token("\\bPROCWATCH_[A-Z0-9_]+\\b");
  for (auto it = std::sregex_iterator(PROGRAM.begin(), PROGRAM.end(), token);
       it != std::sregex_iterator(); ++it) {
    used.insert(it->str());
  }
  std::regex defined(
      "(#define (PROCWATCH_[A-Z0-9_]+)|\\n  (PROCWATCH_[A-Z0-9_]+) = )");
  for (auto it = std::sregex_iterator(PROGRAM.begin(), PROGRAM.end(), defined);
       it != std::sregex_iterator(); ++it) {
    own.insert((*it)[2].matched ? (*it)[2].str() : (*it)[3].str());
  }
  for (const std::string& name : passed) {
    EXPECT_TRUE(used.count(name)) << name << " is passed but never read";
  }
  // CPUHP_BRINGUP_CPU has a fallback of the program's own.
  for (const std::string& name : used) {
    if (passed.count(name)) continue;
    EXPECT_TRUE(own.count(name)) << name << " is read but never defined";
  }
}

// A kernel's headers define names of their own (x86's per-CPU cpu_number,
// for one), which the program's would clash with where it includes them:
// every name that the program defines is its own, procwatch_ or
// PROCWATCH_, or one that the C++ side fixes.
TEST(ProbeContract, EveryNameDefinedIsTheProgramsOwn) {
  const std::set<std::string> fixed{probe::EVENTS, probe::START_FUNCTION,
                                    probe::EXIT_FUNCTION, "process_event"};
  const std::regex definitions(
      "\\n#define (\\w+)|\\ntypedef [^;(]*?\\b(\\w+);|\\ntypedef "
      "[^;]*\\(\\*?(\\w+)\\)"
      "|\\n(?:struct|enum) (\\w+) \\{|\\n  (\\w+) = "
      "|\\nBPF_TABLE\\(\"[^\"]*\", \\w+, \\w+, "
      "(\\w+)|\\nBPF_(?!TABLE)\\w+\\((\\w+)"
      "|\\n(?:static )?[\\w ]*?\\**(\\w+)\\([^;]*\\) \\{|\\nstatic [\\w "
      "]+\\*(\\w+) =");
  // Taken over on purpose: BCC's helpers (on 32-bit ARM), and what the
  // program undefines first.
  auto taken_over = [](const std::string& name) {
    return name.rfind("bpf_", 0) == 0 || has("\n#undef " + name + "\n");
  };
  int found = 0;
  for (auto it =
           std::sregex_iterator(PROGRAM.begin(), PROGRAM.end(), definitions);
       it != std::sregex_iterator(); ++it) {
    std::string name;
    for (size_t i = 1; i < it->size(); ++i) {
      if ((*it)[i].matched) name = (*it)[i].str();
    }
    ++found;
    bool own =
        name.rfind("procwatch_", 0) == 0 || name.rfind("PROCWATCH_", 0) == 0;
    EXPECT_TRUE(own || fixed.count(name) || taken_over(name)) << name;
  }
  // The program's tables, record, functions and macros at least.
  EXPECT_GT(found, 20);
}

TEST(ProbeContract, RecordTypes) {
  struct Case {
    const char* name;
    int32_t value;
  } cases[] = {
      {"PROCWATCH_START_RECORD", probe::START_RECORD},
      {"PROCWATCH_EXIT_RECORD", probe::EXIT_RECORD},
      {"PROCWATCH_CPU_UP_RECORD", probe::CPU_UP_RECORD},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(has(std::string("\n  ") + c.name + " = " +
                    std::to_string(c.value) + ","))
        << c.name << " is not " << c.value;
  }
}

// The fields in the C++ struct's order, each a 32-bit int, nothing else.
TEST(ProbeContract, RecordFields) {
  static_assert(sizeof(int32_t) == 4 && sizeof(process_event) == 12, "");
  EXPECT_TRUE(
      has("\nstruct process_event \\{\n"
          "  int type;[^\n]*\n"
          "  int pid;[^\n]*\n"
          "  int ppid;[^\n]*\n"
          "\\};\n"
          "_Static_assert\\(sizeof\\(struct process_event\\) == 12,"));
}

}  // namespace
