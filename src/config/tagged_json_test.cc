// The tagged JSON printer, reader and comparison that the compliance tests rest on.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/tagged_json_testing.h"
#include "config/toml.h"

namespace vantor::config::testing {
namespace {

TEST(TaggedJson, PrintsScalarsTablesAndArraysInTaggedForm) {
  // Covers a quote and a control character that need escaping, a fraction whose trailing zero must
  // survive, and an array of tables. The expected text also fixes the key order to that of the
  // input.
  auto doc = toml::parse(
      "s = \"a\\\"\\u0001\"\nf = 1.5\nd = 1979-05-27T07:32:00.120-08:00\n"
      "[[t]]\nb = true\n");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(to_tagged_json(*doc),
            "{\"s\":{\"type\":\"string\",\"value\":\"a\\\"\\u0001\"},"
            "\"f\":{\"type\":\"float\",\"value\":\"1.5\"},"
            "\"d\":{\"type\":\"datetime\",\"value\":\"1979-05-27T07:32:00.120-08:00\"},"
            "\"t\":[{\"b\":{\"type\":\"bool\",\"value\":\"true\"}}]}");
}

TEST(TaggedJson, ReadsEscapesIncludingSurrogatePairs) {
  // The pair D83D DE00 combines to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which takes four
  // bytes in UTF-8, while 00E9 takes two.
  auto json = parse_json(R"({"k": ["\u00e9\ud83d\ude00\n"]})");
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(json->members.at(0).second.items.at(0).text, "\xC3\xA9\xF0\x9F\x98\x80\n");
  // Without a closing quote the brace is read as part of the string, which then runs to the end of
  // the text.
  EXPECT_FALSE(parse_json(R"({"k": "unterminated})").has_value());
}

TEST(TaggedJson, ComparesByTheCorpusRules) {
  auto scalar = [](std::string_view type, std::string_view value) {
    // Doubled braces are literal braces to fmt. The value goes in unescaped, so a case must not
    // hold quotes or backslashes.
    return *parse_json(fmt::format(R"({{"x": {{"type": "{}", "value": "{}"}}}})", type, value));
  };
  struct Case {
    std::string_view type, a, b;
    bool equal;
  };
  // The pairs with differing spelling but equal meaning check the rule of each type; the false
  // ones check that the rule is not too loose. The .5559 case passes because digits past the
  // millisecond are dropped.
  const Case kCases[] = {
      {"float", "1e+06", "1000000", true},
      {"float", "-0", "0", true},
      {"float", "nan", "-nan", true},
      {"float", "nan", "0", false},
      {"float", "inf", "-inf", false},
      {"datetime", "1987-07-05T17:45:00-08:00", "1987-07-06T01:45:00Z", true},
      {"datetime", "1987-07-05 17:45:00z", "1987-07-05T17:45:00Z", true},
      {"datetime-local", "1977-12-21T10:32:00.555", "1977-12-21T10:32:00.5559", true},
      {"time-local", "00:32:00.6", "00:32:00.600", true},
      {"time-local", "00:32:00.6", "00:32:00.601", false},
      {"date-local", "1979-05-27", "1979-05-28", false},
      {"integer", "1", "01", false},
      {"bool", "true", "TRUE", true},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(tagged_difference(scalar(c.type, c.a), scalar(c.type, c.b)).empty(), c.equal)
        << c.type << " " << c.a << " " << c.b;
  }
  // Both objects have one key, so this gets past the count test and reaches the missing-key one.
  // The next check compares arrays of length 0 and 1.
  EXPECT_FALSE(tagged_difference(*parse_json(R"({"a": {}})"), *parse_json(R"({"b": {}})")).empty());
  EXPECT_FALSE(
      tagged_difference(*parse_json(R"({"a": []})"), *parse_json(R"({"a": [[]]})")).empty());
}

}  // namespace
}  // namespace vantor::config::testing
