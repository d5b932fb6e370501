// append_escaped on its own: what each byte becomes, and where a line is
// cut. The process-based tests in print_event_test.cpp show what /proc
// hands it.
#include "procwatch/escape.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// Sends texts through append_escaped by way of one small helper and compares the whole resulting
// line. The first table fixes the printed form of each kind of byte with no limit set, and the
// tests after it fix what happens to text already in the line and where a cut falls. The random
// test then works out its expected cuts from uncut output of the same function, so it can show a
// wrong cut but not a wrong escape; it leans on the first table for that.
const size_t NO_LIMIT = std::string::npos;

// append_escaped adds to the string it is given, so the helper works on a copy of `line` and
// returns prefix and addition together. The limit is for that whole length, not for the added
// part.
std::string escaped(const std::string& text, const std::string& line = "",
                    size_t limit = NO_LIMIT) {
  std::string out = line;
  append_escaped(out, text, limit);
  return out;
}

TEST(Escape, EachKindOfByte) {
  struct Case {
    const char* what;
    // std::string and not const char*, so that the NUL row can carry its byte; from a plain
    // literal it would arrive empty.
    std::string raw, printed;
  } cases[] = {
      {"empty", "", ""},
      {"printable ASCII", "a Z~!/:", "a Z~!/:"},
      {"NUL", std::string(1, '\0'), "\\x00"},
      {"C0 control", "\x01", "\\x01"},
      {"newline", "\n", "\\x0a"},
      {"tab", "\t", "\\x09"},
      {"unit separator", "\x1f", "\\x1f"},
      {"escape", "\x1b", "\\x1b"},
      {"DEL", "\x7f", "\\x7f"},
      {"backslash", "\\", "\\\\"},
      {"backslash x", "\\x41", "\\\\x41"},
      {"C1 first", "\xc2\x80", "\\xc2\\x80"},
      {"C1 CSI", "\xc2\x9b", "\\xc2\\x9b"},
      {"C1 last", "\xc2\x9f", "\\xc2\\x9f"},
      {"stray continuation", "\x80", "\\x80"},
      {"stray continuations", "\xbf\xbf", "\\xbf\\xbf"},
      {"truncated 2-byte", "\xc3", "\\xc3"},
      {"truncated 3-byte", "\xe6\x97", "\\xe6\\x97"},
      {"truncated 4-byte", "\xf0\x9f\x98", "\\xf0\\x9f\\x98"},
      {"lead then ASCII", "\xe6z", "\\xe6z"},
      {"overlong NUL", "\xc0\x80", "\\xc0\\x80"},
      {"overlong 2-byte", "\xc1\xbf", "\\xc1\\xbf"},
      {"overlong 3-byte", "\xe0\x9f\xbf", "\\xe0\\x9f\\xbf"},
      {"overlong 4-byte", "\xf0\x8f\xbf\xbf", "\\xf0\\x8f\\xbf\\xbf"},
      {"first surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"last surrogate", "\xed\xbf\xbf", "\\xed\\xbf\\xbf"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"lead F5", "\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
      {"byte FE", "\xfe", "\\xfe"},
      {"byte FF", "\xff", "\\xff"},
      {"valid then stray", "\xc3\xa9\xa9", "\xc3\xa9\\xa9"},
      {"U+00A0, after C1", "\xc2\xa0", "\xc2\xa0"},
      {"U+07FF", "\xdf\xbf", "\xdf\xbf"},
      {"U+0800", "\xe0\xa0\x80", "\xe0\xa0\x80"},
      {"U+D7FF", "\xed\x9f\xbf", "\xed\x9f\xbf"},
      {"U+E000", "\xee\x80\x80", "\xee\x80\x80"},
      {"U+FFFF", "\xef\xbf\xbf", "\xef\xbf\xbf"},
      {"U+10000", "\xf0\x90\x80\x80", "\xf0\x90\x80\x80"},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"e acute", "\xc3\xa9", "\xc3\xa9"},
      {"Japanese", "\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
      {"emoji", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    // At the start, in the middle and at the end of the text.
    for (auto [before, after] : {std::pair{"", "z"}, {"a", "z"}, {"a", ""}}) {
      SCOPED_TRACE(std::string(c.what) + " after '" + before + "'");
      // The neighbours show that a broken sequence takes nothing with it: "\xe6\x97" before "z"
      // must print both bytes as escapes and keep the z. With nothing after it, the sequence runs
      // into the end of the text instead.
      EXPECT_EQ(escaped(before + c.raw + after), before + c.printed + after);
    }
  }
}

TEST(Escape, KeepsWhatTheLineHeld) {
  // Only the added text is escaped; the raw \x01 already in the line stays as it was. The expected
  // literal is in two parts because "\x01a" would be read as the single byte 0x1a.
  EXPECT_EQ(escaped("a\x01", "name: \x01"),
            "name: \x01"
            "a\\x01");
}

TEST(Escape, CutsAtTheLastWholeUnitThatLeavesRoomForTheMark) {
  struct Case {
    const char* what;
    std::string line, text;
    // Counts `line` as well as the text. With "ab", "cdefg" and 6, the whole would take 7 bytes,
    // so 3 are kept for the mark and only "c" still fits: "abc...". A text that ends exactly at
    // the limit gets no mark.
    size_t limit;
    std::string expected;
  } cases[] = {
      {"fits exactly", "ab", "cdef", 6, "abcdef"},
      {"one byte over", "ab", "cdefg", 6, "abc..."},
      {"ASCII cut in a run", "", std::string(100, 'a'), 10, "aaaaaaa..."},
      {"escape fits exactly", "a", "\x01", 5, "a\\x01"},
      {"escape would pass the limit", "ab", "c\x01", 6, "abc..."},
      {"escape is not split", "", "\x01\x01", 7, "\\x01..."},
      {"backslash pairs fit exactly", "", "ab\\\\", 6, "ab\\\\\\\\"},
      {"backslash pair is not split", "", "abc\\\\", 6, "abc..."},
      {"3-byte character is not split", "", "\xe6\x97\xa5\xe6\x97\xa5z", 6,
       "\xe6\x97\xa5..."},
      {"characters fit exactly", "", "\xe6\x97\xa5\xe6\x97\xa5", 6,
       "\xe6\x97\xa5\xe6\x97\xa5"},
      {"only the mark fits", "", "\xe6\x97\xa5\xe6\x97\xa5", 5, "..."},
      {"run after an escape", "ab",
       "\x01"
       "cdefgh",
       10, "ab\\x01c..."},
      {"line at the cut point", "abcdefg", "hijk", 10, "abcdefg..."},
      {"empty text at the limit", "abcdef", "", 6, "abcdef"},
      {"no limit", "", std::string(70000, 'q'), NO_LIMIT,
       std::string(70000, 'q')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = escaped(c.text, c.line, c.limit);
    EXPECT_EQ(out, c.expected);
    // Checks the table as well: an expected value longer than its limit fails here even when the
    // output matches it. With NO_LIMIT it holds for any size.
    EXPECT_LE(out.size(), c.limit);
  }
}

// Against a model: the cut text is the longest escape of a whole prefix of
// characters that leaves room for "...", and it is cut only when the whole
// escape would not fit.
TEST(Escape, CutsLikeTheModelOnRandomTexts) {
  // Pieces may join into something new: "\xe6", "\x97", "\x97" in a row make one valid 3-byte
  // character. The expected text must therefore come from the joined text, not piece by piece.
  const std::string pieces[] = {
      "a",    "\\",   "\x01", "\xc3\xa9", "\xe6\x97\xa5",
      "\xe6", "\x97", "\xff", "\xc2\x9b", "zz"};
  // The fixed seed gives the same texts on every run, so a failing round can be repeated.
  std::mt19937 random(20240611);
  for (int round = 0; round < 2000; ++round) {
    std::string text, line(random() % 4, 'L');
    for (int n = random() % 12; n > 0; --n) text += pieces[random() % 10];
    // At least 3 bytes beyond the line, so the mark has room and the model below always has an
    // answer, if only the empty prefix.
    size_t limit = line.size() + 3 + random() % 30;
    SCOPED_TRACE("text of " + std::to_string(text.size()) + " bytes, line " +
                 std::to_string(line.size()) + ", limit " +
                 std::to_string(limit) + ": " + escaped(text));

    std::string whole = escaped(text);
    std::string expected = line + whole;
    if (expected.size() > limit) {
      // Ends of whole characters: escapes of prefixes that begin `whole`.
      std::string best;
      // Tries each byte length. One that ends inside a character escapes the broken bytes, so it
      // no longer begins `whole` and is passed over: the first byte of "\xe6\x97\xa5" alone gives
      // "\\xe6". Accepted heads grow with k, so the last one kept is the longest.
      for (size_t k = 0; k <= text.size(); ++k) {
        std::string head = escaped(text.substr(0, k));
        if (whole.compare(0, head.size(), head) == 0 &&
            line.size() + head.size() + 3 <= limit) {
          best = head;
        }
      }
      expected = line + best + "...";
    }
    EXPECT_EQ(escaped(text, line, limit), expected);
  }
}

}  // namespace
