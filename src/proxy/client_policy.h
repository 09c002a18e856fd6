// Who an entry serves and what its upstream is told about each client: address ranges to
// allow and deny, and the PROXY protocol header to send first. Plain values, read-only once
// made; safe from any thread.
#pragma once

#include <asio/ip/address.hpp>
#include <optional>
#include <vector>

#include "proxy/proxy_header.h"

namespace vantor::proxy {

// The addresses whose first `prefix` bits equal those of `address`; IPv4 or IPv6.
struct AddressRange {
  asio::ip::address address;
  unsigned prefix = 0;
};

struct ClientPolicy {
  std::optional<std::vector<AddressRange>> allow;  // absent: every address not denied
  std::vector<AddressRange> deny;
  HeaderVersion header = HeaderVersion::none;
};

// True when `range` holds `a`. IPv4 ranges hold IPv4 addresses only, IPv6 ranges IPv6 ones.
bool holds(const AddressRange& range, const asio::ip::address& a);

// True when `policy` serves a client at `client`: `allow` is absent or holds it, and no range
// of `deny` does. An IPv4-mapped IPv6 address is judged as the IPv4 address it carries.
bool admits(const ClientPolicy& policy, const asio::ip::address& client);

}  // namespace vantor::proxy
