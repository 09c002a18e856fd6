/*
 * Pins the exact report text for fixed Failure values, in the graphical layout with each glyph
 * set, with and without colours, and in the narrated one. The tests fill in Settings by hand, so
 * results do not depend on the terminal or environment. Expected strings include every prefix,
 * escape sequence and trailing space; only the last test, with its large and odd content, checks
 * just that a report comes out and ends in a line feed.
 */
#include "report/failure.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vantor::report {
namespace {

// The values are narrated, width, unicode and colors, in that order. The narrated setting keeps
// glyphs and colours switched on, so its test also shows that this layout ignores them.
constexpr Settings kUnicodePlain{false, 80, true, false};
constexpr Settings kUnicodeColored{false, 80, true, true};
constexpr Settings kAsciiPlain{false, 80, false, false};
constexpr Settings kNarrated{true, 80, true, true};

// A raw string, so the quotes are part of the text and each backslash is single; the expected
// strings below have to escape both.
const char* const kPath = R"("C:\Users\user\.config/vantor.toml")";
const char* const kNotFound = "The system cannot find the file specified. (os error 2)";
const char* const kConfigHelp =
    "You can set specific config file to use with `--config-path <CONFIG_PATH>`, or by setting "
    "the `VANTOR_CONFIG` environment variable";
// The text ends in a line feed of its own, which the reports show as one extra line at the end of
// the cause.
const char* const kTomlError =
    "TOML parse error at line 3, column 1\n"
    "  |\n"
    "3 | [[proxy]]\n"
    "  | ^^^^^^^^^\n"
    "missing field `connect`\n";

Failure missing_file(Settings s) {
  return Failure{fmt::format("Can not open file {}", kPath), {kNotFound}, kConfigHelp, s};
}

Failure bad_schema(Settings s) {
  return Failure{fmt::format("Parsing config file {} failed", kPath), {kTomlError}, {}, s};
}

// The help text has 68 columns after its prefix at width 80. Its words run to "`--config-path"
// at column 59, and "<CONFIG_PATH>`," would end at 75. Two lines cannot hold it without the
// second overflowing by two columns (cost 2000 + 81 + 2 * 2500); three lines cost less:
// 59 columns (free 9: 81), then up to "environment" at 61 (free 7: 49), then "variable" alone on
// the last line, a single word under a quarter of the room (25): 3155 in all. Ending the second
// line at "`VANTOR_CONFIG`" instead (free 19: 361), or the first line at the split after
// "config-" (free 13: 169, plus 25 for the split), costs more.
TEST(FailureReport, MissingFileWithUnicodeGlyphs) {
  // Of the three spaces after "Error:", one comes from output_text and two from the message's
  // indent. The blank line at the end is there because output_text adds a line feed to a report
  // that already ends in one.
  EXPECT_EQ(output_text(missing_file(kUnicodePlain)),
            "Error:   \u00D7 Can not open file \"C:\\Users\\user\\.config/vantor.toml\"\n"
            "  \u2570\u2500\u25B6 The system cannot find the file specified. (os error 2)\n"
            "  help: You can set specific config file to use with `--config-path\n"
            "        <CONFIG_PATH>`, or by setting the `VANTOR_CONFIG` environment\n"
            "        variable\n"
            "\n");
}

TEST(FailureReport, MissingFileWithColours) {
  // Lines break exactly where they do without colours, so escape sequences must count as zero
  // columns. For the message only the marker is coloured, while the cause and help prefixes are
  // coloured with their padding; the help's continuation indent stays plain.
  EXPECT_EQ(output_text(missing_file(kUnicodeColored)),
            "Error:   \x1B[31m\u00D7\x1B[0m Can not open file "
            "\"C:\\Users\\user\\.config/vantor.toml\"\n"
            "\x1B[31m  \u2570\u2500\u25B6 \x1B[0mThe system cannot find the file specified. "
            "(os error 2)\n"
            "\x1B[36m  help: \x1B[0mYou can set specific config file to use with `--config-path\n"
            "        <CONFIG_PATH>`, or by setting the `VANTOR_CONFIG` environment\n"
            "        variable\n"
            "\n");
}

TEST(FailureReport, MissingFileWithAsciiGlyphs) {
  // Each ASCII glyph takes one column like its Unicode counterpart, so the breaks stay the same.
  EXPECT_EQ(output_text(missing_file(kAsciiPlain)),
            "Error:   x Can not open file \"C:\\Users\\user\\.config/vantor.toml\"\n"
            "  `-> The system cannot find the file specified. (os error 2)\n"
            "  help: You can set specific config file to use with `--config-path\n"
            "        <CONFIG_PATH>`, or by setting the `VANTOR_CONFIG` environment\n"
            "        variable\n"
            "\n");
}

TEST(FailureReport, NarratedLayoutWritesTextsAsTheyAre) {
  // The help stays on one line although it is far longer than the width of 80, because this layout
  // never wraps.
  EXPECT_EQ(output_text(missing_file(kNarrated)),
            "Error: Can not open file \"C:\\Users\\user\\.config/vantor.toml\"\n"
            "    Diagnostic severity: error\n"
            "    Caused by: The system cannot find the file specified. (os error 2)\n"
            "diagnostic help: You can set specific config file to use with `--config-path "
            "<CONFIG_PATH>`, or by setting the `VANTOR_CONFIG` environment variable\n"
            "\n");
  // The cause's own line feed is followed by the one the layout adds, which leaves an empty line.
  // Its inner lines get no indent.
  EXPECT_EQ(render(bad_schema(kNarrated)),
            "Parsing config file \"C:\\Users\\user\\.config/vantor.toml\" failed\n"
            "    Diagnostic severity: error\n"
            "    Caused by: TOML parse error at line 3, column 1\n"
            "  |\n"
            "3 | [[proxy]]\n"
            "  | ^^^^^^^^^\n"
            "missing field `connect`\n"
            "\n");
}

TEST(FailureReport, TomlErrorCauseContinuesUnderTheCorner) {
  // Line breaks inside a cause are kept, and each following line gets the six-column prefix before
  // its own leading spaces, so the caret marker stays under the quoted text. The line feed that
  // ends the cause opens one more line, which holds only the prefix.
  EXPECT_EQ(output_text(bad_schema(kAsciiPlain)),
            "Error:   x Parsing config file \"C:\\Users\\user\\.config/vantor.toml\" failed\n"
            "  `-> TOML parse error at line 3, column 1\n"
            "        |\n"
            "      3 | [[proxy]]\n"
            "        | ^^^^^^^^^\n"
            "      missing field `connect`\n"
            "      \n"
            "\n");
  // The continuation prefix is wrapped in colour codes even though it is all spaces here, since
  // the last cause has no bar to draw.
  EXPECT_EQ(render(bad_schema(kUnicodeColored)),
            "  \x1B[31m\u00D7\x1B[0m Parsing config file "
            "\"C:\\Users\\user\\.config/vantor.toml\" failed\n"
            "\x1B[31m  \u2570\u2500\u25B6 \x1B[0mTOML parse error at line 3, column 1\n"
            "\x1B[31m      \x1B[0m  |\n"
            "\x1B[31m      \x1B[0m3 | [[proxy]]\n"
            "\x1B[31m      \x1B[0m  | ^^^^^^^^^\n"
            "\x1B[31m      \x1B[0mmissing field `connect`\n"
            "\x1B[31m      \x1B[0m\n");
}

TEST(FailureReport, MessageAloneIsOneLine) {
  Failure f{"No proxies defined in config", {}, {}, kAsciiPlain};
  EXPECT_EQ(output_text(f), "Error:   x No proxies defined in config\n\n");
}

TEST(FailureReport, EarlierCausesUseTheLeftCrossAndKeepTheBar) {
  Failure f{"Start-up failed",
            {"Could not bind the listening socket\nwhile starting", "Address already in use"},
            {},
            kUnicodePlain};
  // The first cause is not the last, so its second line carries the bar that leads down to the
  // next cause.
  EXPECT_EQ(render(f),
            "  \u00D7 Start-up failed\n"
            "  \u251C\u2500\u25B6 Could not bind the listening socket\n"
            "  \u2502   while starting\n"
            "  \u2570\u2500\u25B6 Address already in use\n");
  f.settings = kAsciiPlain;
  f.settings.width = 30;  // causes wrap at 28 columns, 22 after their prefix
  // "Could not bind the" takes 18 columns and "listening" would bring it to 28, past the 22
  // available. "Address already in use" is exactly 22 columns and stays on one line, so a text may
  // fill its room completely.
  EXPECT_EQ(render(f),
            "  x Start-up failed\n"
            "  |-> Could not bind the\n"
            "  |   listening socket\n"
            "  |   while starting\n"
            "  `-> Address already in use\n");
}

// At width 40 the message has 34 columns after its prefix. Lines of 28, 33 and 23 columns leave
// 6 and 1 columns free (cost 3037); ending the second line before "the" would leave 5 (3061).
TEST(FailureReport, LongMessageContinuesAfterTheVerticalBar) {
  Failure f{
      "Failed to bind the listening socket for every address that the listen text "
      "resolved to",
      {},
      "Check that no other program listens there",
      kUnicodeColored};
  f.settings.width = 40;
  // The help has 40 - 4 - 8 = 28 columns: "Check that no other program" takes 27, so "listens"
  // moves to the next line.
  EXPECT_EQ(render(f),
            "  \x1B[31m\u00D7\x1B[0m Failed to bind the listening\n"
            "  \x1B[31m\u2502\x1B[0m socket for every address that the\n"
            "  \x1B[31m\u2502\x1B[0m listen text resolved to\n"
            "\x1B[36m  help: \x1B[0mCheck that no other program\n"
            "        listens there\n");
}

TEST(FailureReport, EmptyTextsGiveLinesWithOnlyTheirPrefixes) {
  // The help here is an empty string rather than an absent value, so its line is printed; with
  // `{}` in its place there would be none. Each prefix keeps its trailing space.
  Failure f{"", {"", ""}, "", kAsciiPlain};
  EXPECT_EQ(render(f), "  x \n  |-> \n  `-> \n  help: \n");
}

TEST(FailureReport, NarrowOrHugeContentNeverFails) {
  // Each piece mixes a word, two invalid bytes, an escape sequence, two double-width characters
  // and hyphens where a line may split. It counts 16 columns, so 4000 repeats make a text of
  // 64000.
  const std::string kPiece = "word\xFF\xC3 \x1B[1m\u6F22\u5B57-x-y ";
  struct Case {
    std::size_t repeat;
    int width;
  };
  // Widths -5, 0 and 1 fall below zero once the margins are taken off and are clamped to 0; 7
  // leaves 5 columns, fewer than a cause's prefix alone. The largest width puts the whole text on
  // one line and exercises the wrapping arithmetic with large numbers.
  const Case kCases[] = {{4000, -5}, {4000, 0},  {4000, 1},     {4000, 7},
                         {4000, 80}, {200, 500}, {200, 1 << 30}};
  for (const Case& c : kCases) {
    std::string text;
    for (std::size_t i = 0; i < c.repeat; ++i) text += kPiece;
    // The second cause consists of line feeds only, so it has lines but no words to place.
    Failure f{text, {text, "\n\n"}, text, Settings{false, c.width, true, true}};
    std::string report = render(f);
    EXPECT_FALSE(report.empty());
    EXPECT_EQ(report.back(), '\n');
  }
}

}  // namespace
}  // namespace vantor::report
