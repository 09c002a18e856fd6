/*
 * Feeds whole TOML documents to read_config and checks the Config or the error that comes back.
 * Two helpers shrink a result for comparison: one to its displayed error text, the other to the
 * listen and connect pairs of its entries. The error tests are tables of documents with expected
 * text; where the full display is compared, line, column, carets and wording all count, while
 * other tests look at the reason or key path alone. Each test builds its own documents, so they
 * can run in any order.
 */
#include "config/schema.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vantor::config {
namespace {

// The error text of reading `doc`, or "ok".
std::string error_text(std::string_view doc) {
  auto result = read_config(doc);
  // A document that reads without error gives "ok", so a case that should have failed shows up as
  // a plain text mismatch instead of a read of an error that is not there.
  return result ? "ok" : result.error().display();
}

// Pairs each entry's listen with its connect, in the order the entries are stored. It dereferences
// the optional proxy list, so the caller must know that the document had a proxy key.
std::vector<std::pair<std::string, std::string>> entries(const Config& c) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Proxy& p : *c.proxy) out.emplace_back(p.listen, p.connect);
  return out;
}

TEST(ReadConfig, ReadsBothEntryFormsInFileOrderIgnoringUnknownKeys) {
  // One array mixes both entry forms. The table form carries an unknown key with nested values,
  // and the array form has two elements past the pair, an integer and a table, which must be
  // ignored whatever their type. The root's title and owner are unknown keys too.
  auto config = read_config(
      "title = 'mine'\n"
      "proxy = [{ listen = ' a:1 ', connect = \"\"\"b:2\"\"\", extra = [1, {x = 2}] },\n"
      "         ['c:3', 'd:4', 5, {}]]\n"
      "[owner]\nwhen = 1979-05-27\n[[owner.pets]]\nname = 'x'\n");
  ASSERT_TRUE(config.has_value()) << config.error().display();
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The spaces in " a:1 " are kept: strings are stored as written, without trimming.
  EXPECT_EQ(entries(*config), (Pairs{{" a:1 ", "b:2"}, {"c:3", "d:4"}}));

  auto sections = read_config(
      "[[proxy]]\nconnect = ''\nlisten = \"\\u0041:1\"\nnote = 3\n[proxy.sub]\nk = 1\n"
      "[[proxy]]\nlisten = 'e'\nconnect = 'f'\n");
  ASSERT_TRUE(sections.has_value()) << sections.error().display();
  EXPECT_EQ(entries(*sections), (Pairs{{"A:1", ""}, {"e", "f"}}));
}

TEST(ReadConfig, AbsentProxyDiffersFromEmptyList) {
  // A proxy key inside another table must not count. If it were picked up, its integer value would
  // also fail as a non-sequence, so this document would not read at all.
  auto absent = read_config("# nothing here\n[other]\nproxy = 1\n");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->proxy.has_value());
  auto empty_file = read_config("");
  ASSERT_TRUE(empty_file.has_value());
  EXPECT_FALSE(empty_file->proxy.has_value());
  // An empty array is a list that is present with no entries, which callers can tell apart from a
  // missing key.
  auto empty = read_config("proxy = []\n");
  ASSERT_TRUE(empty.has_value());
  ASSERT_TRUE(empty->proxy.has_value());
  EXPECT_TRUE(empty->proxy->empty());
}

