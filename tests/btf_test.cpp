// The BTF reader on BTF blobs made here as the kernel lays them out:
// offsets, sizes and values found, and nothing read outside the bytes.
#include "procwatch/btf.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "btf_builder.h"
#include "procwatch/kernel_facts.h"

using namespace btf_builder;

namespace {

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
      {"with kind_flag, a member past bit 65,535",
       [](Builder& b) {
         b.type(STRUCT, "task_struct", 1, 16384, true);
         b.member("tgid", 1, 0u << 24 | 70000);
       },
       8750},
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
      {"in an anonymous union not on a byte",
       [](Builder& b) {
         b.type(STRUCT, "task_struct", 1, 64);  // 4
         b.member("", 5, 260);
         b.type(UNION, "", 1, 8);  // 5
         b.member("tgid", 1, 0);
       },
       -1},
      {"in an anonymous union that is a bitfield",
       [](Builder& b) {
         b.type(STRUCT, "task_struct", 1, 64, true);  // 4
         b.member("", 5, 8u << 24 | 256);
         b.type(UNION, "", 1, 8);  // 5
         b.member("tgid", 1, 0);
       },
       -1},
      {"in an anonymous union past bit 65,535",
       [](Builder& b) {
         b.type(STRUCT, "task_struct", 1, 16384, true);  // 4
         b.member("", 5, 70000);
         b.type(UNION, "", 1, 8);  // 5
         b.member("tgid", 1, 32);
       },
       8754},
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

// A name is looked up only within the string section: an offset at or
// past its end names nothing, not even what the bytes after it would read
// as ("ghost" here), nor is anything past the bytes read.
TEST(Btf, NamesOnlyWithinTheStringSection) {
  for (uint32_t past : {0u, 1u, 1000u}) {
    for (const std::string& after : {std::string(), std::string("ghost", 6)}) {
      SCOPED_TRACE("name at the section's end + " + std::to_string(past) +
                   (after.empty() ? "" : ", \"ghost\" after the section"));
      Builder b = kernel_like();
      uint32_t tgid = b.name_off("tgid");
      b.type_at(b.strings_size() + past, STRUCT, 1, 8);
      b.words({tgid, 1, 32});
      Exact bytes(b.blob({}, after));
      Btf btf(bytes.view());
      ASSERT_TRUE(btf.ok());
      EXPECT_EQ(btf.member_offset("ghost", "tgid"), -1);
      EXPECT_EQ(btf.member_offset("task_struct", "tgid"), 2436);
      int64_t value;
      EXPECT_FALSE(btf.enumerator("ghost", "CPUHP_BRINGUP_CPU", value));
    }
  }
}

}  // namespace
