// BTF blobs made here as the kernel lays them out, for the tests of the
// BTF reader and of the facts taken from it.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace btf_builder {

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
  // A type record; its id. Its members or enumerators follow it.
  uint32_t type(int kind, const std::string& name, uint32_t vlen,
                uint32_t size_or_type, bool kind_flag = false) {
    return type_at(name_off(name), kind, vlen, size_or_type, kind_flag);
  }
  // The same, with its name at `name_off` of the string section.
  uint32_t type_at(uint32_t name_off, int kind, uint32_t vlen,
                   uint32_t size_or_type, bool kind_flag = false) {
    words({name_off, (kind_flag ? 1u << 31 : 0) | uint32_t(kind) << 24 | vlen,
           size_or_type});
    return ++types_;
  }
  void words(std::initializer_list<uint32_t> words) {
    for (uint32_t w : words) {
      type_section_.append(reinterpret_cast<const char*>(&w), sizeof w);
    }
  }
  // Bytes of the type section as they are, whatever they mean.
  void raw(const std::string& bytes) { type_section_ += bytes; }
  uint32_t name_off(const std::string& name) {
    if (name.empty()) return 0;
    uint32_t off = strings_.size();
    strings_ += name + '\0';
    return off;
  }
  // The string section's size so far: the offset of the next name.
  uint32_t strings_size() const { return strings_.size(); }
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
  // The header's fields may be overridden after the lengths are set;
  // `after` follows the string section, outside both sections.
  std::string blob(const std::function<void(uint32_t*)>& edit = {},
                   const std::string& after = "") const {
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
           type_section_ + strings_ + after;
  }

 private:
  std::string type_section_, strings_{std::string(1, '\0')};
  uint32_t types_ = 0;
};

// The task_struct of a 64-bit kernel: pid and tgid, then real_parent, a
// pointer, and the cpuhp steps.
inline Builder kernel_like(uint32_t long_size = 8,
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

}  // namespace btf_builder