TEST(ReadConfig, TypeErrorsDescribeTheValueFound) {
  struct Case {
    std::string_view value;
    std::string_view found;
  };
  // Shown as the root's `proxy`, which wants a sequence, and as `listen`, which wants a string.
  const Case kCases[] = {
      {"8080", "integer `8080`"},
      {"0x10", "integer `16`"},
      {"2.5", "floating point `2.5`"},
      {"1e3", "floating point `1000.0`"},
      {"-0.0", "floating point `-0.0`"},
      {"1e-7", "floating point `0.0000001`"},
      {"-inf", "floating point `-inf`"},
      {"true", "boolean `true`"},
      {"\"q\\\"b\\\\\\t\\n\\u0001\\u007f\\u0085é\"",
       "string \"q\\\"b\\\\\\t\\n\\u{1}\\u{7f}\\u{85}é\""},
      {"'C:\\dir'", "string \"C:\\\\dir\""},
      {"{}", "map"},
      {"{ listen = 'a', connect = 'b' }", "map"},
      {"1979-05-27", "map"},
      {"07:32:00", "map"},
      {"1979-05-27T07:32:00Z", "map"},
  };
  for (const Case& c : kCases) {
    auto root = read_config(fmt::format("proxy = {}\n", c.value));
    ASSERT_FALSE(root.has_value()) << c.value;
    EXPECT_EQ(root.error().reason, fmt::format("invalid type: {}, expected a sequence", c.found));
    // Strings are what listen accepts, so such a document would fail later, for its missing
    // connect, with a different reason. Values named map are checked only as the root's proxy.
    if (c.found.starts_with("string") || c.found == "map") continue;
    auto listen = read_config(fmt::format("[[proxy]]\nlisten = {}\n", c.value));
    ASSERT_FALSE(listen.has_value()) << c.value;
    EXPECT_EQ(listen.error().reason, fmt::format("invalid type: {}, expected a string", c.found));
  }
  // A sequence cannot join the table above, because proxy accepts one and the first half of the
  // loop would not get its type error.
  auto array = read_config("[[proxy]]\nlisten = [1]\n");
  ASSERT_FALSE(array.has_value());
  EXPECT_EQ(array.error().reason, "invalid type: sequence, expected a string");
}

// Compares the whole display, so a shifted span fails as surely as changed wording.
TEST(ReadConfig, SchemaErrorsQuoteTheOffendingText) {
  struct Case {
    std::string_view doc;
    std::string_view want;
  };
  // Where the carets stand depends on the kind of error. A missing field has no value to point at,
  // so the entry's header or inline table is marked instead. With both fields missing, listen is
  // the one named. When connect = 1 stands before listen = 2, connect is reported, since keys are
  // read in file order. A span that runs over several lines is underlined on its first line only:
  // the array ['a', closed on the next line gets five carets. A repeated key is marked at its
  // second occurrence.
  const Case kCases[] = {
      {"# one\n\n[[proxy]]\nlisten = \"a\"\n",
       "TOML parse error at line 3, column 1\n  |\n3 | [[proxy]]\n  | ^^^^^^^^^\n"
       "missing field `connect`\n"},
      {"[[proxy]]\nextra = 1\n",
       "TOML parse error at line 1, column 1\n  |\n1 | [[proxy]]\n  | ^^^^^^^^^\n"
       "missing field `listen`\n"},
      {"proxy = [ {connect = 'b'} ]\n",
       "TOML parse error at line 1, column 11\n  |\n1 | proxy = [ {connect = 'b'} ]\n"
       "  |           ^^^^^^^^^^^^^^^\nmissing field `listen`\n"},
      {"[[proxy]]\nconnect = 1\nlisten = 2\n",
       "TOML parse error at line 2, column 11\n  |\n2 | connect = 1\n  |           ^\n"
       "invalid type: integer `1`, expected a string or a sequence\n"},
      {"[[proxy]]\nconnect = 1\n",
       "TOML parse error at line 2, column 11\n  |\n2 | connect = 1\n  |           ^\n"
       "invalid type: integer `1`, expected a string or a sequence\n"},
      {"[proxy]\nlisten = 'a'\n",
       "TOML parse error at line 1, column 1\n  |\n1 | [proxy]\n  | ^^^^^^^\n"
       "invalid type: map, expected a sequence\n"},
      {"[proxy.a]\n",
       "TOML parse error at line 1, column 2\n  |\n1 | [proxy.a]\n  |  ^^^^^\n"
       "invalid type: map, expected a sequence\n"},
      {"proxy = 'x'\n",
       "TOML parse error at line 1, column 9\n  |\n1 | proxy = 'x'\n  |         ^^^\n"
       "invalid type: string \"x\", expected a sequence\n"},
      {"proxy = [1.5]\n",
       "TOML parse error at line 1, column 10\n  |\n1 | proxy = [1.5]\n  |          ^^^\n"
       "invalid type: floating point `1.5`, expected struct Proxy\n"},
      {"proxy = [['a']]\n",
       "TOML parse error at line 1, column 10\n  |\n1 | proxy = [['a']]\n  |          ^^^^^\n"
       "invalid length 1, expected struct Proxy with 2 elements\n"},
      {"proxy = [\n[]]\n",
       "TOML parse error at line 2, column 1\n  |\n2 | []]\n  | ^^\n"
       "invalid length 0, expected struct Proxy with 2 elements\n"},
      {"proxy = [\n['a',\n]]\n",
       "TOML parse error at line 2, column 1\n  |\n2 | ['a',\n  | ^^^^^\n"
       "invalid length 1, expected struct Proxy with 2 elements\n"},
      {"proxy = [[false]]\n",
       "TOML parse error at line 1, column 11\n  |\n1 | proxy = [[false]]\n  |           ^^^^^\n"
       "invalid type: boolean `false`, expected a string\n"},
      {"proxy = [['a', 2]]\n",
       "TOML parse error at line 1, column 16\n  |\n1 | proxy = [['a', 2]]\n  |                ^\n"
       "invalid type: integer `2`, expected a string\n"},
      {"[[proxy]]\nlisten = 'a'\nlisten = 'b'\n",
       "TOML parse error at line 3, column 1\n  |\n3 | listen = 'b'\n  | ^\n"
       "duplicate key `listen` in table `proxy`\n"},
  };
  for (const Case& c : kCases) EXPECT_EQ(error_text(c.doc), c.want) << c.doc;
}

