/*
 * Checks address printing and parsing with tables of cases. The printing cases build their
 * endpoints from numbers, so they don't depend on the parser. The accepted texts are parsed and
 * printed again, so that table relies on to_text being right and shows how different spellings
 * lead to one canonical form. Rejected texts and lone port numbers have tables of their own.
 */
#include "proxy/address.h"

#include <array>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vantor::proxy {
namespace {

// Takes the groups in the order they are written and stores each with its high byte first. A group
// must fit in 16 bits, since higher bits are cut off.
asio::ip::address_v6 v6(std::array<unsigned, 8> groups, asio::ip::scope_id_type scope = 0) {
  asio::ip::address_v6::bytes_type bytes{};
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[2 * i] = static_cast<unsigned char>(groups[i] >> 8);
    bytes[2 * i + 1] = static_cast<unsigned char>(groups[i] & 0xff);
  }
  return asio::ip::address_v6(bytes, scope);
}

TEST(SocketAddressText, FollowsRfc5952) {
  struct Case {
    Endpoint endpoint;
    const char* want;
  };
  // The mapped address needs ffff in the sixth group: with zero there, the same last 32 bits print
  // as c000:201 instead of 192.0.2.1.
  const Case kCases[] = {
      {{asio::ip::make_address_v4("127.0.0.1"), 80}, "127.0.0.1:80"},
      {{asio::ip::address_v4::any(), 0}, "0.0.0.0:0"},
      {{asio::ip::address_v4::broadcast(), 65535}, "255.255.255.255:65535"},
      {{v6({0, 0, 0, 0, 0, 0, 0, 1}), 8080}, "[::1]:8080"},
      {{v6({0, 0, 0, 0, 0, 0, 0, 0}), 0}, "[::]:0"},
      {{v6({1, 0, 0, 0, 0, 0, 0, 0}), 1}, "[1::]:1"},
      // Lower case, no leading zeros in a group.
      {{v6({0x2001, 0xDB8, 0, 0, 0, 0, 0, 0xABCD}), 443}, "[2001:db8::abcd]:443"},
      // The longest run is compressed; on a tie the first.
      {{v6({0x2001, 0, 0, 1, 0, 0, 0, 1}), 1}, "[2001:0:0:1::1]:1"},
      {{v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), 1}, "[2001:db8::1:0:0:1]:1"},
      // A single zero group is never compressed.
      {{v6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), 1}, "[2001:db8:0:1:1:1:1:1]:1"},
      {{v6({0, 2, 3, 4, 5, 6, 7, 8}), 1}, "[0:2:3:4:5:6:7:8]:1"},
      {{v6({1, 2, 3, 4, 5, 6, 7, 0}), 1}, "[1:2:3:4:5:6:7:0]:1"},
      // IPv4-mapped addresses end in dotted form; other embeddings do not.
      {{v6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201}), 5}, "[::ffff:192.0.2.1]:5"},
      {{v6({0, 0, 0, 0, 0, 0, 0xc000, 0x0201}), 5}, "[::c000:201]:5"},
      // The zone index appears only when it is not zero.
      {{v6({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 2), 80}, "[fe80::1%2]:80"},
      {{v6({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 0), 80}, "[fe80::1]:80"},
  };
  for (const Case& c : kCases) EXPECT_EQ(to_text(c.endpoint), c.want);
}

TEST(ParseSocketAddress, AcceptsNumericForms) {
  struct Case {
    const char* text;
    const char* want;  // as to_text shows the result
  };
  const Case kCases[] = {
      {"1.2.3.4:80", "1.2.3.4:80"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"1.2.3.4:0080", "1.2.3.4:80"},
      {"[::1]:80", "[::1]:80"},
      {"[::]:1", "[::]:1"},
      {"[2001:DB8:0:0:0:0:0:1]:443", "[2001:db8::1]:443"},
      {"[2001:db8:0000:1:1:1:1:1]:1", "[2001:db8:0:1:1:1:1:1]:1"},
      {"[fe80::1%2]:80", "[fe80::1%2]:80"},
      {"[fe80::1%0]:80", "[fe80::1]:80"},
      {"[::ffff:1.2.3.4]:5", "[::ffff:1.2.3.4]:5"},
      {"[1:2:3:4:5:6:1.2.3.4]:5", "[1:2:3:4:5:6:102:304]:5"},
      {"[1:2:3:4:5:6:7::]:1", "[1:2:3:4:5:6:7:0]:1"},
      {"[::2:3:4:5:6:7:8]:1", "[0:2:3:4:5:6:7:8]:1"},
  };
  for (const Case& c : kCases) {
    auto e = parse_socket_address(c.text);
    // Must be an assertion, not an expectation, because the next line dereferences the result.
    ASSERT_TRUE(e.has_value()) << c.text;
    EXPECT_EQ(to_text(*e), c.want) << c.text;
  }
}

TEST(ParseSocketAddress, RejectsEverythingElse) {
  // Many entries sit just past a limit: port 65536, zone 4294967296 (one more than 32 bits hold),
  // nine groups, or eight groups that leave the "::" nothing to stand for. Others have the right
  // pieces in the wrong place, such as a dotted part before the gap or spaces around the text.
  const char* const kCases[] = {
      "",
      "localhost:80",
      "1.2.3.4",
      "1.2.3.4:",
      "1.2.3.4:65536",
      "1.2.3.4:+80",
      "1.2.3.4:-1",
      "01.2.3.4:80",
      "256.1.1.1:80",
      "1.2.3:80",
      "1.2.3.4.5:80",
      " 1.2.3.4:80",
      "1.2.3.4:80 ",
      "::1:80",
      "[::1]",
      "[::1]80",
      "[::1]:",
      "[::1]:99999",
      "[1::2::3]:80",
      "[:::]:80",
      "[:1::]:80",
      "[1:2:3:4:5:6:7:8:9]:80",
      "[1:2:3:4:5:6:7]:80",
      "[1:2:3:4:5:6:7:8::]:80",
      "[12345::]:80",
      "[g::]:80",
      "[1.2.3.4::]:80",
      "[::1.2.3]:80",
      "[fe80::1%eth0]:80",
      "[fe80::1%]:80",
      "[fe80::1%4294967296]:80",
      "[1.2.3.4]:80",
  };
  // The text is added to the message because a bare failure wouldn't tell which entry was
  // accepted.
  for (const char* text : kCases) EXPECT_FALSE(parse_socket_address(text).has_value()) << text;
}

TEST(ParsePort, DecimalWithOptionalPlus) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> want;
  };
  // Leading zeros don't count against the limit, as the value is checked and not the number of
  // digits. A sign without digits is no number, and "0x10" fails at the 'x' because only decimal
  // is read.
  const Case kCases[] = {
      {"0", 0},
      {"80", 80},
      {"+80", 80},
      {"0080", 80},
      {"65535", 65535},
      {"65536", std::nullopt},
      {"99999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {"8 0", std::nullopt},
      {"0x10", std::nullopt},
      {" 80", std::nullopt},
      {"80a", std::nullopt},
  };
  for (const Case& c : kCases) EXPECT_EQ(parse_port(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace vantor::proxy
