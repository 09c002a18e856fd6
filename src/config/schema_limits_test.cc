/*
 * Drives an entry's limit keys end to end: a small TOML document goes through read_config, and the
 * stored Limits or the displayed error is compared. The first test covers good values and absent
 * keys. The second runs a table of bad lines and builds each expected message, caret line
 * included, from the line itself. The tests share no state.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/schema.h"

namespace vantor::config {
namespace {

TEST(ReadLimits, ReadsEachKeyAndLeavesAbsentOnesUnbounded) {
  auto config = read_config(
      "[[proxy]]\nlisten = 'a'\nconnect = 'b'\n"
      "[[proxy]]\nlisten = 'c'\nconnect = 'd'\nidle_timeout = '2h'\nhalf_close_timeout = '300ms'\n"
      "tcp_keepalive = '1m'\nmax_connections = 500\n");
  ASSERT_TRUE(config.has_value()) << config.error().display();
  const auto& p = *config->proxy;
  // An entry without limit keys must equal a default Limits, even though the next entry sets all
  // four.
  EXPECT_EQ(p[0].limits, Limits{});
  const Limits& l = p[1].limits;
  // Each expected Duration pairs the parsed length with the text as written, so "2h" must survive
  // unconverted.
  EXPECT_EQ(l.idle_timeout, (Duration{std::chrono::hours(2), "2h"}));
  EXPECT_EQ(l.half_close_timeout, (Duration{std::chrono::milliseconds(300), "300ms"}));
  EXPECT_EQ(l.tcp_keepalive, (Duration{std::chrono::minutes(1), "1m"}));
  EXPECT_EQ(l.max_connections, 500);
}

TEST(ReadLimits, ErrorsQuoteTheOffendingValue) {
  struct Case {
    std::string_view line;
    std::string_view reason;
  };
  // The keep-alive cases take separate branches: 1500ms truncates to 1s, which differs from it;
  // 500ms truncates to 0s; 10h is 36000s, above 32767.
  const Case kCases[] = {
      {"idle_timeout = '5'",
       "invalid value: string \"5\", expected a duration such as \"500ms\", \"3s\" or \"2m\""},
      {"idle_timeout = 5",
       "invalid type: integer `5`, expected a duration such as \"500ms\", \"3s\" or \"2m\""},
      {"idle_timeout = '0s'", "invalid value: string \"0s\", expected a duration of at least 1ms"},
      {"half_close_timeout = '1 m'",
       "invalid value: string \"1 m\", expected a duration such as \"500ms\", \"3s\" or \"2m\""},
      {"half_close_timeout = '9999999999h'",
       "invalid value: string \"9999999999h\", expected a shorter duration"},
      {"tcp_keepalive = '1500ms'",
       "invalid value: string \"1500ms\", expected a whole number of seconds, at least 1s"},
      {"tcp_keepalive = '500ms'",
       "invalid value: string \"500ms\", expected a whole number of seconds, at least 1s"},
      {"tcp_keepalive = '10h'",
       "invalid value: string \"10h\", expected a duration of at most 32767s"},
      {"tcp_keepalive = true",
       "invalid type: boolean `true`, expected a duration such as \"500ms\", \"3s\" or \"2m\""},
      {"max_connections = 0", "invalid value: integer `0`, expected a count from 1 to 1000000000"},
      {"max_connections = -3",
       "invalid value: integer `-3`, expected a count from 1 to 1000000000"},
      {"max_connections = '3'", "invalid type: string \"3\", expected an integer"},
      {"max_connections = 2.0", "invalid type: floating point `2.0`, expected an integer"},
  };
  for (const Case& c : kCases) {
    auto doc = fmt::format("[[proxy]]\nlisten = 'a'\nconnect = 'b'\n{}\n", c.line);
    auto result = read_config(doc);
    ASSERT_FALSE(result.has_value()) << c.line;
    // Skips the equals sign and one space, so a case must be spelled "key = value". In
    // "idle_timeout = 5" the sign is at index 13, the value at 15 and the reported column is 16.
    const auto eq = c.line.find('=') + 2;
    const auto value = c.line.substr(eq);
    // The caret line stands under the value, the whole of it.
    auto want =
        fmt::format("TOML parse error at line 4, column {}\n  |\n4 | {}\n  |{}{}\n{}\n", eq + 1,
                    c.line, std::string(eq + 1, ' '), std::string(value.size(), '^'), c.reason);
    EXPECT_EQ(result.error().display(), want) << c.line;
    EXPECT_EQ(result.error().key_path.back(), c.line.substr(0, c.line.find(' '))) << c.line;
  }
}

}  // namespace
}  // namespace vantor::config