TEST(ReadConfig, KeyPathLeadsFromTheRootToTheFailingValue) {
  // A document that must fail and the keys leading to the failing value, outermost first.
  struct Case {
    std::string_view doc;
    std::vector<std::string> key_path;
  };
  // Array positions leave no trace in the path: a bad entry, or a bad element inside an array
  // entry, yields just "proxy". A missing field also stops at "proxy", because no key exists for
  // it. The empty connect sequence is an error of the connect value itself, so that key is
  // appended.
  const Case kCases[] = {
      {"proxy = 1\n", {"proxy"}},          {"proxy = [1]\n", {"proxy"}},
      {"[[proxy]]\n", {"proxy"}},          {"[[proxy]]\nconnect = []\n", {"proxy", "connect"}},
      {"proxy = [[1, 'b']]\n", {"proxy"}},
  };
  for (const Case& c : kCases) {
    auto result = read_config(c.doc);
    ASSERT_FALSE(result.has_value()) << c.doc;
    EXPECT_EQ(result.error().key_path, c.key_path) << c.doc;
    // The error carries the entire input, not just the line it quotes.
    EXPECT_EQ(result.error().document, std::string(c.doc));
  }
}

TEST(ReadConfig, ReadsClientKeysOfTableEntries) {
  // Three entries cover the states of the client keys: all absent, filled lists with v2, and an
  // empty allow with v1 plus accept_proxy_protocol.
  auto config = read_config(
      "[[proxy]]\nlisten = 'a'\nconnect = 'b'\n"
      "[[proxy]]\nlisten = 'c'\nconnect = 'd'\nallow = ['10.0.0.0/8', '::1']\n"
      "deny = ['10.0.0.7']\nproxy_protocol = 'v2'\n"
      "[[proxy]]\nlisten = 'e'\nconnect = 'f'\nallow = []\nproxy_protocol = 'v1'\n"
      "accept_proxy_protocol = ['10.0.0.0/8', '::ffff:192.0.2.0/120']\n");
  ASSERT_TRUE(config.has_value()) << config.error().display();
  const auto& p = *config->proxy;
  ASSERT_EQ(p.size(), 3U);
  // An absent allow is an empty optional, not an empty list, because the two mean different
  // things, as the third entry shows. An absent deny needs no such distinction and is simply an
  // empty list.
  EXPECT_FALSE(p[0].allow.has_value());
  EXPECT_TRUE(p[0].deny.empty());
  EXPECT_EQ(p[0].proxy_protocol, ProxyProtocol::none);
  EXPECT_FALSE(p[0].accept_proxy_protocol.has_value());
  // Setting proxy_protocol on an entry must leave accept_proxy_protocol unset; the two keys are
  // independent.
  EXPECT_FALSE(p[1].accept_proxy_protocol.has_value());
  ASSERT_TRUE(p[1].allow.has_value());
  ASSERT_EQ(p[1].allow->size(), 2U);
  EXPECT_EQ((*p[1].allow)[0].address, asio::ip::make_address("10.0.0.0"));
  EXPECT_EQ((*p[1].allow)[0].prefix, 8U);
  EXPECT_EQ((*p[1].allow)[1].address, asio::ip::make_address("::1"));
  EXPECT_EQ((*p[1].allow)[1].prefix, 128U);
  ASSERT_EQ(p[1].deny.size(), 1U);
  EXPECT_EQ(p[1].deny[0].prefix, 32U);
  EXPECT_EQ(p[1].proxy_protocol, ProxyProtocol::v2);
  ASSERT_TRUE(p[2].allow.has_value());  // present and empty: nobody is served
  EXPECT_TRUE(p[2].allow->empty());
  EXPECT_EQ(p[2].proxy_protocol, ProxyProtocol::v1);
  ASSERT_TRUE(p[2].accept_proxy_protocol.has_value());
  ASSERT_EQ(p[2].accept_proxy_protocol->size(), 2U);
  EXPECT_EQ((*p[2].accept_proxy_protocol)[0].address, asio::ip::make_address("10.0.0.0"));
  EXPECT_EQ((*p[2].accept_proxy_protocol)[0].prefix, 8U);
  EXPECT_EQ((*p[2].accept_proxy_protocol)[1].address, asio::ip::make_address("::ffff:192.0.2.0"));
  EXPECT_EQ((*p[2].accept_proxy_protocol)[1].prefix, 120U);
}

