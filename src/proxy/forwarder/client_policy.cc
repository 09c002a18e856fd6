#include "proxy/forwarder/client_policy.h"

#include <algorithm>
#include <span>

namespace vantor::proxy {
namespace {

// True when the first `bits` bits of `a` and `b` are equal.
bool same_prefix(std::span<const unsigned char> a, std::span<const unsigned char> b,
                 unsigned bits) {
  std::size_t whole = bits / 8;
  if (!std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(whole), b.begin())) {
    return false;
  }
  unsigned rest = bits % 8;
  if (rest == 0) return true;
  auto mask = static_cast<unsigned char>(0xFFU << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

bool any_holds(const std::vector<AddressRange>& ranges, const asio::ip::address& a) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [&](const AddressRange& r) { return holds(r, a); });
}

// A range of mapped addresses as the IPv4 range it maps, so that it meets the IPv4 form in
// which clients are judged; any other range as it is.
AddressRange as_ipv4_range(const AddressRange& r) {
  if (!r.address.is_v6() || r.prefix < 96 || !r.address.to_v6().is_v4_mapped()) return r;
  return {asio::ip::make_address_v4(asio::ip::v4_mapped, r.address.to_v6()), r.prefix - 96};
}

}  // namespace

bool holds(const AddressRange& range, const asio::ip::address& a) {
  const auto r = as_ipv4_range(range);
  const auto client = unmapped(a);
  if (r.address.is_v4() && client.is_v4()) {
    return same_prefix(r.address.to_v4().to_bytes(), client.to_v4().to_bytes(), r.prefix);
  }
  if (r.address.is_v6() && client.is_v6()) {
    // A zone names one link; a client's scope id is the link it came from.
    const auto v6 = r.address.to_v6();
    if (v6.scope_id() != 0 && v6.scope_id() != client.to_v6().scope_id()) return false;
    return same_prefix(v6.to_bytes(), client.to_v6().to_bytes(), r.prefix);
  }
  return false;
}

bool admits(const ClientPolicy& policy, const asio::ip::address& client) {
  if (policy.allow && !any_holds(*policy.allow, client)) return false;
  return !any_holds(policy.deny, client);
}

bool listed_sender(const ClientPolicy& policy, const asio::ip::address& sender) {
  return policy.proxy_senders && any_holds(*policy.proxy_senders, sender);
}

}  // namespace vantor::proxy
