// Address ranges as an entry's `allow` and `deny` lists write them: an IPv4 or IPv6 address,
// alone or with a CIDR prefix length. Pure functions; safe from any thread.
#pragma once

#include <asio/ip/address.hpp>
#include <string_view>

#include "base/result.h"

namespace vantor::config {

// The addresses whose first `prefix` bits equal those of `address`.
struct AddressRange {
  asio::ip::address address;
  unsigned prefix = 0;
};

enum class RangeError {
  malformed,        // not an address, or a prefix length that is not a decimal number
  prefix_too_long,  // more bits than the address has
};

// Parses "10.0.0.7", "192.168.1.0/24", "::1", "2001:db8::/32". A lone address is a range of
// one. IPv4 is four decimal parts without leading zeros; IPv6 has no zone index. Bits past the
// prefix may be set; they are ignored.
Result<AddressRange, RangeError> parse_range(std::string_view text);

}  // namespace vantor::config
