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
      {"\xC3\xA9", true},               // é
      {"\xE2\x82\xAC", true},           // €
      {"\xF0\x9F\x98\x80", true},       // emoji
      {"\xC0\xAF", false},              // overlong
      {"\xED\xA0\x80", false},          // surrogate
      {"\xF4\x90\x80\x80", false},      // above U+10FFFF
      {"\xE2\x82", false},              // truncated
      {"\x80", false},                  // lone continuation
  };
  for (const Case& c : kCases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, LossyConversionReplacesEachMaximalInvalidPart) {
  EXPECT_EQ(to_utf8_lossy("a\xE2\x82" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(to_utf8_lossy("\xFF\xFE"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(to_utf8_lossy("ok\xC3\xA9"), "ok\xC3\xA9");
}

}  // namespace
}  // namespace vantor::platform
