/*
 * Checks the text that `display()` builds from a `TomlReadError`, compared whole, so spacing,
 * gutter width and caret count all matter. The first two tests set both a document and a span and
 * so get the framed form with line, column, quoted line and carets. The last one leaves out one or
 * both and gets the reason, followed by the key path if there is one.
 */
#include "config/toml_error.h"

#include <gtest/gtest.h>

namespace vantor::config {
namespace {

TEST(TomlReadError, FramesTheSpanWithLineColumnAndCarets) {
  struct Case {
    std::string_view name;
    std::string document;
    // Byte offsets with the end excluded: {5, 14} covers the nine bytes of `[[proxy]]` after the
    // five of "# a\n\n".
    toml::Span span;
    std::string want;
  };
  const std::string twelve_lines = std::string(11, '\n') + "[[proxy]]\nlisten = \"a\"\n";
  // Columns count characters but carets count bytes, at least one and at most the quoted line's
  // length. {4, 20} on `abcdef` asks for 16 carets and gets 6, starting at column 5. Past the end,
  // the column goes on from the last byte: for `ab` and start 4 that byte has column 2, and 4 - 1
  // = 3 more gives 5.
  const Case kCases[] = {
      {"header on line 3",
       "# a\n\n[[proxy]]\nlisten = \"a\"\n",
       {5, 14},
       "TOML parse error at line 3, column 1\n  |\n3 | [[proxy]]\n  | ^^^^^^^^^\nmsg\n"},
      {"two-digit line widens the gutter",
       twelve_lines,
       {11, 20},
       "TOML parse error at line 12, column 1\n   |\n12 | [[proxy]]\n   | ^^^^^^^^^\nmsg\n"},
      {"span past the line's end is cut at the line's length",
       "ab\ncdef\ngh\n",
       {3, 10},
       "TOML parse error at line 2, column 1\n  |\n2 | cdef\n  | ^^^^\nmsg\n"},
      {"limit is the whole line, counted from the span's start",
       "abcdef\n",
       {4, 20},
       "TOML parse error at line 1, column 5\n  |\n1 | abcdef\n  |     ^^^^^^\nmsg\n"},
      {"end of a one-line file ending in a line feed",
       "abcde\n",
       {6, 6},
       "TOML parse error at line 1, column 7\n  |\n1 | abcde\n  |       ^\nmsg\n"},
      {"end of a file without a final line feed",
       "ab\ncd",
       {5, 5},
       "TOML parse error at line 2, column 3\n  |\n2 | cd\n  |   ^\nmsg\n"},
      {"beyond the end adds the excess",
       "ab",
       {4, 4},
       "TOML parse error at line 1, column 5\n  |\n1 | ab\n  |     ^\nmsg\n"},
      {"empty document",
       "",
       {0, 0},
       "TOML parse error at line 1, column 1\n  |\n1 | \n  | ^\nmsg\n"},
      {"empty document, later start",
       "",
       {3, 3},
       "TOML parse error at line 1, column 4\n  |\n1 | \n  |    ^\nmsg\n"},
      {"carriage return stays in the quoted line",
       "a = 1\r\nb = x\r\n",
       {11, 12},
       "TOML parse error at line 2, column 5\n  |\n2 | b = x\r\n  |     ^\nmsg\n"},
      {"span of a carriage-return line counts its bytes",
       "abc\r\n",
       {0, 9},
       "TOML parse error at line 1, column 1\n  |\n1 | abc\r\n  | ^^^^\nmsg\n"},
      {"multi-byte characters count one column each",
       "é = \"ü\" x\n",
       {10, 11},
       "TOML parse error at line 1, column 9\n  |\n1 | é = \"ü\" x\n  |         ^\nmsg\n"},
      {"span starting at a multi-byte character",
       "a = é\n",
       {4, 6},
       "TOML parse error at line 1, column 5\n  |\n1 | a = é\n  |     ^^\nmsg\n"},
      {"end of text after a multi-byte character",
       "a = \"é",
       {7, 7},
       "TOML parse error at line 1, column 7\n  |\n1 | a = \"é\n  |       ^\nmsg\n"},
      {"empty span gets one caret",
       "abc\n",
       {1, 1},
       "TOML parse error at line 1, column 2\n  |\n1 | abc\n  |  ^\nmsg\n"},
  };
  for (const Case& c : kCases) {
    // The key path is filled on purpose: the frame already shows the place, so none of these keys
    // may appear in the output.
    TomlReadError e{"msg", c.document, c.span, {"ignored", "with", "span"}};
    EXPECT_EQ(e.display(), c.want) << c.name;
  }
}

TEST(TomlReadError, ReasonLinesFollowTheFrame) {
  TomlReadError e{"invalid array\nexpected `,`, `]`", "a = [1 2]\n", toml::Span{7, 8}, {}};
  EXPECT_EQ(e.display(),
            "TOML parse error at line 1, column 8\n  |\n1 | a = [1 2]\n  |        ^\n"
            "invalid array\nexpected `,`, `]`\n");
}

TEST(TomlReadError, WithoutDocumentOrSpanShowsReasonAndKeys) {
  struct Case {
    TomlReadError error;
    std::string want;
  };
  // A document without a span, or a span without a document, is not enough for a frame, so the
  // last two cases fall back to the plain form.
  const Case kCases[] = {
      {{"missing field `listen`", std::nullopt, std::nullopt, {}}, "missing field `listen`\n"},
      {{"missing field `listen`", std::nullopt, std::nullopt, {"proxy"}},
       "missing field `listen`\nin `proxy`\n"},
      {{"bad", "text", std::nullopt, {"proxy", "listen"}}, "bad\nin `proxy.listen`\n"},
      {{"bad", std::nullopt, toml::Span{0, 1}, {"a"}}, "bad\nin `a`\n"},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.error.display(), c.want);
}

}  // namespace
}  // namespace vantor::config
