/*
 * Feeds small TOML documents to `read_config` and checks either the fields of the resulting
 * entries or the error it reports. `protocol_key_error` is not called directly: its texts are
 * checked as they come out of the reader, together with the position the reader gives them. The
 * accepted cases cover defaults, limits and upstream groups; the rejected ones cover bad values,
 * keys of the other protocol and which of two errors is reported first. The documents quote their
 * strings with TOML's single quotes, so the C++ literals need few escapes.
 */
#include "config/udp_keys.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/schema.h"

namespace vantor::config {
namespace {

using std::chrono::milliseconds;

// Both ends of the range are inclusive: `1ms` and exactly `kLongestUdpTimeout` are read. Their
// neighbours outside it, `0s` and `1000000000001ms`, are among the rejected values in the error
// test below.
TEST(ReadConfig, ReadsUdpTimeoutsFromAMillisecondToTheLongest) {
  struct Case {
    std::string_view text;
    milliseconds want;
  };
  // The middle row checks unit conversion: 5 minutes are 5 * 60 * 1000 = 300000 ms.
  const Case kCases[] = {
      {"1ms", milliseconds(1)},
      {"5m", milliseconds(300'000)},
      {"1000000000000ms", kLongestUdpTimeout},
  };
  for (const Case& c : kCases) {
    auto config = read_config(fmt::format(
        "[[proxy]]\nlisten = 'a:1'\nconnect = 'b:2'\nprotocol = 'udp'\nudp_timeout = '{}'\n",
        c.text));
    // Must be an ASSERT, since the next line dereferences the result. The streamed `error()` is
    // evaluated only when the assertion fails, which is when there is an error to read.
    ASSERT_TRUE(config.has_value()) << config.error().display();
    EXPECT_EQ((*config->proxy)[0].udp_timeout, c.want) << c.text;
  }
}

// Four entries in one document: UDP with nothing else set, UDP with its own limits, TCP by name,
// and TCP by omission. They share one `listen` text, which the reader accepts.
TEST(ReadConfig, ReadsUdpEntriesWithTheirDefaults) {
  auto config = read_config(
      "[[proxy]]\nlisten = 'a:1'\nconnect = 'b:2'\nprotocol = 'udp'\n"
      "[[proxy]]\nlisten = 'a:1'\nconnect = 'b:2'\nudp_timeout = '250ms'\nprotocol = 'udp'\n"
      "udp_max_sessions = 3\nallow = ['127.0.0.0/8']\n"
      "[[proxy]]\nlisten = 'a:1'\nconnect = 'b:2'\nprotocol = 'tcp'\n"
      "[[proxy]]\nlisten = 'a:1'\nconnect = 'b:2'\n");
  ASSERT_TRUE(config.has_value()) << config.error().display();
  const auto& p = *config->proxy;
  // Stops the test before the indexing below could run past the end.
  ASSERT_EQ(p.size(), 4U);
  EXPECT_EQ(p[0].protocol, Protocol::udp);
  // The defaults of a UDP entry that sets neither key: one minute and 10000 sessions.
  EXPECT_EQ(p[0].udp_timeout, milliseconds(60'000));
  EXPECT_EQ(p[0].udp_max_sessions, 10'000U);
  EXPECT_EQ(p[1].protocol, Protocol::udp);
  // In this entry `udp_timeout` stands before `protocol = 'udp'`, so the reader cannot judge the
  // key by the lines above it; it has to know the entry's protocol first.
  EXPECT_EQ(p[1].udp_timeout, milliseconds(250));
  EXPECT_EQ(p[1].udp_max_sessions, 3U);
  // Checks only that the list was kept on a UDP entry, not which networks it holds.
  ASSERT_TRUE(p[1].allow.has_value());
  EXPECT_EQ(p[2].protocol, Protocol::tcp);
  // The last entry has no `protocol` key, so this pins TCP as the default.
  EXPECT_EQ(p[3].protocol, Protocol::tcp);

  // The pair form has no keys, so it stays TCP whatever follows its two texts.
  auto pair = read_config("proxy = [['c:3', 'd:4', 'udp']]\n");
  ASSERT_TRUE(pair.has_value()) << pair.error().display();
  EXPECT_EQ((*pair->proxy)[0].protocol, Protocol::tcp);
}

// Compares the whole rendered error, so position, quoted source line, caret count and wording are
// all pinned. A bad value is marked at the value, quotes included: in `protocol = 'quic'` it
// starts at column 12 and takes six carets. A key of the wrong protocol is marked at the key
// itself, from column 1.
TEST(ReadConfig, ProtocolKeyErrorsQuoteTheOffendingKeyOrValue) {
  struct Case {
    std::string_view doc;
    std::string_view want;
  };
  // The rows up to `udp_max_sessions = '5'` leave out `listen` and `connect`, yet expect the bad
  // value to be reported, so value errors come before missing fields. The later rows are otherwise
  // complete entries and cover every key in `kKeyRules`, so rewording a text there means changing
  // it here too. In the `proxy_protocol` row the key comes before `protocol = 'udp'` and is still
  // refused. The two UDP keys are tried once with TCP by default and once with TCP written out.
  const Case kCases[] = {
      {"[[proxy]]\nprotocol = 'quic'\n",
       "TOML parse error at line 2, column 12\n  |\n2 | protocol = 'quic'\n"
       "  |            ^^^^^^\ninvalid value: string \"quic\", expected `tcp` or `udp`\n"},
      {"[[proxy]]\nprotocol = 17\n",
       "TOML parse error at line 2, column 12\n  |\n2 | protocol = 17\n"
       "  |            ^^\ninvalid type: integer `17`, expected a string\n"},
      {"[[proxy]]\nudp_timeout = '5'\n",
       "TOML parse error at line 2, column 15\n  |\n2 | udp_timeout = '5'\n"
       "  |               ^^^\ninvalid value: string \"5\", expected a duration such as "
       "\"500ms\", \"3s\" or \"2m\"\n"},
      {"[[proxy]]\nudp_timeout = 60\n",
       "TOML parse error at line 2, column 15\n  |\n2 | udp_timeout = 60\n"
       "  |               ^^\ninvalid type: integer `60`, expected a duration such as "
       "\"500ms\", \"3s\" or \"2m\"\n"},
      {"[[proxy]]\nudp_timeout = '0s'\n",
       "TOML parse error at line 2, column 15\n  |\n2 | udp_timeout = '0s'\n"
       "  |               ^^^^\ninvalid value: string \"0s\", expected a duration of at least "
       "1ms\n"},
      {"[[proxy]]\nudp_timeout = '1000000000001ms'\n",
       "TOML parse error at line 2, column 15\n  |\n2 | udp_timeout = '1000000000001ms'\n"
       "  |               ^^^^^^^^^^^^^^^^^\ninvalid value: string \"1000000000001ms\", expected "
       "a shorter duration\n"},
      {"[[proxy]]\nudp_max_sessions = 0\n",
       "TOML parse error at line 2, column 20\n  |\n2 | udp_max_sessions = 0\n"
       "  |                    ^\ninvalid value: integer `0`, expected a number of sessions "
       "from 1 to 1000000\n"},
      {"[[proxy]]\nudp_max_sessions = '5'\n",
       "TOML parse error at line 2, column 20\n  |\n2 | udp_max_sessions = '5'\n"
       "  |                    ^^^\ninvalid type: string \"5\", expected an integer\n"},
      {"[[proxy]]\nlisten = 'a:1'\nproxy_protocol = 'v2'\nconnect = 'b:2'\nprotocol = 'udp'\n",
       "TOML parse error at line 3, column 1\n  |\n3 | proxy_protocol = 'v2'\n"
       "  | ^^^^^^^^^^^^^^\n`proxy_protocol` is for TCP entries: a UDP entry forwards each "
       "datagram as it is, with nothing before it\n"},
      {"[[proxy]]\nlisten = 'a:1'\nconnect = 'b:2'\nprotocol = 'udp'\n"
       "accept_proxy_protocol = ['10.0.0.0/8']\n",
       "TOML parse error at line 5, column 1\n  |\n5 | accept_proxy_protocol = ['10.0.0.0/8']\n"
       "  | ^^^^^^^^^^^^^^^^^^^^^\n`accept_proxy_protocol` is for TCP entries: a datagram "
       "carries no PROXY header\n"},
      {"[[proxy]]\nlisten = 'a:1'\nconnect = 'b:2'\nprotocol = 'udp'\nidle_timeout = '2h'\n",
       "TOML parse error at line 5, column 1\n  |\n5 | idle_timeout = '2h'\n"
       "  | ^^^^^^^^^^^^\n`idle_timeout` is for TCP entries: a UDP entry's sessions end after "
       "`udp_timeout` without a datagram\n"},
      {"[[proxy]]\nlisten = 'a:1'\nconnect = 'b:2'\nprotocol = 'udp'\nhalf_close_timeout = '1m'\n",
       "TOML parse error at line 5, column 1\n  |\n5 | half_close_timeout = '1m'\n"
       "  | ^^^^^^^^^^^^^^^^^^\n`half_close_timeout` is for TCP entries: a datagram has no stream "
       "that one side could end\n"},
      {"[[proxy]]\nlisten = 'a:1'\nconnect = 'b:2'\nprotocol = 'udp'\ntcp_keepalive = '60s'\n",
       "TOML parse error at line 5, column 1\n  |\n5 | tcp_keepalive = '60s'\n"
       "  | ^^^^^^^^^^^^^\n`tcp_keepalive` is for TCP entries: a UDP socket has no connection "
       "to probe\n"},
      {"[[proxy]]\nlisten = 'a:1'\nconnect = 'b:2'\nprotocol = 'udp'\nmax_connections = 3\n",
       "TOML parse error at line 5, column 1\n  |\n5 | max_connections = 3\n"
       "  | ^^^^^^^^^^^^^^^\n`max_connections` is for TCP entries: a UDP entry's sessions are "
       "bounded by `udp_max_sessions`\n"},
      {"[[proxy]]\nlisten = 'a:1'\nconnect = 'b:2'\nprotocol = 'udp'\nconnect_timeout = '3s'\n",
       "TOML parse error at line 5, column 1\n  |\n5 | connect_timeout = '3s'\n"
       "  | ^^^^^^^^^^^^^^^\n`connect_timeout` is for TCP entries: a UDP entry's upstream socket "
       "has no handshake to wait for\n"},
      {"[[proxy]]\nlisten = 'a:1'\nconnect = ['b:2', 'c:3']\nhealth_check = {}\n"
       "protocol = 'udp'\n",
       "TOML parse error at line 4, column 1\n  |\n4 | health_check = {}\n"
       "  | ^^^^^^^^^^^^\n`health_check` is for TCP entries: its checks are TCP connects, which "
       "say nothing of a UDP server; a UDP entry takes an upstream out when it answers with port "
       "unreachable (`max_fails`, `fail_timeout`)\n"},
      {"[[proxy]]\nlisten = 'a:1'\nconnect = 'b:2'\nudp_timeout = '5s'\n",
       "TOML parse error at line 4, column 1\n  |\n4 | udp_timeout = '5s'\n"
       "  | ^^^^^^^^^^^\n`udp_timeout` is for UDP entries: add `protocol = \"udp\"` to this "
       "entry, or remove the key\n"},
      {"[[proxy]]\nlisten = 'a:1'\nconnect = 'b:2'\nprotocol = 'tcp'\nudp_max_sessions = 5\n",
       "TOML parse error at line 5, column 1\n  |\n5 | udp_max_sessions = 5\n"
       "  | ^^^^^^^^^^^^^^^^\n`udp_max_sessions` is for UDP entries: add `protocol = \"udp\"` "
       "to this entry, or remove the key\n"},
  };
  for (const Case& c : kCases) {
    auto result = read_config(c.doc);
    // `error()` may only be read on a failed result, so a document that is wrongly accepted ends
    // the test here.
    ASSERT_FALSE(result.has_value()) << c.doc;
    EXPECT_EQ(result.error().display(), c.want) << c.doc;
  }
}

// Reads the same three upstreams under each balance mode, to show that a UDP entry takes groups,
// weights, backups and failure limits.
TEST(ReadConfig, ReadsTheUpstreamGroupsOfUdpEntries) {
  struct Case {
    std::string_view balance;
    Balance want;
  };
  const Case kCases[] = {
      {"first", Balance::first},
      {"round_robin", Balance::round_robin},
      {"least_connections", Balance::least_connections},
      {"client_address", Balance::client_address},
  };
  for (const Case& c : kCases) {
    // Doubled braces are fmt's escape for a literal brace, so `{{ address = 'c:3', weight = 3 }}`
    // reaches the reader as an inline table; only `'{}'` is filled in. The `connect` list mixes a
    // plain string with tables on purpose.
    auto config = read_config(
        fmt::format("[[proxy]]\nlisten = 'a:1'\nprotocol = 'udp'\nbalance = '{}'\nmax_fails = 2\n"
                    "fail_timeout = '30s'\nconnect = ['b:2', {{ address = 'c:3', weight = 3 }}, "
                    "{{ address = 'd:4', backup = true }}]\n",
                    c.balance));
    ASSERT_TRUE(config.has_value()) << config.error().display();
    const Proxy& p = (*config->proxy)[0];
    EXPECT_EQ(p.protocol, Protocol::udp);
    // The one expectation that changes from row to row, hence the mode in its message.
    EXPECT_EQ(p.balance, c.want) << c.balance;
    EXPECT_EQ(p.max_fails, 2);
    EXPECT_EQ(p.fail_timeout, milliseconds(30'000));
    // Guards the indexing of the second and third upstream below.
    ASSERT_EQ(p.upstreams.size(), 3U);
    EXPECT_EQ(p.upstreams[1].weight, 3);
    EXPECT_TRUE(p.upstreams[2].backup);
    // `connect` holds the addresses joined in document order, without weight or backup marks.
    EXPECT_EQ(p.connect, "b:2, c:3, d:4");
  }
}

// Pins the order of two checks that one entry can fail together: missing fields first, then keys
// of the wrong protocol.
TEST(ReadConfig, ProtocolKeyConflictsNameTheKeyAfterMissingFields) {
  // This entry has both faults, as it lacks `listen` and, being TCP by default, may not have
  // `udp_timeout`. Only the missing field is reported.
  auto missing = read_config("[[proxy]]\nudp_timeout = '5s'\n");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().reason, "missing field `listen`");
  // With `listen` and `connect` filled in, the same `udp_timeout` line now surfaces as the error.
  auto conflict = read_config("[[proxy]]\nlisten = 'a'\nconnect = 'b'\nudp_timeout = '5s'\n");
  ASSERT_FALSE(conflict.has_value());
  // The path names the array and the key but carries no index for the entry.
  EXPECT_EQ(conflict.error().key_path, (std::vector<std::string>{"proxy", "udp_timeout"}));
}

}  // namespace
}  // namespace vantor::config
