// The BTF reader and the layout the probe program takes from it, on BTF
// blobs made here as the kernel lays them out.
#include "btf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lifecycle.h"

namespace {

enum Kind {
  INT = 1,
  PTR = 2,
  STRUCT = 4,
  UNION = 5,
  ENUM = 6,
  FWD = 7,
  ENUM64 = 19,
};

// Type records and names, laid out as a BTF blob by blob().
class Builder {
 public:
  // A type record; its id. Its entries follow with entry().
  uint32_t type(int kind, const std::string& name, uint32_t vlen,
                uint32_t size_or_type, bool kind_flag = false) {
    words({name_off(name),
           (kind_flag ? 1u << 31 : 0) | uint32_t(kind) << 24 | vlen,
           size_or_type});
    return ++types_;
  }
  void words(std::initializer_list<uint32_t> words) {
    for (uint32_t w : words) {
      type_section_.append(reinterpret_cast<const char*>(&w), sizeof w);
    }
  }
  uint32_t name_off(const std::string& name) {
    if (name.empty()) return 0;
    uint32_t off = strings_.size();
    strings_ += name + '\0';
    return off;
  }
  // A struct or union member: name, type, offset in bits.
  void member(const std::string& name, uint32_t type, uint32_t offset) {
    words({name_off(name), type, offset});
  }
  void enumerator(const std::string& name, uint32_t value) {
    words({name_off(name), value});
  }
  // The usual int, unsigned long and pointer: types 1, 2 and 3. GCC names
  // unsigned long "long unsigned int", clang "unsigned long".
  Builder& basics(uint32_t long_size = 8,
                  const char* long_name = "long unsigned int") {
    type(INT, "int", 0, 4);
    words({32});
    type(INT, long_name, 0, long_size);
    words({64});
    type(PTR, "", 0, 0);
    return *this;
  }
  // The header's fields may be overridden after the lengths are set.
  std::string blob(const std::function<void(uint32_t*)>& edit = {}) const {
    // magic 0xeb9f, version 1, flags 0; hdr_len, type_off, type_len,
    // str_off, str_len.
    uint32_t header[6] = {0x0001eb9f,
                          24,
                          0,
                          uint32_t(type_section_.size()),
                          uint32_t(type_section_.size()),
                          uint32_t(strings_.size())};
    if (edit) edit(header);
    return std::string(reinterpret_cast<const char*>(header), sizeof header) +
           type_section_ + strings_;
  }

 private:
  std::string type_section_, strings_{std::string(1, '\0')};
  uint32_t types_ = 0;
};

// The task_struct of a 64-bit kernel: pid and tgid, then real_parent, a
// pointer, and the cpuhp steps.
Builder kernel_like(uint32_t long_size = 8,
                    const char* long_name = "long unsigned int") {
  Builder b;
  b.basics(long_size, long_name);
  b.type(STRUCT, "task_struct", 3, 2448);
  b.member("pid", 1, 19456);
  b.member("tgid", 1, 19488);
  b.member("real_parent", 3, 19584);
  b.type(ENUM, "cpuhp_state", 2, 4);
  b.enumerator("CPUHP_OFFLINE", 0);
  b.enumerator("CPUHP_BRINGUP_CPU", 86);
  return b;
}

// A copy in memory of exactly its size, so that a read past the end is
// out of bounds for the sanitizers too.
class Exact {
 public:
  explicit Exact(const std::string& bytes)
      : size_(bytes.size()), bytes_(new char[bytes.size() + !size_]) {
    std::memcpy(bytes_.get(), bytes.data(), size_);
  }
  std::string_view view() const { return {bytes_.get(), size_}; }

