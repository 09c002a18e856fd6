/*
 * Checks the TOML reader from outside, through parse() alone: small documents go in, and the tests
 * compare either the entries, values and byte spans that come back or the error that ended the
 * reading. Tests that inspect a document stop at ASSERT_TRUE first, since a failed result holds no
 * document. Error cases mostly go through error_text(), which folds both outcomes into one string,
 * so that lists of documents and wanted texts can run in a loop. The wanted texts are exact: a
 * change in wording, in column counting or in the order of the alternatives fails here.
 */
#include "config/toml.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace vantor::config::toml {
namespace {

// The display text of the error that reading `doc` ends with, or "ok".
std::string error_text(std::string_view doc) {
  auto result = parse(doc);
  return result ? "ok" : result.error().display();
}

std::string_view spanned(std::string_view doc, std::optional<Span> span) {
  return span ? doc.substr(span->start, span->end - span->start) : "<none>";
}

TEST(TomlReader, KeepsKeysInFileOrderWithSpans) {
  constexpr std::string_view kDoc =
      "zeta = 1\nalpha = 'x'\n[[proxy]]\nlisten = \"a\"\n[t . \"q k\"]\nb.c = [1, 2]\n";
  auto doc = parse(kDoc);
  ASSERT_TRUE(doc.has_value());
  const auto& e = doc->entries();
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].key, "zeta");
  EXPECT_EQ(e[1].key, "alpha");
  EXPECT_EQ(spanned(kDoc, e[1].value.span), "'x'");
  EXPECT_EQ(e[2].key, "proxy");
  EXPECT_EQ(spanned(kDoc, e[2].key_span), "proxy");
  // Each [[proxy]] header adds one element to the array under `proxy`. The element's span is the
  // header with its brackets, while the key's span above is the bare name.
  const auto& element = std::get<Array>(e[2].value.data).items.at(0);
  EXPECT_EQ(spanned(kDoc, element.span), "[[proxy]]");
  const auto& listen = std::get<Table>(element.data).entries().at(0);
  EXPECT_EQ(spanned(kDoc, listen.value.span), "\"a\"");
  // `t` exists only because the header passes through it, so the table that the header defines
  // sits one level down, under `q k`. The key's name loses its quotes but its span keeps them.
  const auto& t = std::get<Table>(e[3].value.data).entries().at(0);
  EXPECT_EQ(t.key, "q k");
  EXPECT_EQ(spanned(kDoc, t.key_span), "\"q k\"");
  EXPECT_EQ(spanned(kDoc, t.value.span), "[t . \"q k\"]");
  const auto& b = std::get<Table>(t.value.data).entries().at(0);
  EXPECT_EQ(spanned(kDoc, b.key_span), "b");
  EXPECT_EQ(spanned(kDoc, b.value.span), "<none>");  // made by the dotted key
  const auto& c = std::get<Table>(b.value.data).entries().at(0);
  EXPECT_EQ(spanned(kDoc, c.value.span), "[1, 2]");
}

TEST(TomlReader, SkipsByteOrderMarkAndCountsSpansFromTheFileStart) {
  constexpr std::string_view kDoc = "\xEF\xBB\xBFkey = \"v\"\r\n";
  auto doc = parse(kDoc);
  ASSERT_TRUE(doc.has_value());
  // The mark's three bytes are skipped but still counted: `key` fills bytes 3 to 5, and the end is
  // exclusive, hence 6.
  EXPECT_EQ(doc->entries().at(0).key_span, (Span{3, 6}));
  EXPECT_EQ(std::get<std::string>(doc->entries().at(0).value.data), "v");
  // Only one mark is skipped; the second stands where a key must begin. The column is 2 and not 4
  // because columns count characters, and the first mark is one character of three bytes.
  EXPECT_EQ(error_text("\xEF\xBB\xBF\xEF\xBB\xBF"),
            "TOML parse error at line 1, column 2\n  |\n1 | \xEF\xBB\xBF\xEF\xBB\xBF\n"
            "  |  ^\ninvalid key\nexpected letters, digits, `-`, `_`, `\"`, `'`\n");
}

