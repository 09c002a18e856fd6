/*
 * Checks the codec with byte strings written as hex escapes, so the expected bytes do not depend
 * on the source file's encoding. Validation, lossy conversion and single decoding share the same
 * kinds of broken input, each seen from its own side: refused, replaced, or measured. Encoding is
 * checked separately, at the code points where the length changes.
 */
#include "platform/utf8.h"

#include <gtest/gtest.h>

namespace vantor::platform {
namespace {

TEST(Utf8, ValidatesWellFormedSequencesOnly) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case kCases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9", true},           // é
      {"\xE2\x82\xAC", true},       // €
      {"\xF0\x9F\x98\x80", true},   // emoji
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x82", false},          // truncated
      {"\x80", false},              // lone continuation
  };
  for (const Case& c : kCases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, LossyConversionReplacesEachMaximalInvalidPart) {
  // The literals are split because a hex escape takes in every hex digit that follows, and `b` is
  // one. E2 82 is a single broken prefix, so it yields one U+FFFD (EF BF BD), and the `b` that
  // broke it off survives.
  EXPECT_EQ(to_utf8_lossy("a\xE2\x82"
                          "b"),
            "a\xEF\xBF\xBD"
            "b");
  // Neither byte can lead a sequence, so each is skipped alone and gets its own replacement.
  EXPECT_EQ(to_utf8_lossy("\xFF\xFE"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(to_utf8_lossy("ok\xC3\xA9"), "ok\xC3\xA9");
}

TEST(Utf8, DecodesOneSequenceWithItsLength) {
  struct Case {
    std::string_view bytes;
    char32_t code;
    std::size_t size;
    bool valid;
  };
  // For invalid input `size` is what a caller skips: F0 9F 98 before `A` gives 3, leaving the `A`
  // to be decoded next, while E0 80 AF gives 1 because 80 is already outside E0's second-byte
  // range.
  const Case kCases[] = {
      {"A", U'A', 1, true},
      {"\xC3\xA9x", 0xE9, 2, true},
      {"\xE2\x82\xAC", 0x20AC, 3, true},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\xC0\xAF", 0xFFFD, 1, false},          // overlong: 0xC0 leads nothing
      {"\xE0\x80\xAF", 0xFFFD, 1, false},      // overlong: second byte out of range
      {"\xED\xA0\x80", 0xFFFD, 1, false},      // surrogate
      {"\xF4\x90\x80\x80", 0xFFFD, 1, false},  // above U+10FFFF
      {"\xE2\x82", 0xFFFD, 2, false},          // cut short: the maximal prefix
      {"\xF0\x9F\x98"
       "A",
       0xFFFD, 3, false},          // broken off before a non-continuation byte
      {"\x80", 0xFFFD, 1, false},  // lone continuation
      {"\xFF", 0xFFFD, 1, false},
  };
  for (const Case& c : kCases) {
    Utf8Char got = decode_utf8(c.bytes);
    EXPECT_EQ(got.code, c.code) << c.bytes;
    EXPECT_EQ(got.size, c.size) << c.bytes;
    EXPECT_EQ(got.valid, c.valid) << c.bytes;
  }
}

TEST(Utf8, AppendsTheShortestEncoding) {
  // The values sit on both sides of each length change: 0x7F and 0x80, 0x7FF and 0x800, then
  // 0x10000 as the first to need four bytes.
  const std::pair<char32_t, std::string_view> kCases[] = {
      {U'A', "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& [code, bytes] : kCases) {
    // Starts non-empty so that overwriting the string instead of appending to it would fail.
    std::string out = "x";
    append_utf8(out, code);
    // C++20 deletes the output of a char32_t to a narrow stream, hence the cast to a number.
    EXPECT_EQ(out, std::string("x").append(bytes)) << static_cast<std::uint32_t>(code);
  }
}

}  // namespace
}  // namespace vantor::platform
