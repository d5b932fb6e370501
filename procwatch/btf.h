// The kernel's BTF (the bytes of /sys/kernel/btf/vmlinux, in the kernel's
// byte order), read for the few facts that the probe program takes from it
// instead of parsing the kernel's headers.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class Btf {
 public:
  // Checks the header and walks every type record once; not ok() where the
  // bytes are not well-formed BTF, and then every lookup finds nothing.
  // Keeps a view on `bytes`, which must outlive it.
  explicit Btf(std::string_view bytes);
  bool ok() const { return ok_; }

  // The string section: NUL-terminated names, the first one empty.
  std::string_view strings() const { return strings_; }
  // The byte offset of `member` in the struct `type`, also where it lies in
  // an anonymous struct or union of it; -1 where there is none, or it is a
  // bitfield.
  long member_offset(std::string_view type, std::string_view member) const;
  // The size in bytes of the integer type `name`; 0 where there is none.
  uint32_t int_size(std::string_view name) const;
  // The value of the enumerator `name` of the enum `type` into `value`;
  // false where there is none.
  bool enumerator(std::string_view type, std::string_view name,
                  int64_t& value) const;
  // Those of `names` that name a function, in one walk of the types.
  std::set<std::string> functions(const std::set<std::string>& names) const;

 private:
  // struct btf_type: the name, then vlen (bits 0-15), kind (24-28) and
  // kind_flag (31), then the size or the referred type; the kind's own
  // records follow it.
  struct Type {
    uint32_t name_off, info, size_or_type;
    int kind() const { return (info >> 24) & 0x1f; }
    uint32_t vlen() const { return info & 0xffff; }
    bool kind_flag() const { return info >> 31; }
  };
  Type type(uint32_t id) const;
  // The `i`th 32-bit word after the record of type `id`.
  uint32_t word(uint32_t id, uint32_t i) const;
  std::string_view name(uint32_t offset) const;
  // The first type of `kind` named `name`, or 0 (void).
  uint32_t find(int kind, std::string_view name) const;
  long member_in(uint32_t id, std::string_view member, int depth) const;

  std::string_view types_, strings_;
  // Where each type's record starts in types_, by id; id 0 is void.
  std::vector<uint32_t> starts_;
  bool ok_ = false;
};
