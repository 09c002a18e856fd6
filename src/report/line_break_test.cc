/*
 * Checks break_opportunities through strings rather than offsets: marked writes a visible bar into
 * the text at each returned offset, and a table holds the text expected after that.
 */
#include "report/line_break.h"

#include <string>

#include <gtest/gtest.h>

namespace vantor::report {
namespace {

// `text` with "¦" inserted at every break opportunity.
std::string marked(std::string_view text) {
  std::string out;
  std::size_t from = 0;
  // Needs the offsets in increasing order, since at - from is unsigned and would wrap otherwise.
  // "hello world" gives 6: the first six bytes go out, then the bar, and the tail follows after
  // the loop.
  for (std::size_t at : break_opportunities(text)) {
    out.append(text.substr(from, at - from)).append("\u00A6");
    from = at;
  }
  // Without offsets from is still 0, so the text comes back unchanged.
  return out.append(text.substr(from));
}

TEST(LineBreak, OpportunitiesFollowTheUnicodeRules) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // No input contains U+00A6 itself, so each one in a result stands for an offset; the bar in
  // "a|b" is a different character.
  const Case kCases[] = {
      {"", ""},
      {"word", "word"},
      {"hello world", "hello \u00A6world"},
      {"a  b", "a  \u00A6b"},
      {"   lead", "   \u00A6lead"},
      {"foo-bar --long-option", "foo-bar \u00A6--long-option"},  // never after a hyphen
      {"a - b", "a \u00A6- \u00A6b"},
      {"soft\u00ADhyphen", "soft\u00ADhyphen"},
      {"em\u2014dash", "em\u00A6\u2014\u00A6dash"},
      {"a|b", "a|\u00A6b"},
      {"path/to/file", "path/\u00A6to/\u00A6file"},
      {"C:\\Users\\user\\.config/vantor.toml", "C:\u00A6\\Users\\user\\.config/\u00A6vantor.toml"},
      {"\"quoted text\" here", "\"quoted \u00A6text\" \u00A6here"},
      {"(see here), then", "(see \u00A6here), \u00A6then"},
      {"( spaced", "( spaced"},  // nothing breaks after an opening bracket
      {"Bonjour !", "Bonjour !"},
      {"3.14, 1,000 and 50% of $20", "3.14, \u00A61,000 \u00A6and \u00A650% \u00A6of \u00A6$20"},
      {"no\u00A0break", "no\u00A0break"},
      {"zero\u200Bwidth", "zero\u200B\u00A6width"},
      {"e\u0301 \u0301x", "e\u0301 \u00A6\u0301x"},
      {"\u6F22\u5B57\u304B\u306A", "\u6F22\u00A6\u5B57\u00A6\u304B\u00A6\u306A"},
      {"\u6F22\u5B57\u3001\u6F22", "\u6F22\u00A6\u5B57\u3001\u00A6\u6F22"},
      {"\u300C\u6F22\u300D\u5B57", "\u300C\u6F22\u300D\u00A6\u5B57"},
      {"text \u6F22\u5B57", "text \u00A6\u6F22\u00A6\u5B57"},
      {"a \x1B[31mred\x1B[0m b", "a \u00A6\x1B[31mred\x1B[0m \u00A6b"},
      {"x\xFF\xFE y", "x\xFF\xFE \u00A6y"},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports every failing row.
  for (const Case& c : kCases) EXPECT_EQ(marked(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace vantor::report
