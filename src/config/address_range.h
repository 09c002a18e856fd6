// Address ranges as an entry's `allow` and `deny` lists write them: an IPv4 or IPv6 address,
// alone or with a CIDR prefix length, and for a link-local IPv6 range the zone of its link.
// Pure functions but for the interface look-up they are given; safe from any thread.
#pragma once

#include <asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace vantor::config {

// The addresses whose first `prefix` bits equal those of `address`. A link-local range with a
// zone carries the zone's interface index as the scope id of `address`, and holds addresses
// on that link only; without one (scope id 0), on every link.
struct AddressRange {
  asio::ip::address address;
  unsigned prefix = 0;
};

enum class RangeError {
  malformed,        // not an address, a prefix length that is not a decimal number, an empty zone
  prefix_too_long,  // more bits than the address has
  zone_not_link_local,  // a zone on a range that is not within fe80::/10
  unknown_zone,         // a zone that names no interface of this machine, or index 0
};

// The index of the network interface called `name`, or nothing when there is none.
using InterfaceLookup = std::optional<std::uint32_t> (*)(std::string_view name);

// Parses "10.0.0.7", "192.168.1.0/24", "::1", "2001:db8::/32", and link-local ranges with a
// zone: "fe80::1%eth0", "fe80::/64%2" or, as RFC 4007 writes it, "fe80::%2/64". A lone address
// is a range of one. IPv4 is four decimal parts without leading zeros. A zone of decimal
// digits is an interface index, taken as it is; any other zone is an interface's name, which
// `lookup` turns into its index now. Bits past the prefix may be set; they are ignored.
Result<AddressRange, RangeError> parse_range(std::string_view text, InterfaceLookup lookup);

// As above, looking interface names up in the system's list of this machine's interfaces.
Result<AddressRange, RangeError> parse_range(std::string_view text);

}  // namespace vantor::config
