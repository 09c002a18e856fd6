#include "report/display_width.h"

#include <gtest/gtest.h>

namespace vantor::report {
namespace {

TEST(DisplayWidth, CountsTerminalColumns) {
  struct Case {
    std::string_view text;
    int want;
  };
  const Case kCases[] = {
      {"", 0},
      {"plain", 5},
      {"\x1B[31mred\x1B[0m", 3},
      {"\x1B]8;;http://example.com\x07link\x1B]8;;\x1B\\", 4},  // hyperlink sequences
      {"\u00D7\u2502\u2500\u25B6\u251C\u2570", 6},              // report glyphs are narrow
      {"\u6F22\u5B57\u304B\u306A", 8},
      {"\uAC00\uFF21\U0001F600", 6},  // Hangul, fullwidth A, emoji
      {"e\u0301", 1},                 // combining mark
      {"a\u200Bb", 2},
      {"\t\r", 0},
      {"\xFF\xFE", 2},  // each invalid byte shows as one replacement character
      {"\xE2\x82", 2},
      {"\xED\xA0\x80", 3},  // an encoded surrogate is not text
      {"\x1B[31", 0},       // an unfinished escape sequence runs to the end
  };
  for (const Case& c : kCases) EXPECT_EQ(display_width(c.text), c.want) << c.text;
}

TEST(DisplayWidth, UnitsCoverTheTextExactly) {
  std::string_view text = "a\xC3\xA9\x1B[1m\xE6\xBC\xA2\xFF\xF0\x9F\x98\x80";
  const std::size_t kSizes[] = {1, 2, 4, 3, 1, 4};
  const char32_t kCodes[] = {U'a', 0xE9, 0x1B, 0x6F22, 0xFFFD, 0x1F600};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < std::size(kSizes); ++i) {
    TextUnit unit = next_unit(text, pos);
    EXPECT_EQ(unit.size, kSizes[i]) << i;
    EXPECT_EQ(unit.code, kCodes[i]) << i;
    EXPECT_EQ(unit.escape, i == 2) << i;
    pos += unit.size;
  }
  EXPECT_EQ(pos, text.size());
}

}  // namespace
}  // namespace vantor::report
