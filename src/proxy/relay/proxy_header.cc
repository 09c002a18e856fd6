/*
 * Builds, in a fixed buffer, the bytes that tell an upstream a connection's two addresses and
 * ports. make_proxy_header() picks one of two writers by version, and both put their bytes through
 * Writer, which advances the header's size. Each writer unmaps the addresses before it compares
 * their families, so an IPv4 client of a dual-stack socket is written as IPv4.
 */
#include "proxy/relay/proxy_header.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

namespace vantor::proxy {
namespace {

// Version 2 in the high nibble, the PROXY command (a relayed connection) in the low one.
constexpr std::uint8_t kVersionCommand = 0x21;
constexpr std::uint8_t kUnspec = 0x00;
constexpr std::uint8_t kTcp4 = 0x11;
constexpr std::uint8_t kTcp6 = 0x21;

// Appends bytes to a header, which is always large enough for the longest one.
class Writer {
 public:
  explicit Writer(ProxyHeader& h) : h_(h) {}
  // Has no bounds check: the callers keep within the 108 bytes, v2 with at most 16 + 36 = 52.
  void put(std::uint8_t b) { h_.bytes[h_.size++] = b; }
  template <class Bytes>
  void put_all(const Bytes& bytes) {
    for (auto b : bytes) put(static_cast<std::uint8_t>(b));
  }
  // High byte first, the protocol's byte order: port 443 is 0x01BB and goes out as 01 BB.
  void put16(std::uint16_t v) {
    put(static_cast<std::uint8_t>(v >> 8));
    put(static_cast<std::uint8_t>(v & 0xFF));
  }

 private:
  ProxyHeader& h_;
};

// The address for a header: IPv6 without its zone index, which means nothing to the upstream.
std::string header_address(const asio::ip::address& a) {
  if (a.is_v4()) return address_text(a);
  // Rebuilt from its 16 bytes alone, the address has scope 0: fe80::1%2 becomes fe80::1.
  return address_text(asio::ip::address_v6(a.to_v6().to_bytes()));
}

void write_v1(Writer& w, const Endpoint& client, const Endpoint& local) {
  const auto from = unmapped(client.address());
  const auto to = unmapped(local.address());
  std::string line;
  if (from.is_v4() != to.is_v4()) {
    line = "PROXY UNKNOWN\r\n";
  } else {
    line = fmt::format("PROXY {} {} {} {} {}\r\n", from.is_v4() ? "TCP4" : "TCP6",
                       header_address(from), header_address(to), client.port(), local.port());
  }
  w.put_all(line);
}

void write_v2(Writer& w, const Endpoint& client, const Endpoint& local) {
  const auto from = unmapped(client.address());
  const auto to = unmapped(local.address());
  w.put_all(kV2Signature);
  w.put(kVersionCommand);
  if (from.is_v4() != to.is_v4()) {
    w.put(kUnspec);
    // No addresses or ports follow, so the header ends after its 16 fixed bytes.
    w.put16(0);
    return;
  }
  if (from.is_v4()) {
    w.put(kTcp4);
    // Two 4-byte addresses and two 2-byte ports.
    w.put16(12);
    w.put_all(from.to_v4().to_bytes());
    w.put_all(to.to_v4().to_bytes());
  } else {
    w.put(kTcp6);
    // Two 16-byte addresses and two 2-byte ports.
    w.put16(36);
    w.put_all(from.to_v6().to_bytes());
    w.put_all(to.to_v6().to_bytes());
  }
  w.put16(client.port());
  w.put16(local.port());
}

}  // namespace

asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    // This conversion throws for an address that is not mapped, hence the test before it.
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

ProxyHeader make_proxy_header(HeaderVersion version, const Endpoint& client,
                              const Endpoint& local) {
  ProxyHeader h;
  Writer w(h);
  if (version == HeaderVersion::v1) write_v1(w, client, local);
  if (version == HeaderVersion::v2) write_v2(w, client, local);
  return h;
}

}  // namespace vantor::proxy
