// The PROXY protocol header that tells an upstream who the client is, in the text (v1) and
// binary (v2) forms of the public protocol. Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "proxy/address.h"

namespace vantor::proxy {

// The header sent to the upstream before the client's bytes.
enum class HeaderVersion { none, v1, v2 };

// The longest v1 header, its closing CR LF included.
inline constexpr std::size_t kV1HeaderMax = 107;
// The bytes that open a v2 header, followed by its version and command, its family and
// transport, and the length of the rest (big-endian): 16 bytes in all.
inline constexpr std::array<std::uint8_t, 12> kV2Signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                              0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
inline constexpr std::size_t kV2FixedSize = 16;

// A header: at most 107 bytes for v1, 52 for v2.
struct ProxyHeader {
  std::array<std::uint8_t, 108> bytes{};
  std::size_t size = 0;
};

// The header of `version` (not `none`) for a connection from `client` to `local`, the address
// the client connected to. IPv4-mapped addresses are carried as IPv4; when the two addresses
// are of different families, the header says the addresses are unknown.
ProxyHeader make_proxy_header(HeaderVersion version, const Endpoint& client, const Endpoint& local);

// The IPv4 address an IPv4-mapped IPv6 address carries; any other address as it is.
asio::ip::address unmapped(const asio::ip::address& a);

}  // namespace vantor::proxy