// These entries lack listen and connect, yet the bad value must be what is reported.
TEST(ReadConfig, ClientKeyErrorsQuoteTheOffendingValue) {
  struct Case {
    std::string_view doc;
    std::string_view want;
  };
  const Case kCases[] = {
      {"[[proxy]]\nproxy_protocol = 'v3'\n",
       "TOML parse error at line 2, column 18\n  |\n2 | proxy_protocol = 'v3'\n"
       "  |                  ^^^^\ninvalid value: string \"v3\", expected `v1` or `v2`\n"},
      {"[[proxy]]\nproxy_protocol = 1\n",
       "TOML parse error at line 2, column 18\n  |\n2 | proxy_protocol = 1\n"
       "  |                  ^\ninvalid type: integer `1`, expected a string\n"},
      {"[[proxy]]\nallow = ['10.0.0.0/8', '10.0.0']\n",
       "TOML parse error at line 2, column 24\n  |\n2 | allow = ['10.0.0.0/8', '10.0.0']\n"
       "  |                        ^^^^^^^^\n"
       "invalid value: string \"10.0.0\", expected an IP address or CIDR range\n"},
      {"[[proxy]]\ndeny = ['10.0.0.0/33']\n",
       "TOML parse error at line 2, column 9\n  |\n2 | deny = ['10.0.0.0/33']\n"
       "  |         ^^^^^^^^^^^^^\n"
       "invalid value: string \"10.0.0.0/33\", expected a prefix length of at most 32 for an "
       "IPv4 address\n"},
      {"[[proxy]]\nallow = ['2001:db8::/129']\n",
       "TOML parse error at line 2, column 10\n  |\n2 | allow = ['2001:db8::/129']\n"
       "  |          ^^^^^^^^^^^^^^^^\n"
       "invalid value: string \"2001:db8::/129\", expected a prefix length of at most 128 for "
       "an IPv6 address\n"},
      {"[[proxy]]\nallow = ['fe80::1%no-such-interface']\n",
       "TOML parse error at line 2, column 10\n  |\n2 | allow = ['fe80::1%no-such-interface']\n"
       "  |          ^^^^^^^^^^^^^^^^^^^^^^^^^^^\n"
       "invalid value: string \"fe80::1%no-such-interface\", expected a zone that is an "
       "interface index or the name of a network interface of this machine\n"},
      {"[[proxy]]\ndeny = ['fe80::/64%0']\n",
       "TOML parse error at line 2, column 9\n  |\n2 | deny = ['fe80::/64%0']\n"
       "  |         ^^^^^^^^^^^^^\n"
       "invalid value: string \"fe80::/64%0\", expected a zone that is an interface index or "
       "the name of a network interface of this machine\n"},
      {"[[proxy]]\ndeny = ['10.0.0.0/8', '192.0.2.1%eth0']\n",
       "TOML parse error at line 2, column 23\n  |\n2 | deny = ['10.0.0.0/8', '192.0.2.1%eth0']\n"
       "  |                       ^^^^^^^^^^^^^^^^\n"
       "invalid value: string \"192.0.2.1%eth0\", expected a zone only on a link-local IPv6 "
       "range (within fe80::/10)\n"},
      {"[[proxy]]\nallow = ['fe80::1%']\n",
       "TOML parse error at line 2, column 10\n  |\n2 | allow = ['fe80::1%']\n"
       "  |          ^^^^^^^^^^\n"
       "invalid value: string \"fe80::1%\", expected an IP address or CIDR range\n"},
      {"[[proxy]]\nallow = '10.0.0.1'\n",
       "TOML parse error at line 2, column 9\n  |\n2 | allow = '10.0.0.1'\n"
       "  |         ^^^^^^^^^^\ninvalid type: string \"10.0.0.1\", expected a sequence\n"},
      {"[[proxy]]\ndeny = [10]\n",
       "TOML parse error at line 2, column 9\n  |\n2 | deny = [10]\n"
       "  |         ^^\ninvalid type: integer `10`, expected a string\n"},
      {"[[proxy]]\naccept_proxy_protocol = ['10.0.0.0/8', 'lb.example']\n",
       "TOML parse error at line 2, column 40\n  |\n"
       "2 | accept_proxy_protocol = ['10.0.0.0/8', 'lb.example']\n"
       "  |                                        ^^^^^^^^^^^^\n"
       "invalid value: string \"lb.example\", expected an IP address or CIDR range\n"},
      {"[[proxy]]\naccept_proxy_protocol = ['10.0.0.0/40']\n",
       "TOML parse error at line 2, column 26\n  |\n"
       "2 | accept_proxy_protocol = ['10.0.0.0/40']\n"
       "  |                          ^^^^^^^^^^^^^\n"
       "invalid value: string \"10.0.0.0/40\", expected a prefix length of at most 32 for an "
       "IPv4 address\n"},
      {"[[proxy]]\naccept_proxy_protocol = ['192.0.2.1%eth0']\n",
       "TOML parse error at line 2, column 26\n  |\n"
       "2 | accept_proxy_protocol = ['192.0.2.1%eth0']\n"
       "  |                          ^^^^^^^^^^^^^^^^\n"
       "invalid value: string \"192.0.2.1%eth0\", expected a zone only on a link-local IPv6 "
       "range (within fe80::/10)\n"},
      {"[[proxy]]\naccept_proxy_protocol = true\n",
       "TOML parse error at line 2, column 25\n  |\n2 | accept_proxy_protocol = true\n"
       "  |                         ^^^^\ninvalid type: boolean `true`, expected a sequence\n"},
      {"[[proxy]]\naccept_proxy_protocol = '10.0.0.0/8'\n",
       "TOML parse error at line 2, column 25\n  |\n2 | accept_proxy_protocol = '10.0.0.0/8'\n"
       "  |                         ^^^^^^^^^^^^\n"
       "invalid type: string \"10.0.0.0/8\", expected a sequence\n"},
  };
  for (const Case& c : kCases) EXPECT_EQ(error_text(c.doc), c.want) << c.doc;
}

