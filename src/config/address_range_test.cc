#include "config/address_range.h"

#include <gtest/gtest.h>

#include "platform/network_interface.h"

namespace vantor::config {
namespace {

std::optional<std::uint32_t> no_interfaces(std::string_view) { return std::nullopt; }

// Two interfaces, one with a name that holds a blank as Windows' aliases do.
std::optional<std::uint32_t> two_interfaces(std::string_view name) {
  if (name == "eth0") return 2;
  if (name == "Ethernet 2") return 7;
  return std::nullopt;
}

TEST(ParseRange, ReadsAddressesAndPrefixes) {
  struct Case {
    std::string_view text;
    std::string_view address;
    unsigned prefix;
  };
  const Case kCases[] = {
      {"10.0.0.7", "10.0.0.7", 32},
      {"192.168.1.0/24", "192.168.1.0", 24},
      {"0.0.0.0/0", "0.0.0.0", 0},
      {"10.1.2.3/8", "10.1.2.3", 8},  // bits past the prefix are ignored, not refused
      {"255.255.255.255/32", "255.255.255.255", 32},
      {"::1", "::1", 128},
      {"2001:db8::/32", "2001:db8::", 32},
      {"::/0", "::", 0},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1", 128},
      {"FE80::AB/10", "fe80::ab", 10},
      {"2001:db8::/128", "2001:db8::", 128},
  };
  for (const Case& c : kCases) {
    auto range = parse_range(c.text);
    ASSERT_TRUE(range.has_value()) << c.text;
    EXPECT_EQ(range->address, asio::ip::make_address(std::string(c.address))) << c.text;
    EXPECT_EQ(range->prefix, c.prefix) << c.text;
  }
}

TEST(ParseRange, RefusesWhatIsNoRange) {
  struct Case {
    std::string_view text;
    RangeError want;
  };
  const Case kCases[] = {
      {"", RangeError::malformed},
      {"10.0.0", RangeError::malformed},
      {"10.0.0.0.0", RangeError::malformed},
      {"10.0.0.256", RangeError::malformed},
      {"010.0.0.1", RangeError::malformed},
      {"10.0.0.1 ", RangeError::malformed},
      {" 10.0.0.1", RangeError::malformed},
      {"+1.0.0.1", RangeError::malformed},
      {"10.0.0.0/", RangeError::malformed},
      {"10.0.0.0/+8", RangeError::malformed},
      {"10.0.0.0/08", RangeError::malformed},
      {"10.0.0.0/8/8", RangeError::malformed},
      {"10.0.0.0/-1", RangeError::malformed},
      {"localhost", RangeError::malformed},
      {"[::1]", RangeError::malformed},
      {"1:2:3:4:5:6:7:8:9", RangeError::malformed},
      {"::g", RangeError::malformed},
      {"10.0.0.0/33", RangeError::prefix_too_long},
      {"10.0.0.0/999", RangeError::prefix_too_long},
      {"::/129", RangeError::prefix_too_long},
      {"::/1000", RangeError::malformed},
  };
  for (const Case& c : kCases) {
    auto range = parse_range(c.text, no_interfaces);
    ASSERT_FALSE(range.has_value()) << c.text;
    EXPECT_EQ(range.error(), c.want) << c.text;
  }
}

// A zone follows the address (RFC 4007's form) or the prefix, and its interface index becomes
// the scope id of the range's address; a link-local range without one keeps scope id 0.
TEST(ParseRange, ReadsZonesOfLinkLocalRanges) {
  struct Case {
    std::string_view text;
    std::string_view address;
    unsigned prefix;
    unsigned scope;
  };
  const Case kCases[] = {
      {"fe80::1%eth0", "fe80::1", 128, 2},
      {"fe80::/64%2", "fe80::", 64, 2},
      {"fe80::%2/64", "fe80::", 64, 2},
      {"fe80::/64%eth0", "fe80::", 64, 2},
      {"FE80::AB%Ethernet 2", "fe80::ab", 128, 7},
      {"fe80::/10%4294967295", "fe80::", 10, 4294967295U},
      {"febf:ffff::1/16%3", "febf:ffff::1", 16, 3},  // the last block within fe80::/10
      {"fe80::/64%99", "fe80::", 64, 99},            // an index is taken as it is written
      {"fe80::1", "fe80::1", 128, 0},                // no zone: every link
      {"fe80::/10", "fe80::", 10, 0},
  };
  for (const Case& c : kCases) {
    auto range = parse_range(c.text, two_interfaces);
    ASSERT_TRUE(range.has_value()) << c.text;
    ASSERT_TRUE(range->address.is_v6()) << c.text;
    auto want = asio::ip::make_address_v6(std::string(c.address));
    EXPECT_EQ(range->address.to_v6().to_bytes(), want.to_bytes()) << c.text;
    EXPECT_EQ(range->address.to_v6().scope_id(), c.scope) << c.text;
    EXPECT_EQ(range->prefix, c.prefix) << c.text;
  }
}

TEST(ParseRange, RefusesZonesThatNameNoLinkOrAreMisplaced) {
  struct Case {
    std::string_view text;
    RangeError want;
  };
  const Case kCases[] = {
      {"fe80::1%", RangeError::malformed},
      {"fe80::1%%2", RangeError::malformed},
      {"fe80::1%2%3", RangeError::malformed},
      {"fe80::%2/64%2", RangeError::malformed},
      {"fe80::/64%2/64", RangeError::malformed},
      {"%2", RangeError::malformed},
      {"fe80::1 %2", RangeError::malformed},
      {"fe80::/129%2", RangeError::prefix_too_long},
      {"10.0.0.1%eth0", RangeError::zone_not_link_local},
      {"169.254.0.0/16%eth0", RangeError::zone_not_link_local},
      {"2001:db8::1%2", RangeError::zone_not_link_local},
      {"::ffff:10.0.0.1%2", RangeError::zone_not_link_local},
      {"ff02::1%2", RangeError::zone_not_link_local},   // multicast: no client has it
      {"fe80::/9%2", RangeError::zone_not_link_local},  // more than link-local addresses
      {"::/0%eth0", RangeError::zone_not_link_local},
      {"fec0::1%2", RangeError::zone_not_link_local},
      {"fe80::1%eth1", RangeError::unknown_zone},
      {"fe80::1%ETH0", RangeError::unknown_zone},
      {"fe80::1%eth0 ", RangeError::unknown_zone},
      {"fe80::1%0", RangeError::unknown_zone},
      {"fe80::1%4294967296", RangeError::unknown_zone},
      {"fe80::1%-1", RangeError::unknown_zone},
  };
  for (const Case& c : kCases) {
    auto range = parse_range(c.text, two_interfaces);
    ASSERT_FALSE(range.has_value()) << c.text;
    EXPECT_EQ(range.error(), c.want) << c.text;
  }
}

TEST(ParseRange, LooksZoneNamesUpAmongThisMachinesInterfaces) {
  auto refused = parse_range("fe80::1%no-such-interface-here");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), RangeError::unknown_zone);
  // Linux and Wine both call the loopback interface "lo"; Windows has another name for it.
  auto lo = platform::interface_index("lo");
  if (!lo) GTEST_SKIP() << "this machine has no interface called lo";
  auto range = parse_range("fe80::/64%lo");
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->address.to_v6().scope_id(), *lo);
}

}  // namespace
}  // namespace vantor::config
