/*
 * Two tables drive parse_range: the rows of the first must parse to a given address and prefix
 * length, the rows of the second must fail with a given RangeError. Rows do not depend on each
 * other, so a new case is one more line in the table that fits, and a failing check prints the
 * row's text.
 */
#include "config/address_range.h"

#include <gtest/gtest.h>

namespace vantor::config {
namespace {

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
  // The last rows show where the two errors part. "/999" has three digits, is read as a number and
  // exceeds 32, hence prefix_too_long; "/1000" has four, which small_decimal refuses before any
  // comparison, hence malformed.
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
      {"fe80::1%2", RangeError::malformed},
      {"1:2:3:4:5:6:7:8:9", RangeError::malformed},
      {"::g", RangeError::malformed},
      {"10.0.0.0/33", RangeError::prefix_too_long},
      {"10.0.0.0/999", RangeError::prefix_too_long},
      {"::/129", RangeError::prefix_too_long},
      {"::/1000", RangeError::malformed},
  };
  for (const Case& c : kCases) {
    auto range = parse_range(c.text);
    ASSERT_FALSE(range.has_value()) << c.text;
    EXPECT_EQ(range.error(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace vantor::config
