/*
 * Decides whether a client may be served by comparing address prefixes bit by bit, first against
 * the allow list, then against the deny list, which wins.
 */
#include "proxy/client_policy.h"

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
  // A full-length prefix, such as 32 bits of IPv4, ends here, as a[whole] would lie past the last
  // byte.
  if (rest == 0) return true;
  // A 12-bit prefix leaves rest 4 and mask 0xF0, so second bytes 1 and 15 match but 1 and 16
  // differ.
  auto mask = static_cast<unsigned char>(0xFFU << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

bool any_holds(const std::vector<AddressRange>& ranges, const asio::ip::address& a) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [&](const AddressRange& r) { return holds(r, a); });
}

}  // namespace

bool holds(const AddressRange& range, const asio::ip::address& a) {
  if (range.address.is_v4() && a.is_v4()) {
    return same_prefix(range.address.to_v4().to_bytes(), a.to_v4().to_bytes(), range.prefix);
  }
  if (range.address.is_v6() && a.is_v6()) {
    return same_prefix(range.address.to_v6().to_bytes(), a.to_v6().to_bytes(), range.prefix);
  }
  return false;
}

bool admits(const ClientPolicy& policy, const asio::ip::address& client) {
  auto a = unmapped(client);
  if (policy.allow && !any_holds(*policy.allow, a)) return false;
  return !any_holds(policy.deny, a);
}

}  // namespace vantor::proxy
