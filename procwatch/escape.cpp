#include "procwatch/escape.h"

#include <algorithm>
#include <array>

namespace {

// ASCII bytes that are printed as they are: the fast path.
constexpr std::array<bool, 256> PLAIN = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7f; ++c) plain[c] = c != '\\';
  return plain;
}();

// Length of the well-formed UTF-8 sequence at p (lead byte >= 0x80) that may
// be printed as it is, or 0: invalid, overlong, surrogate, above U+10FFFF,
// truncated, or a C1 control (U+0080-U+009F, which terminals act on).
size_t printable_utf8(const unsigned char* p, const unsigned char* end) {
  auto in = [](unsigned char c, unsigned lo, unsigned hi) {
    return c >= lo && c <= hi;
  };
  size_t left = end - p;
  unsigned char c = p[0];
  if (in(c, 0xc2, 0xdf)) {
    return left >= 2 && in(p[1], 0x80, 0xbf) && !(c == 0xc2 && p[1] < 0xa0) ? 2
                                                                            : 0;
  }
  if (in(c, 0xe0, 0xef)) {
    unsigned lo = c == 0xe0 ? 0xa0 : 0x80, hi = c == 0xed ? 0x9f : 0xbf;
    return left >= 3 && in(p[1], lo, hi) && in(p[2], 0x80, 0xbf) ? 3 : 0;
  }
  if (in(c, 0xf0, 0xf4)) {
    unsigned lo = c == 0xf0 ? 0x90 : 0x80, hi = c == 0xf4 ? 0x8f : 0xbf;
    return left >= 4 && in(p[1], lo, hi) && in(p[2], 0x80, 0xbf) &&
                   in(p[3], 0x80, 0xbf)
               ? 4
               : 0;
  }
  return 0;
}

}  // namespace

void append_escaped(std::string& line, std::string_view text, size_t limit) {
  static const char HEX[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  // The text may end at cut_at, the last end of a character or escape at or
  // below cut_limit.
  const size_t cut_limit = limit >= CUT_MARK_SIZE ? limit - CUT_MARK_SIZE : 0;
  size_t cut_at = line.size();
  auto cut = [&] {
    line.resize(cut_at);
    line.append(CUT_MARK, CUT_MARK_SIZE);
  };
  // Appends one character or escape, or cuts; false once cut.
  auto unit = [&](const void* bytes, size_t size) {
    if (line.size() + size > limit) {
      cut();
      return false;
    }
    line.append(static_cast<const char*>(bytes), size);
    if (line.size() <= cut_limit) cut_at = line.size();
    return true;
  };
  while (p != end) {
    const auto* run = p;
    while (p != end && PLAIN[*p]) ++p;
    // Every byte of an ASCII run is a character of its own.
    size_t size = p - run,
           room = cut_limit > line.size() ? cut_limit - line.size() : 0;
    if (line.size() + size > limit) {
      line.append(reinterpret_cast<const char*>(run), std::min(size, room));
      if (room > 0) cut_at = line.size();
      cut();
      return;
    }
    line.append(reinterpret_cast<const char*>(run), size);
    if (room > 0) cut_at = line.size() - size + std::min(size, room);
    if (p == end) break;
    if (*p == '\\') {
      if (!unit("\\\\", 2)) return;
      ++p;
    } else if (size_t n = *p >= 0x80 ? printable_utf8(p, end) : 0) {
      if (!unit(p, n)) return;
      p += n;
    } else {
      const char escaped[] = {'\\', 'x', HEX[*p >> 4], HEX[*p & 0xf]};
      if (!unit(escaped, sizeof escaped)) return;
      ++p;
    }
  }
}
