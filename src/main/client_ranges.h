// The address ranges of a configuration's `allow` and `deny` lists as the forwarders and the
// metrics endpoint judge clients by them. Pure function.
#pragma once

#include <vector>

#include "config/address_range.h"
#include "proxy/forwarder/client_policy.h"

namespace vantor::main {

inline std::vector<proxy::AddressRange> to_ranges(const std::vector<config::AddressRange>& ranges) {
  std::vector<proxy::AddressRange> out;
  out.reserve(ranges.size());
  for (const auto& r : ranges) out.push_back({r.address, r.prefix});
  return out;
}

}  // namespace vantor::main
