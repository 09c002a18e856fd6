#include "report/wrap.h"

#include <gtest/gtest.h>

#include <string>

namespace vantor::report {
namespace {

struct Case {
  std::string text;
  int width;
  std::string want;
};

void expect_wrapped(const Case (&cases)[], std::size_t n, std::string_view first = "",
                    std::string_view rest = "") {
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(wrap(cases[i].text, cases[i].width, first, rest), cases[i].want)
        << "width " << cases[i].width << ": " << cases[i].text;
  }
}

TEST(Wrap, OptimalFitPrefersEvenLinesToGreedyOnes) {
  const Case kCases[] = {
      // Greedy filling gives "aaa bb" / "cc" / "ddddd": 16 columns of squared free room
      // against 9 + 1.
      {"aaa bb cc ddddd", 6, "aaa\nbb cc\nddddd"},
      // Greedy: 33 and 29 columns (free room 0 + 16); even: 30 and 32 (9 + 1).
      {"The listening socket could not be bound because another program already uses the address",
       33,
       "The listening socket could not\nbe bound because another program\nalready uses the "
       "address"},
      // Greedy: 13, 19, 13, 15, 16 and 7 columns (free room 36 + 0 + 36 + 16 + 9); even: 13,
      // 16, 16, 15, 16 and 7 (36 + 9 + 9 + 16 + 9).
      {"The listening socket could not be bound because another program already uses the address",
       19,
       "The listening\nsocket could not\nbe bound because\nanother program\nalready uses the\n"
       "address"},
      {"short text", 80, "short text"},
      // "aaaaa bbb" / "c" leaves 1 column free but ends on a lone word under a quarter of the
      // room (1 + 25); "aaaaa" / "bbb c" leaves 5 (25).
      {"aaaaa bbb c", 10, "aaaaa\nbbb c"},
      {"aaaaa bbb cc", 11, "aaaaa bbb\ncc"},
  };
  expect_wrapped(kCases, std::size(kCases));
}

TEST(Wrap, SmallOverflowBeatsANearlyEmptyLine) {
  // Breaking after "a" would leave 77 free columns (5929); overflowing by two costs 5000.
  std::string word(78, 'w');
  EXPECT_EQ(wrap("a " + word, 78, "", ""), "a " + word);
  EXPECT_EQ(wrap("abcdefghij " + word, 78, "", ""), "abcdefghij\n" + word);
}

TEST(Wrap, BreaksAtUnicodeOpportunitiesAndAfterHyphensBetweenLetters) {
  const Case kCases[] = {
      {"well-known-words", 10, "well-\nknown-\nwords"},
      {"--long-option", 5, "--lon\ng-\noptio\nn"},  // only the inner hyphen splits the word
      {"see (the manual) now", 8, "see (the\nmanual)\nnow"},
      {"C:\\Users\\user\\.config/vantor.toml is missing", 20,
       "C:\n\\Users\\user\\.config/\nvantor.toml is\nmissing"},
      {"soft\u00ADhyphen", 5, "soft\u00AD\nhyphe\nn"},
      {"\u6F22\u5B57\u6F22\u5B57\u6F22\u5B57\u6F22\u5B57\u6F22\u5B57", 8,
       "\u6F22\u5B57\u6F22\u5B57\n\u6F22\u5B57\u6F22\u5B57\n\u6F22\u5B57"},
      {"\u6F22\u5B57\u6F22\u5B57\u6F22\u5B57\u6F22\u5B57\u6F22\u5B57", 7,
       "\u6F22\u5B57\u6F22\n\u5B57\u6F22\u5B57\n\u6F22\u5B57\u6F22\n\u5B57"},
      {"\u6F22\u5B57\u3002\u6F22\u5B57", 4, "\u6F22\n\u5B57\u3002\n\u6F22\u5B57"},
      {"\uFF08\u6F22\uFF09\u5B57", 6, "\uFF08\u6F22\uFF09\n\u5B57"},
  };
  expect_wrapped(kCases, std::size(kCases));
}

TEST(Wrap, CutsWordsWiderThanTheRoom) {
  const Case kCases[] = {
      {"abcdefghij", 4, "abcd\nefgh\nij"},
      {"a abcdefghij", 4, "a\nabcd\nefgh\nij"},
      {"\u6F22\u5B57x\u6F22", 3, "\u6F22\n\u5B57x\n\u6F22"},
      {"ab cd ef", 0, "a\nb\nc\nd\ne\nf"},  // no room at all: one column per line
  };
  expect_wrapped(kCases, std::size(kCases));
}

TEST(Wrap, LineFeedsWhiteSpaceAndPrefixes) {
  const Case kCases[] = {
      {"one\n\ntwo\n", 20, "> one\n. \n. two\n. "},
      {"", 20, "> "},
      {"   ", 20, "> "},
      {"  indented line that wraps", 14, ">   indented\n. line that\n. wraps"},
      {"aaaa    bbbb   ", 6, "> aaaa\n. bbbb"},
      {"first\n  second keeps its indent", 14, "> first\n.   second\n. keeps its\n. indent"},
  };
  expect_wrapped(kCases, std::size(kCases), "> ", ". ");
}

TEST(Wrap, EscapeSequencesTakeNoColumns) {
  EXPECT_EQ(wrap("one two", 9, "\x1B[31m>>> \x1B[0m", "\x1B[31m... \x1B[0m"),
            "\x1B[31m>>> \x1B[0mone\n\x1B[31m... \x1B[0mtwo");
  EXPECT_EQ(wrap("one two", 11, "\x1B[31m>>> \x1B[0m", "\x1B[31m... \x1B[0m"),
            "\x1B[31m>>> \x1B[0mone two");
  EXPECT_EQ(wrap("a \x1B[1mbold\x1B[0m word here", 9, "", ""), "a \x1B[1mbold\x1B[0m\nword here");
}

// The configuration help as it read with the shorter option name, at width 80: its first line
// ends at "or", 66 of 68 columns (4); taking "or" down too would leave 5 free (25).
TEST(Wrap, HelpTextWithAShorterOptionName) {
  EXPECT_EQ(wrap("You can set specific config file to use with `--config <PATH>`, or by setting "
                 "the `VANTOR_CONFIG` environment variable",
                 76, "  help: ", "        "),
            "  help: You can set specific config file to use with `--config <PATH>`, or\n"
            "        by setting the `VANTOR_CONFIG` environment variable");
}

TEST(Wrap, KeepsEveryVisibleCharacterOfHugeTexts) {
  std::string text;
  for (int i = 0; i < 30000; ++i) text += "lorem-ipsum dolor\xFF sit\u00A0amet, \u6F22\u5B57 ";
  std::string out = wrap(text, 61, "  ", "  ");
  auto visible = [](std::string_view s) {
    std::string v;
    for (char c : s) {
      if (c != ' ' && c != '\n') v += c;
    }
    return v;
  };
  EXPECT_EQ(visible(out), visible(text));
}

}  // namespace
}  // namespace vantor::report