TEST(TomlReader, ReadsEveryStringForm) {
  constexpr std::string_view kDoc =
      "a = \"t\\tq\\\"\\u00e9\\U0001F600\"\n"
      "b = 'C:\\path'\n"
      "c = \"\"\"\r\nx\r\n  y \\\r\n   z\"\"\"\"\"\n"
      "d = '''\n'q'\n'''\n";
  auto doc = parse(kDoc);
  ASSERT_TRUE(doc.has_value()) << doc.error().display();
  auto text = [&](std::string_view k) { return std::get<std::string>(doc->find(k)->data); };
  // U+00E9 becomes the two bytes C3 A9 and U+1F600 the four bytes F0 9F 98 80, so both escape
  // lengths end up as UTF-8.
  EXPECT_EQ(text("a"), "t\tq\"\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(text("b"), "C:\\path");
  // The line break right after the opening quotes is dropped, and CR LF becomes a line feed. The
  // backslash at the end of a line swallows the break and the three spaces before `z`. Of the five
  // closing quotes the last three end the string and the first two belong to it.
  EXPECT_EQ(text("c"), "x\n  y z\"\"");
  EXPECT_EQ(text("d"), "'q'\n");
}

TEST(TomlReader, ReadsNumbersToTheEdgesOfTheirRange) {
  auto doc = parse(
      "a = -9223372036854775808\nb = 0x7FFF_FFFF_FFFF_FFFF\nc = 0o17\nd = 0b101\n"
      "e = 6.02e+23\nf = -inf\ng = 1_000.5_0\n");
  ASSERT_TRUE(doc.has_value()) << doc.error().display();
  // std::get throws when the variant holds another type, so these checks cover the kind of number
  // as well as its value.
  auto integer = [&](std::string_view k) { return std::get<std::int64_t>(doc->find(k)->data); };
  // The lowest value has no positive counterpart in 64 bits, so a reader that parsed the digits
  // first and negated afterwards would overflow here.
  EXPECT_EQ(integer("a"), INT64_MIN);
  EXPECT_EQ(integer("b"), INT64_MAX);
  EXPECT_EQ(integer("c"), 15);
  EXPECT_EQ(integer("d"), 5);
  EXPECT_EQ(std::get<double>(doc->find("e")->data), 6.02e23);
  EXPECT_EQ(std::get<double>(doc->find("f")->data), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(std::get<double>(doc->find("g")->data), 1000.5);
}

TEST(TomlReader, SyntaxErrorsNameTheRuleAndWhatWasExpected) {
  struct Case {
    std::string_view doc;
    std::string_view want;
  };
  const Case kCases[] = {
      {"listen: \"x\"\n",
       "TOML parse error at line 1, column 7\n  |\n1 | listen: \"x\"\n  |       ^\n"
       "invalid key-value pair\nexpected `.`, `=`\n"},
      {"a = localhost:80\n",
       "TOML parse error at line 1, column 5\n  |\n1 | a = localhost:80\n  |     ^\n"
       "invalid value\nexpected string, integer, float, boolean, date-time, array, inline table\n"},
      {"a = 127.0.0.1:80\n",
       "TOML parse error at line 1, column 10\n  |\n1 | a = 127.0.0.1:80\n  |          ^\n"
       "invalid float\nexpected digit, `_`, `e`, `E`\n"},
      {"a = \"abc\n",
       "TOML parse error at line 1, column 9\n  |\n1 | a = \"abc\n  |         ^\n"
       "invalid basic string\nexpected `\"`\n"},
      {"a = '''abc",
       "TOML parse error at line 1, column 11\n  |\n1 | a = '''abc\n  |           ^\n"
       "invalid multi-line literal string\nexpected `'''`\n"},
      {"a = \"\\q\"",
       "TOML parse error at line 1, column 7\n  |\n1 | a = \"\\q\"\n  |       ^\n"
       "invalid escape sequence\nexpected `b`, `t`, `n`, `f`, `r`, `\"`, `\\`, `u`, `U`\n"},
      {"a = \"\\uD800\"",
       "TOML parse error at line 1, column 6\n  |\n1 | a = \"\\uD800\"\n  |      ^\n"
       "invalid escape sequence\n`\\uD800` is not a Unicode scalar value\n"},
      {"a = [1 2]",
       "TOML parse error at line 1, column 8\n  |\n1 | a = [1 2]\n  |        ^\n"
       "invalid array\nexpected `,`, `]`\n"},
      {"a = {b = 1\n",
       "TOML parse error at line 1, column 11\n  |\n1 | a = {b = 1\n  |           ^\n"
       "invalid inline table\nexpected `,`, `}`\n"},
      {"[a\n",
       "TOML parse error at line 1, column 3\n  |\n1 | [a\n  |   ^\n"
       "invalid table header\nexpected `.`, `]`\n"},
      {"[[a]\n",
       "TOML parse error at line 1, column 4\n  |\n1 | [[a]\n  |    ^\n"
       "invalid array of tables header\nexpected `.`, `]]`\n"},
      {"a = 1 2\n",
       "TOML parse error at line 1, column 7\n  |\n1 | a = 1 2\n  |       ^\n"
       "expected newline, `#`\n"},
      {"a = 1\rb = 2\n",
       "TOML parse error at line 1, column 7\n  |\n1 | a = 1\rb = 2\n  |       ^\n"
       "invalid line ending\nexpected newline\n"},
      {"# tab\tok, bell \x07 not\n",
       "TOML parse error at line 1, column 16\n  |\n1 | # tab\tok, bell \x07 not\n"
       "  |                ^\ninvalid comment\ncontrol character `\\u{7}` is not allowed\n"},
      {"a = 0x\n",
       "TOML parse error at line 1, column 7\n  |\n1 | a = 0x\n  |       ^\n"
       "invalid integer\nexpected hexadecimal digit\n"},
      {"a = 012\n",
       "TOML parse error at line 1, column 5\n  |\n1 | a = 012\n  |     ^\n"
       "invalid integer\nleading zeros are not allowed\n"},
      {"a = 9223372036854775808\n",
       "TOML parse error at line 1, column 5\n  |\n1 | a = 9223372036854775808\n  |     ^\n"
       "invalid integer\nvalue is out of range\n"},
      {"a = 1979-02-29\n",
       "TOML parse error at line 1, column 5\n  |\n1 | a = 1979-02-29\n  |     ^\n"
       "invalid date\nvalue is out of range\n"},
      {"a = 07:32\n",
       "TOML parse error at line 1, column 10\n  |\n1 | a = 07:32\n  |          ^\n"
       "invalid time\nexpected `:`\n"},
      {"\"\"\"k\"\"\" = 1\n",
       "TOML parse error at line 1, column 1\n  |\n1 | \"\"\"k\"\"\" = 1\n  | ^\n"
       "invalid key\nmulti-line strings are not allowed in keys\n"},
      {"a = \"\xC3\x28\"\n",
       "TOML parse error at line 1, column 6\n  |\n1 | a = \"\xC3\x28\"\n  |      ^\n"
       "invalid UTF-8\n"},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the streamed document tells which
  // case failed, as they share this line.
  for (const Case& c : kCases) EXPECT_EQ(error_text(c.doc), c.want) << c.doc;
}

TEST(TomlReader, StructureErrorsNameTheKeyAndItsTable) {
  struct Case {
    std::string_view doc;
    std::string_view want;
  };
  // Each case hits one refusal. For the second `x.y` under `[t]`, the table path is the header's
  // path plus the leading key, `t.x`. `[a.b]` after `b.c = 1` is a duplicate because `b` has
  // origin Dotted and a header may only take over an Implicit table. `b.c.d` after `[a.b.c]` fails
  // for the opposite reason: `b` is Implicit, not Dotted, so the message says "non-table type
  // (table)". In the last case `a.b` under `[x]` is accepted, since it starts from `x` and not
  // from the root's array `a`.
  const Case kCases[] = {
      {"a = 1\na = 2\n",
       "TOML parse error at line 2, column 1\n  |\n2 | a = 2\n  | ^\n"
       "duplicate key `a` in document root\n"},
      {"[t]\nx.y = 1\nx.y = 2\n",
       "TOML parse error at line 3, column 3\n  |\n3 | x.y = 2\n  |   ^\n"
       "duplicate key `y` in table `t.x`\n"},
      {"x = [{a = 1, a = 2}]\n",
       "TOML parse error at line 1, column 14\n  |\n1 | x = [{a = 1, a = 2}]\n  |              ^\n"
       "duplicate key `a` in table `x`\n"},
      {"[a]\n[a]\n",
       "TOML parse error at line 2, column 2\n  |\n2 | [a]\n  |  ^\n"
       "duplicate key `a` in document root\n"},
      {"[a]\nb.c = 1\n[a.b]\n",
       "TOML parse error at line 3, column 4\n  |\n3 | [a.b]\n  |    ^\n"
       "duplicate key `b` in table `a`\n"},
      {"a = []\n[[a]]\n",
       "TOML parse error at line 2, column 3\n  |\n2 | [[a]]\n  |   ^\n"
       "duplicate key `a` in document root\n"},
      {"a = 1\na.b = 2\n",
       "TOML parse error at line 2, column 1\n  |\n2 | a.b = 2\n  | ^\n"
       "dotted key `a` attempted to extend non-table type (integer)\n"},
      {"a = {x = 1}\n[a.b]\n",
       "TOML parse error at line 2, column 2\n  |\n2 | [a.b]\n  |  ^\n"
       "dotted key `a` attempted to extend non-table type (inline table)\n"},
      {"[a.b.c]\n[a]\nb.c.d = 1\n",
       "TOML parse error at line 3, column 1\n  |\n3 | b.c.d = 1\n  | ^\n"
       "dotted key `b` attempted to extend non-table type (table)\n"},
      {"[[a]]\n[x]\na.b = 1\n[b]\nc = 1\n[b.c.d]\n",
       "TOML parse error at line 6, column 4\n  |\n6 | [b.c.d]\n  |    ^\n"
       "dotted key `b.c` attempted to extend non-table type (integer)\n"},
  };
  for (const Case& c : kCases) EXPECT_EQ(error_text(c.doc), c.want) << c.doc;
}

TEST(TomlReader, TablesMayBeDefinedOnceAndExtendedOnlyWhereTomlAllows) {
  // The third document works because a header's path through an array of tables goes to its last
  // element: the second `[a.b]` lands in the new element, where `b` is still free.
  const std::string_view kAccepted[] = {
      "[a.b]\n[a]\n",                                       // implicit table defined later
      "[fruit]\napple.color = 1\n[fruit.apple.texture]\n",  // header below a dotted table
      "[[a]]\n[a.b]\n[[a]]\n[a.b]\n",                       // each element has its own tables
      "a.b = 1\na.c = 2\n",                                 // dotted keys extend their own table
  };
  for (std::string_view doc : kAccepted) EXPECT_EQ(error_text(doc), "ok") << doc;
}

// Nesting can come from arrays, inline tables, dotted keys and headers, and each has to hit the
// limit instead of using up the stack. The first two documents are never closed, so the limit must
// also be reported before any missing bracket.
TEST(TomlReader, DeepNestingEndsWithRecursionLimit) {
  const std::string kDeep[] = {
      "a = " + std::string(100000, '['),
      [] {
        std::string s = "a = ";
        for (int i = 0; i < 100000; ++i) s += "{b = ";
        return s;
      }(),
      [] {
        std::string s = "a";
        for (int i = 0; i < 100000; ++i) s += ".a";
        return s + " = 1\n";
      }(),
      "[a" +
          [] {
            std::string s;
            for (int i = 0; i < 100000; ++i) s += ".a";
            return s;
          }() +
          "]\n",
  };
  for (const std::string& doc : kDeep) {
    auto result = parse(doc);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().reason, "recursion limit exceeded");
  }
  // A hundred nested arrays must stay within the limit, so lowering it below that breaks this
  // line.
  EXPECT_EQ(error_text("a = " + std::string(100, '[') + std::string(100, ']')), "ok");
  // A file of brackets alone is a header that lacks its key, not a nesting problem.
  EXPECT_EQ(parse(std::string(100000, '[')).error().reason,
            "invalid key\nexpected letters, digits, `-`, `_`, `\"`, `'`");
}

}  // namespace
}  // namespace vantor::config::toml