TEST(ReadConfig, ReadsTheMetricsTable) {
  // A document without the table leaves metrics unset, so no default listen address appears.
  auto none = read_config("proxy = []\n");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->metrics.has_value());
  // The table takes the same allow and deny lists as a proxy entry and likewise ignores unknown
  // keys. No proxy key is needed beside it.
  auto some = read_config(
      "[metrics]\nlisten = '127.0.0.1:9464'\nallow = ['127.0.0.0/8', '::1']\ndeny = ['127.0.0.2']\n"
      "other = 1\n");
  ASSERT_TRUE(some.has_value()) << some.error().display();
  ASSERT_TRUE(some->metrics.has_value());
  EXPECT_EQ(some->metrics->listen, "127.0.0.1:9464");
  ASSERT_TRUE(some->metrics->allow.has_value());
  EXPECT_EQ(some->metrics->allow->size(), 2u);
  EXPECT_EQ(some->metrics->deny.size(), 1u);
  struct Case {
    std::string_view doc;
    std::string_view want;
  };
  // An empty allow is valid, so the first document fails only for its missing listen, marked at
  // the table header. A value that is not a table names struct Metrics as what was expected. The
  // last case shows that a list element is marked here just as in a proxy entry.
  const Case kCases[] = {
      {"[metrics]\nallow = []\n",
       "TOML parse error at line 1, column 1\n  |\n1 | [metrics]\n"
       "  | ^^^^^^^^^\nmissing field `listen`\n"},
      {"metrics = 1\n",
       "TOML parse error at line 1, column 11\n  |\n1 | metrics = 1\n"
       "  |           ^\ninvalid type: integer `1`, expected struct Metrics\n"},
      {"[metrics]\nlisten = 5\n",
       "TOML parse error at line 2, column 10\n  |\n2 | listen = 5\n"
       "  |          ^\ninvalid type: integer `5`, expected a string\n"},
      {"[metrics]\nlisten = 'a:1'\nallow = ['x']\n",
       "TOML parse error at line 3, column 10\n  |\n3 | allow = ['x']\n  |          ^^^\n"
       "invalid value: string \"x\", expected an IP address or CIDR range\n"},
  };
  for (const Case& c : kCases) EXPECT_EQ(error_text(c.doc), c.want) << c.doc;
}

