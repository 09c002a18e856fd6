/*
 * Checks the conversions in both directions, with characters of one to four UTF-8 bytes, then with
 * broken input on each side. Strict and lossy decoding share one table, so they must agree on
 * which texts are valid.
 */
#include "platform/windows/wide.h"

#include <gtest/gtest.h>

namespace vantor::platform {
namespace {

TEST(WideText, RoundTripsEveryPlane) {
  const std::string utf8 = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
  const std::wstring utf16 = L"a\u00E9\u20AC\xD83D\xDE00";
  EXPECT_EQ(to_wide(utf8), utf16);
  EXPECT_EQ(from_wide(utf16), utf8);
  EXPECT_EQ(to_wide(""), L"");
  EXPECT_EQ(from_wide(L""), "");
}

TEST(WideText, InvalidUtf8BecomesReplacementCharacters) {
  // E2 82 is a cut-off three-byte sequence and yields one U+FFFD, not two. The literal is split
  // because "b" would otherwise be read as another hex digit of \x82.
  EXPECT_EQ(to_wide("a\xE2\x82"
                    "b\xFF"),
            L"a\uFFFD"
            L"b\uFFFD");
}

TEST(WideText, UnpairedSurrogatesAreReplacedAndReported) {
  struct Case {
    std::wstring utf16;
    std::string lossy;
    bool valid;
  };
  const std::string kFffd = "\xEF\xBF\xBD";
  const std::string kEmoji = "\xF0\x9F\x98\x80";
  const Case kCases[] = {
      {L"x\xD83D\xDE00y", "x" + kEmoji + "y", true},
      {L"x\xD83D", "x" + kFffd, false},                // high surrogate at the end
      {L"\xDE00x", kFffd + "x", false},                // lone low surrogate
      {L"\xD83Dx", kFffd + "x", false},                // high surrogate before a letter
      {L"\xDE00\xD83D", kFffd + kFffd, false},         // pair in the wrong order
      {L"\xD83D\xD83D\xDE00", kFffd + kEmoji, false},  // second high one pairs up
  };
  for (const Case& c : kCases) {
    // Starts as the opposite of the expected value, so the case fails if the function leaves the
    // flag unwritten.
    bool valid = !c.valid;
    EXPECT_EQ(from_wide_lossy(c.utf16, valid), c.lossy);
    EXPECT_EQ(valid, c.valid) << c.lossy;
    EXPECT_EQ(from_wide(c.utf16).has_value(), c.valid) << c.lossy;
  }
}

}  // namespace
}  // namespace vantor::platform