 private:
  size_t size_;
  std::unique_ptr<char[]> bytes_;
};

TEST(Btf, MemberOffsetInBytes) {
  struct Case {
    const char* what;
    std::function<void(Builder&)> types;
    long offset;
  } cases[] = {
      {"a plain member",
       [](Builder& b) {
         b.type(STRUCT, "task_struct", 2, 64);
         b.member("pid", 1, 64);
         b.member("tgid", 1, 96);
       },
       12},
      {"with kind_flag, a member that is no bitfield",
       [](Builder& b) {
         b.type(STRUCT, "task_struct", 2, 64, true);
         b.member("flags", 1, 3u << 24 | 0);
         b.member("tgid", 1, 0u << 24 | 160);
       },
       20},
      {"with kind_flag, a bitfield",
       [](Builder& b) {
         b.type(STRUCT, "task_struct", 1, 64, true);
         b.member("tgid", 1, 3u << 24 | 160);
       },
       -1},
      {"not on a byte",
       [](Builder& b) {
         b.type(STRUCT, "task_struct", 1, 64);
         b.member("tgid", 1, 13);
       },
       -1},
      {"in an anonymous union",
       [](Builder& b) {
         b.type(STRUCT, "task_struct", 2, 64);  // 4
         b.member("pid", 1, 0);
         b.member("", 5, 256);
         b.type(UNION, "", 2, 8);  // 5
         b.member("other", 1, 0);
         b.member("tgid", 1, 32);
       },
       36},
      {"in an anonymous struct in an anonymous union",
       [](Builder& b) {
         b.type(STRUCT, "task_struct", 1, 64);  // 4
         b.member("", 5, 128);
         b.type(UNION, "", 1, 8);  // 5
         b.member("", 6, 0);
         b.type(STRUCT, "", 2, 8);  // 6
         b.member("pid", 1, 0);
         b.member("tgid", 1, 64);
       },
       24},
      {"only in a named member's struct",
       [](Builder& b) {
         b.type(STRUCT, "task_struct", 1, 64);  // 4
         b.member("signal", 5, 128);
         b.type(STRUCT, "signal_struct", 1, 8);  // 5
         b.member("tgid", 1, 64);
       },
       -1},
      {"past a forward declaration of the same name",
       [](Builder& b) {
         b.type(FWD, "task_struct", 0, 0);
         b.type(STRUCT, "task_struct", 1, 64);
         b.member("tgid", 1, 64);
       },
       8},
      {"only in a union of that name",
       [](Builder& b) {
         b.type(UNION, "task_struct", 1, 64);
         b.member("tgid", 1, 64);
       },
       -1},
      {"only in another struct",
       [](Builder& b) {
         b.type(STRUCT, "task_structure", 1, 64);
         b.member("tgid", 1, 64);
       },
       -1},
      {"no such member, only a longer name",
       [](Builder& b) {
         b.type(STRUCT, "task_struct", 1, 64);
         b.member("tgid_x", 1, 64);
       },
       -1},
      {"an anonymous member that is its own struct",
       [](Builder& b) {
         b.type(STRUCT, "task_struct", 1, 64);  // 4
         b.member("", 4, 0);
       },
       -1},
      {"an anonymous member of a type past the last",
       [](Builder& b) {
         b.type(STRUCT, "task_struct", 1, 64);
         b.member("", 99, 0);
       },
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Builder b;
    b.basics();
    c.types(b);
    std::string blob = b.blob();
    Btf btf(blob);
    ASSERT_TRUE(btf.ok());
    EXPECT_EQ(btf.member_offset("task_struct", "tgid"), c.offset);
  }
}

TEST(Btf, EnumeratorAndIntSize) {
  Builder b;
  b.basics();
  b.type(ENUM, "other_state", 1, 4);
  b.enumerator("CPUHP_BRINGUP_CPU", 7);
  b.type(ENUM, "cpuhp_state", 3, 4, true);  // signed
  b.enumerator("CPUHP_INVALID", uint32_t(-1));
  b.enumerator("CPUHP_OFFLINE", 0);
  b.enumerator("CPUHP_BRINGUP_CPU", 91);
  b.type(ENUM, "unsigned_state", 1, 4);
  b.enumerator("BIG", 0xfffffffe);
  b.type(ENUM64, "wide_state", 1, 8);
  b.words({b.name_off("WIDE"), 0x2, 0x1});
  std::string blob = b.blob();
  Btf btf(blob);
  ASSERT_TRUE(btf.ok());
  struct Case {
    const char* type;
    const char* name;
    bool found;
    int64_t value;
  } cases[] = {
      {"cpuhp_state", "CPUHP_BRINGUP_CPU", true, 91},
      {"cpuhp_state", "CPUHP_INVALID", true, -1},
      {"cpuhp_state", "CPUHP_OFFLINE", true, 0},
      {"unsigned_state", "BIG", true, 0xfffffffe},
      {"wide_state", "WIDE", true, 0x100000002},
      {"cpuhp_state", "CPUHP_BRINGUP", false, 0},
      {"cpuhp", "CPUHP_BRINGUP_CPU", false, 0},
      {"other_state", "CPUHP_OFFLINE", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.name);
    int64_t value = -42;
    EXPECT_EQ(btf.enumerator(c.type, c.name, value), c.found);
    if (c.found) {
      EXPECT_EQ(value, c.value);
    }
  }
  EXPECT_EQ(btf.int_size("long unsigned int"), 8u);
  EXPECT_EQ(btf.int_size("int"), 4u);
  EXPECT_EQ(btf.int_size("long int"), 0u);
}

// Whatever the bytes, nothing is read outside them, and broken BTF gives
// no facts.
TEST(Btf, MalformedIsRejected) {
  auto with = [](std::function<void(Builder&)> more) {
    Builder b = kernel_like();
    more(b);
    return b.blob();
  };
  auto edited = [](std::function<void(uint32_t*)> edit) {
    return kernel_like().blob(edit);
  };
  std::string good = kernel_like().blob();
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"a cut header", good.substr(0, 23)},
      {"byte-swapped magic", edited([](uint32_t* h) { h[0] = 0x00019feb; })},
      {"version 2", edited([](uint32_t* h) { h[0] = 0x0002eb9f; })},
      {"a header longer than the blob",
       edited([](uint32_t* h) { h[1] = 1u << 30; })},
      {"a header shorter than its fields",
       edited([](uint32_t* h) { h[1] = 8; })},
      {"types past the end", edited([](uint32_t* h) { h[3] += 4; })},
      {"types far past the end",
       edited([](uint32_t* h) { h[2] = 0xfffffff0; })},
      {"strings past the end", edited([](uint32_t* h) { h[5] += 1; })},
      {"strings far past the end",
       edited([](uint32_t* h) { h[4] = 0xffffffff; })},
      {"strings not ending in NUL", edited([](uint32_t* h) { h[5] -= 1; })},
      {"no strings", edited([](uint32_t* h) { h[5] = 0; })},
      {"a record cut short", edited([](uint32_t* h) { h[3] -= 4; })},
      {"a type cut within its first words", with([](Builder& b) {
         b.words({1, 2});
       })},
      {"more members than follow",
       with([](Builder& b) { b.type(STRUCT, "s", 200, 8); })},
      {"kind 0", with([](Builder& b) { b.type(0, "x", 0, 0); })},
      {"a kind past the last", with([](Builder& b) { b.type(20, "x", 0, 0); })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Exact bytes(c.bytes);
    Btf btf(bytes.view());
    EXPECT_FALSE(btf.ok());
    EXPECT_EQ(btf.member_offset("task_struct", "tgid"), -1);
    int64_t value;
    EXPECT_FALSE(btf.enumerator("cpuhp_state", "CPUHP_BRINGUP_CPU", value));
    EXPECT_EQ(layout_defines(c.bytes), std::vector<std::string>{});
  }
  // Every cut of a good blob is refused; every byte changed is read
  // within bounds, whatever it then finds.
  for (size_t size = 0; size < good.size(); ++size) {
    Exact bytes(good.substr(0, size));
    EXPECT_FALSE(Btf(bytes.view()).ok()) << "cut at " << size;
  }
  for (size_t at = 0; at < good.size(); ++at) {
    std::string changed = good;
    changed[at] = char(0xff);
    Exact bytes(changed);
    Btf btf(bytes.view());
    int64_t value;
    btf.member_offset("task_struct", "real_parent");
    btf.enumerator("cpuhp_state", "CPUHP_BRINGUP_CPU", value);
  }
}

TEST(Layout, AllTheFactsOrNone) {
  struct Case {
    const char* what;
    std::string btf;
    std::vector<std::string> defines;
  } cases[] = {
      {"all found",
       kernel_like().blob(),
       {"-DPROCWATCH_TASK_REAL_PARENT_OFFSET=2448",
        "-DPROCWATCH_TASK_TGID_OFFSET=2436",
        "-DPROCWATCH_CPUHP_BRINGUP_CPU=86"}},
      {"a kernel built with clang",
       kernel_like(8, "unsigned long").blob(),
       {"-DPROCWATCH_TASK_REAL_PARENT_OFFSET=2448",
        "-DPROCWATCH_TASK_TGID_OFFSET=2436",
        "-DPROCWATCH_CPUHP_BRINGUP_CPU=86"}},
      {"32-bit pointers", kernel_like(4).blob(), {}},
      {"32-bit pointers, built with clang",
       kernel_like(4, "unsigned long").blob(),
       {}},
      {"no unsigned long", kernel_like(8, "unsigned int").blob(), {}},
      {"no real_parent",
       [] {
         Builder b;
         b.basics();
         b.type(STRUCT, "task_struct", 1, 8);
         b.member("tgid", 1, 32);
         b.type(ENUM, "cpuhp_state", 1, 4);
         b.enumerator("CPUHP_BRINGUP_CPU", 86);
         return b.blob();
       }(),
       {}},
      {"no tgid",
       [] {
         Builder b;
         b.basics();
         b.type(STRUCT, "task_struct", 1, 8);
         b.member("real_parent", 3, 64);
         b.type(ENUM, "cpuhp_state", 1, 4);
         b.enumerator("CPUHP_BRINGUP_CPU", 86);
         return b.blob();
       }(),
       {}},
      {"no CPUHP_BRINGUP_CPU",
       [] {
         Builder b;
         b.basics();
         b.type(STRUCT, "task_struct", 2, 16);
         b.member("tgid", 1, 32);
         b.member("real_parent", 3, 64);
         return b.blob();
       }(),
       {}},
      {"no BTF", "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(layout_defines(c.btf), c.defines) << c.what;
  }
}

// The running kernel's own BTF, where it has one: a task_struct that the
// reader finds its way in.
TEST(Layout, RunningKernel) {
  std::string btf = running_kernel_btf();
  if (btf.empty()) GTEST_SKIP() << "this kernel has no BTF";
  if (sizeof(void*) != 8) GTEST_SKIP() << "a 32-bit build";
  EXPECT_EQ(layout_defines(btf).size(), 3u);
}

}  // namespace
