/*
 * Feeds small TOML documents to read_config and checks what becomes of the upstream keys of a
 * `[[proxy]]` entry. Documents meant to be accepted go through read_one, which hands back the
 * single entry for comparison field by field. Those meant to be rejected call read_config directly
 * and compare the rendered error, its key path or its reason. The tests share no state, so they
 * can run in any order.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/schema.h"

namespace vantor::config {
namespace {

using std::chrono::milliseconds;

// Uses EXPECT rather than ASSERT because gtest's fatal assertions need a function returning void.
// After a failure, or when there is not exactly one entry, the caller gets a default Proxy and
// carries on with its own checks.
Proxy read_one(std::string_view doc) {
  auto config = read_config(doc);
  EXPECT_TRUE(config.has_value()) << (config ? "" : config.error().display());
  if (!config || !config->proxy || config->proxy->size() != 1) return {};
  return config->proxy->front();
}

TEST(ReadUpstreams, AnEntryWithoutTheNewKeysHasOneUpstreamAndTheDefaults) {
  // The table form and the short pair form must yield the same entry, so both run through one set
  // of expectations.
  for (std::string_view doc :
       {"[[proxy]]\nlisten = 'a:1'\nconnect = 'b:2'\n", "proxy = [['a:1', 'b:2']]\n"}) {
    Proxy p = read_one(doc);
    EXPECT_EQ(p.connect, "b:2");
    EXPECT_EQ(p.upstreams, (std::vector<Upstream>{{"b:2", 1, false}}));
    EXPECT_EQ(p.balance, Balance::round_robin);
    // Left unset rather than given a number, unlike `max_fails` and `fail_timeout` below.
    EXPECT_FALSE(p.connect_timeout.has_value());
    EXPECT_EQ(p.max_fails, 1);
    EXPECT_EQ(p.fail_timeout, milliseconds(10'000));
    EXPECT_FALSE(p.health_check.has_value());
  }
}

// One document also covers an unknown key inside an upstream (`other`), `weight` written before
// `address`, and values on their limits: weight 1000, max_fails 0, rise 1 and fall 1000.
TEST(ReadUpstreams, ReadsSequencesOfStringsAndTablesInFileOrder) {
  Proxy p = read_one(
      "[[proxy]]\nlisten = 'a:1'\n"
      "connect = ['db1:5432', { address = 'db2:5432', weight = 5, other = 1 },\n"
      "           { address = '10.0.0.9:5432', backup = true }, { weight = 1000, address = 'x' }]\n"
      "balance = 'first'\nconnect_timeout = '3s'\nmax_fails = 0\nfail_timeout = '2m'\n"
      "health_check = { interval = '500ms', timeout = '1h', rise = 1, fall = 1000 }\n");
  // The joined text holds addresses only, in file order and with the backup included; weights do
  // not show.
  EXPECT_EQ(p.connect, "db1:5432, db2:5432, 10.0.0.9:5432, x");
  EXPECT_EQ(p.upstreams, (std::vector<Upstream>{{"db1:5432", 1, false},
                                                {"db2:5432", 5, false},
                                                {"10.0.0.9:5432", 1, true},
                                                {"x", 1000, false}}));
  EXPECT_EQ(p.balance, Balance::first);
  EXPECT_EQ(p.connect_timeout, milliseconds(3'000));
  EXPECT_EQ(p.max_fails, 0);
  EXPECT_EQ(p.fail_timeout, milliseconds(120'000));
  EXPECT_EQ(p.health_check, (HealthCheck{milliseconds(500), milliseconds(3'600'000), 1, 1000}));
}

TEST(ReadUpstreams, ReadsEveryBalanceAndTheCheckDefaults) {
  const std::pair<std::string_view, Balance> kBalances[] = {
      {"first", Balance::first},
      {"round_robin", Balance::round_robin},
      {"least_connections", Balance::least_connections},
      {"client_address", Balance::client_address},
  };
  // The bare `[proxy.health_check]` header belongs to the `[[proxy]]` element above it and has no
  // keys, so the check must be present and equal to the defaults.
  for (const auto& [text, balance] : kBalances) {
    Proxy p = read_one(fmt::format(
        "[[proxy]]\nlisten = 'a'\nconnect = ['b', 'c']\nbalance = '{}'\n[proxy.health_check]\n",
        text));
    EXPECT_EQ(p.balance, balance) << text;
    EXPECT_EQ(p.health_check, HealthCheck{}) << text;
  }
}

TEST(ReadUpstreams, ErrorsQuoteTheOffendingValue) {
  // `carets` is the marker line as displayed, with spaces up to the offending value, so it fixes
  // both column and length. For `max_fails = -1` it has 12 spaces and two carets, which means
  // column 13.
  struct Case {
    std::string_view line;  // the entry's second line, after `listen`
    std::string_view carets;
    std::string_view reason;
  };
  const Case kCases[] = {
      {"connect = []", "          ^^", "invalid length 0, expected from 1 to 64 upstreams"},
      {"connect = true", "          ^^^^",
       "invalid type: boolean `true`, expected a string or a sequence"},
      {"connect = ['a', 1]", "                ^",
       "invalid type: integer `1`, expected a string or struct Upstream"},
      {"connect = [['a']]", "           ^^^^^",
       "invalid type: sequence, expected a string or struct Upstream"},
      {"connect = [{ weight = 2 }]", "           ^^^^^^^^^^^^^^", "missing field `address`"},
      {"connect = [{ address = 1 }]", "                       ^",
       "invalid type: integer `1`, expected a string"},
      {"connect = [{ address = 'a', weight = 0 }]", "                                     ^",
       "invalid value: integer `0`, expected a weight from 1 to 1000"},
      {"connect = [{ address = 'a', weight = 1001 }]", "                                     ^^^^",
       "invalid value: integer `1001`, expected a weight from 1 to 1000"},
      {"connect = [{ address = 'a', weight = '2' }]", "                                     ^^^",
       "invalid type: string \"2\", expected an integer"},
      {"connect = [{ address = 'a', backup = 'yes' }]",
       "                                     ^^^^^",
       "invalid type: string \"yes\", expected a boolean"},
      {"balance = 'rr'", "          ^^^^",
       "invalid value: string \"rr\", expected `first`, `round_robin`, `least_connections` or "
       "`client_address`"},
      {"balance = 1", "          ^", "invalid type: integer `1`, expected a string"},
      {"connect_timeout = '5'", "                  ^^^",
       "invalid value: string \"5\", expected a duration such as \"500ms\", \"3s\" or \"2m\""},
      {"connect_timeout = 5", "                  ^",
       "invalid type: integer `5`, expected a duration such as \"500ms\", \"3s\" or \"2m\""},
      {"connect_timeout = '0s'", "                  ^^^^",
       "invalid value: string \"0s\", expected a duration of at least 1ms"},
      {"fail_timeout = '3 s'", "               ^^^^^",
       "invalid value: string \"3 s\", expected a duration such as \"500ms\", \"3s\" or \"2m\""},
      {"fail_timeout = '9999999999999h'", "               ^^^^^^^^^^^^^^^^",
       "invalid value: string \"9999999999999h\", expected a shorter duration"},
      {"max_fails = -1", "            ^^",
       "invalid value: integer `-1`, expected a count from 0 to 1000"},
      {"max_fails = 1.0", "            ^^^",
       "invalid type: floating point `1.0`, expected an integer"},
      {"health_check = 2", "               ^",
       "invalid type: integer `2`, expected struct HealthCheck"},
      {"health_check = { interval = '0ms' }", "                            ^^^^^",
       "invalid value: string \"0ms\", expected a duration of at least 1ms"},
      {"health_check = { timeout = 1 }", "                           ^",
       "invalid type: integer `1`, expected a duration such as \"500ms\", \"3s\" or \"2m\""},
      {"health_check = { rise = 0 }", "                        ^",
       "invalid value: integer `0`, expected a count from 1 to 1000"},
      {"health_check = { fall = 1001 }", "                        ^^^^",
       "invalid value: integer `1001`, expected a count from 1 to 1000"},
  };
  for (const Case& c : kCases) {
    // The bad line comes third in each document, after the header and `listen`; the expected text
    // relies on that. The closing `connect` completes the entry.
    std::string doc = fmt::format("[[proxy]]\nlisten = 'a'\n{}\nconnect = 'b'\n", c.line);
    // A second `connect` would be a duplicate key, which TOML forbids. The `connect_timeout` cases
    // share this prefix, so they too go without a `connect` line and must still report the bad
    // duration.
    if (c.line.starts_with("connect")) doc = fmt::format("[[proxy]]\nlisten = 'a'\n{}\n", c.line);
    // The gutter is two spaces wide because the line number 3 has one digit. The space after the
    // bar comes from this format, not from `carets`.
    auto want = fmt::format("TOML parse error at line 3, column {}\n  |\n3 | {}\n  | {}\n{}\n",
                            c.carets.find('^') + 1, c.line, c.carets, c.reason);
    auto result = read_config(doc);
    ASSERT_FALSE(result.has_value()) << c.line;
    EXPECT_EQ(result.error().display(), want) << c.line;
  }
}

TEST(ReadUpstreams, KeyPathsLeadToTheFailingKey) {
  struct Case {
    std::string_view doc;
    std::vector<std::string> key_path;
  };
  // The paths name keys only: the weight sits in the first item of a sequence, yet no index
  // appears. The documents lack `listen`, and the bad value is still what gets reported.
  const Case kCases[] = {
      {"[[proxy]]\nconnect = [{ address = 'a', weight = 0 }]\n", {"proxy", "connect", "weight"}},
      {"[[proxy]]\nhealth_check = { rise = 0 }\n", {"proxy", "health_check", "rise"}},
      {"[[proxy]]\nbalance = 'x'\n", {"proxy", "balance"}},
  };
  for (const Case& c : kCases) {
    auto result = read_config(c.doc);
    // Has to be fatal, as the next line reads the error, which exists only on failure.
    ASSERT_FALSE(result.has_value()) << c.doc;
    EXPECT_EQ(result.error().key_path, c.key_path) << c.doc;
  }
}

TEST(ReadUpstreams, AtMostSixtyFourUpstreams) {
  std::string list;
  // The trailing comma is legal in a TOML array, so the same list serves as exactly 64 items and,
  // with 'x' appended, as 65.
  for (int i = 0; i < 64; ++i) list += fmt::format("'h{}:1', ", i);
  EXPECT_EQ(
      read_one(fmt::format("[[proxy]]\nlisten = 'a'\nconnect = [{}]\n", list)).upstreams.size(),
      64U);
  auto over = read_config(fmt::format("[[proxy]]\nlisten = 'a'\nconnect = [{}'x']\n", list));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().reason, "invalid length 65, expected from 1 to 64 upstreams");
}

}  // namespace
}  // namespace vantor::config
