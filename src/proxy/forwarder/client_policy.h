// Who an entry serves and what its upstream is told about each client: address ranges to
// allow and deny, and the PROXY protocol header to send first. Plain values, read-only once
// made; safe from any thread.
#pragma once

#include <asio/ip/address.hpp>
#include <optional>
#include <vector>

#include "proxy/relay/proxy_header.h"

namespace vantor::proxy {

// The addresses whose first `prefix` bits equal those of `address`; IPv4 or IPv6. When
// `address` has a scope id (a link-local range with a zone), only addresses with that scope id,
// on that link; without one, addresses of any scope.
struct AddressRange {
  asio::ip::address address;
  unsigned prefix = 0;
};

struct ClientPolicy {
  std::optional<std::vector<AddressRange>> allow;  // absent: every address not denied
  std::vector<AddressRange> deny;
  HeaderVersion header = HeaderVersion::none;
  // The load balancers that may connect, each beginning with a PROXY header that names the
  // client, which `allow` and `deny` then judge. Absent: clients connect themselves, and
  // nothing is read before their bytes.
  std::optional<std::vector<AddressRange>> proxy_senders;
};

// True when `range` holds `a`. An IPv4 address and its IPv4-mapped form (::ffff:a.b.c.d) are
// one address here, and a range of mapped addresses (a prefix of 96 bits or more within
// ::ffff:0:0/96) is the IPv4 range it maps: ::ffff:10.0.0.0/104 holds what 10.0.0.0/8 holds,
// ::ffff:0:0/96 every IPv4 address. Any other IPv6 range holds IPv6 addresses only (::/0 no
// IPv4 address), and IPv4 ranges hold no IPv6 address.
bool holds(const AddressRange& range, const asio::ip::address& a);

// True when `policy` serves a client at `client`: `allow` is absent or holds it, and no range
// of `deny` does. A client that reached an IPv6 socket from IPv4 is judged as it would be on an
// IPv4 socket, whichever form its ranges are written in.
bool admits(const ClientPolicy& policy, const asio::ip::address& client);

// True when `proxy_senders` of `policy` lists `sender`, read as `allow` is read.
bool listed_sender(const ClientPolicy& policy, const asio::ip::address& sender);

}  // namespace vantor::proxy
