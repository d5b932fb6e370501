#include "procwatch/btf.h"

#include <bitset>
#include <cstring>
#include <vector>

namespace {

enum Kind {
  kInt = 1,
  kArray = 3,
  kStruct = 4,
  kUnion = 5,
  kEnum = 6,
  kFunc = 12,
  kFuncProto = 13,
  kVar = 14,
  kDatasec = 15,
  kDeclTag = 17,
  kEnum64 = 19,
};
constexpr uint32_t TYPE_SIZE = 12;
// Nesting of anonymous structs and unions followed, against a cycle.
constexpr int MAX_DEPTH = 32;

// The bytes of the records that follow a type of `kind` with `vlen`
// entries; -1 for a kind that this reader does not know, whose size it
// cannot tell.
long extra_size(int kind, uint32_t vlen) {
  switch (kind) {
    case kInt:
    case kVar:
    case kDeclTag:
      return 4;
    case kArray:
      return 12;
    case kStruct:
    case kUnion:
    case kDatasec:
    case kEnum64:
      return 12L * vlen;
    case kEnum:
    case kFuncProto:
      return 8L * vlen;
    case 2:   // PTR
    case 7:   // FWD
    case 8:   // TYPEDEF
    case 9:   // VOLATILE
    case 10:  // CONST
    case 11:  // RESTRICT
    case kFunc:
    case 16:  // FLOAT
    case 18:  // TYPE_TAG
      return 0;
    default:
      return -1;
  }
}

}  // namespace

Btf::Btf(std::string_view bytes) {
  // struct btf_header: magic, version, flags, then u32 hdr_len, type_off,
  // type_len, str_off, str_len; the sections' offsets count from its end.
  struct {
    uint16_t magic;
    uint8_t version, flags;
    uint32_t hdr_len, type_off, type_len, str_off, str_len;
  } header;
  if (bytes.size() < sizeof header) return;
  std::memcpy(&header, bytes.data(), sizeof header);
  if (header.magic != 0xeb9f || header.version != 1 ||
      header.hdr_len < sizeof header || header.hdr_len > bytes.size()) {
    return;
  }
  std::string_view sections = bytes.substr(header.hdr_len);
  if (uint64_t{header.type_off} + header.type_len > sections.size() ||
      uint64_t{header.str_off} + header.str_len > sections.size()) {
    return;
  }
  types_ = sections.substr(header.type_off, header.type_len);
  strings_ = sections.substr(header.str_off, header.str_len);
  // The last name ends in the section, so every name found in it ends.
  if (strings_.empty() || strings_.front() != '\0' || strings_.back() != '\0') {
    return;
  }
  starts_.push_back(0);  // void
  for (uint64_t at = 0; at < types_.size();) {
    if (types_.size() - at < TYPE_SIZE) return;
    starts_.push_back(at);
    Type t = type(starts_.size() - 1);
    long extra = extra_size(t.kind(), t.vlen());
    if (extra < 0 || types_.size() - at - TYPE_SIZE < uint64_t(extra)) return;
    at += TYPE_SIZE + extra;
  }
  ok_ = true;
}

Btf::Type Btf::type(uint32_t id) const {
  Type t;
  std::memcpy(&t, types_.data() + starts_[id], TYPE_SIZE);
  return t;
}

uint32_t Btf::word(uint32_t id, uint32_t i) const {
  uint32_t w;
  std::memcpy(&w, types_.data() + starts_[id] + TYPE_SIZE + 4 * i, 4);
  return w;
}

std::string_view Btf::name(uint32_t offset) const {
  if (offset >= strings_.size()) return {};
  return strings_.data() + offset;  // up to its NUL, which the section has
}

uint32_t Btf::find(int kind, std::string_view wanted) const {
  if (!ok_) return 0;
  for (uint32_t id = 1; id < starts_.size(); ++id) {
    Type t = type(id);
    if (t.kind() == kind && name(t.name_off) == wanted) return id;
  }
  return 0;
}

long Btf::member_offset(std::string_view type, std::string_view member) const {
  uint32_t id = find(kStruct, type);
  return id == 0 ? -1 : member_in(id, member, 0);
}

// struct btf_member: name, type, offset. The offset is in bits; with the
// struct's kind_flag, its top 8 bits are a bitfield's size and the rest the
// bit offset.
long Btf::member_in(uint32_t id, std::string_view member, int depth) const {
  Type t = type(id);
  for (uint32_t i = 0; i < t.vlen(); ++i) {
    uint32_t name_off = word(id, 3 * i), member_type = word(id, 3 * i + 1),
             offset = word(id, 3 * i + 2);
    uint32_t bits = offset, bitfield = 0;
    if (t.kind_flag()) bits = offset & 0xffffff, bitfield = offset >> 24;
    if (name_off == 0 && member_type != 0 && member_type < starts_.size() &&
        depth < MAX_DEPTH &&
        (type(member_type).kind() == kStruct ||
         type(member_type).kind() == kUnion)) {
      long inner = member_in(member_type, member, depth + 1);
      if (inner >= 0 && bits % 8 == 0 && bitfield == 0) {
        return bits / 8 + inner;
      }
      continue;
    }
    if (name(name_off) != member) continue;
    if (bits % 8 != 0 || bitfield != 0) return -1;
    return bits / 8;
  }
  return -1;
}

uint32_t Btf::int_size(std::string_view wanted) const {
  uint32_t id = find(kInt, wanted);
  return id == 0 ? 0 : type(id).size_or_type;
}

// struct btf_enum: name, then the value as 32 bits, signed where the
// enum's kind_flag is set; struct btf_enum64: name, then the low and the
// high 32 bits.
bool Btf::enumerator(std::string_view type_name, std::string_view wanted,
                     int64_t& value) const {
  for (int kind : {kEnum, kEnum64}) {
    uint32_t id = find(kind, type_name);
    if (id == 0) continue;
    Type t = type(id);
    uint32_t words = kind == kEnum ? 2 : 3;
    for (uint32_t i = 0; i < t.vlen(); ++i) {
      if (name(word(id, words * i)) != wanted) continue;
      uint32_t low = word(id, words * i + 1);
      if (kind == kEnum64) {
        value = int64_t(uint64_t{word(id, words * i + 2)} << 32 | low);
      } else {
        value = t.kind_flag() ? int64_t(int32_t(low)) : int64_t(low);
      }
      return true;
    }
  }
  return false;
}

std::set<std::string> Btf::functions(const std::set<std::string>& names) const {
  std::set<std::string> found;
  if (!ok_) return found;
  // Tens of thousands of functions, few of them wanted: only a name of a
  // wanted one's length and last byte (or a longer one) is looked up, by
  // view.
  std::set<std::string_view> wanted(names.begin(), names.end());
  constexpr size_t LONGEST = 64;
  std::vector<std::bitset<256>> ends(LONGEST + 1);
  for (std::string_view w : wanted) {
    if (!w.empty() && w.size() <= LONGEST) {
      ends[w.size()].set(static_cast<unsigned char>(w.back()));
    }
  }
  for (uint32_t id = 1; id < starts_.size(); ++id) {
    Type t = type(id);
    if (t.kind() != kFunc) continue;
    std::string_view n = name(t.name_off);
    if (n.empty() ||
        (n.size() <= LONGEST &&
         !ends[n.size()].test(static_cast<unsigned char>(n.back())))) {
      continue;
    }
    auto name_of = wanted.find(n);
    if (name_of != wanted.end()) found.emplace(*name_of);
  }
  return found;
}