TEST(ReadConfig, ReadsZonesAndMappedRanges) {
  // The zone may follow the prefix length, as in fe80::/64%2, or the address, as in fe80::1%3/128.
  // Both spellings must end up as an address with a scope id and a separate prefix.
  auto config = read_config(
      "[[proxy]]\nlisten = 'a'\nconnect = 'b'\n"
      "allow = ['fe80::/64%2', 'fe80::1%3/128', 'fe80::7']\ndeny = ['::ffff:10.0.0.0/104']\n");
  ASSERT_TRUE(config.has_value()) << config.error().display();
  const auto& p = (*config->proxy)[0];
  ASSERT_EQ(p.allow->size(), 3U);
  // The expected address carries scope id 2, so a reader that dropped the zone would fail the
  // comparison.
  EXPECT_EQ((*p.allow)[0].address, asio::ip::make_address("fe80::%2"));
  EXPECT_EQ((*p.allow)[0].prefix, 64U);
  EXPECT_EQ((*p.allow)[1].address, asio::ip::make_address("fe80::1%3"));
  EXPECT_EQ((*p.allow)[1].prefix, 128U);
  EXPECT_EQ((*p.allow)[2].address, asio::ip::make_address("fe80::7"));  // scope id 0
  ASSERT_EQ(p.deny.size(), 1U);
  EXPECT_EQ(p.deny[0].address, asio::ip::make_address("::ffff:10.0.0.0"));
  // 104 is counted over the whole mapped address, 96 fixed bits and then 8 of the IPv4 part, and
  // is stored as written.
  EXPECT_EQ(p.deny[0].prefix, 104U);
}

// The entry has two kinds of problem: a bad allow value and no listen or connect. The path must
// end in "allow", which shows that the keys present are read before missing fields are looked for;
// a missing field would leave just "proxy".
TEST(ReadConfig, ClientKeysErrorBeforeMissingFields) {
  auto result = read_config("[[proxy]]\nallow = ['x']\n");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().key_path, (std::vector<std::string>{"proxy", "allow"}));
}

}  // namespace
}  // namespace vantor::config
