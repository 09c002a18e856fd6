#include "proxy/forwarder/proxy_header_parser.h"

#include <algorithm>
#include <array>

namespace vantor::proxy {
namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::string_view kV1Signature = "PROXY ";
// The shortest v1 header: "PROXY UNKNOWN\r\n".
constexpr std::size_t kV1HeaderMin = 15;
constexpr std::uint8_t kCommandLocal = 0x0;
constexpr std::uint8_t kCommandProxy = 0x1;
constexpr std::uint8_t kFamilyInet = 0x1;
constexpr std::uint8_t kFamilyInet6 = 0x2;
// The address block of each family: unspecified, IPv4, IPv6, Unix.
constexpr std::array<std::size_t, 4> kAddressBlock = {0, 12, 36, 216};
// A TLV: its type, then the length of its value (big-endian), then the value.
constexpr std::size_t kTlvHead = 3;

HeaderFault malformed(std::string_view why) { return {HeaderFaultKind::malformed, why}; }

// Whether the bytes given agree with `signature` as far as both go.
template <class Signature>
bool agrees(Bytes bytes, const Signature& signature) {
  const std::size_t n = std::min(bytes.size(), std::size(signature));
  return std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n),
                    std::begin(signature),
                    [](std::uint8_t b, auto s) { return b == static_cast<std::uint8_t>(s); });
}

std::uint16_t be16(Bytes b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// A v1 port: one to five decimal digits worth at most 65535.
std::optional<std::uint16_t> v1_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Splits `line` at single spaces into exactly `fields.size()` fields; false otherwise.
bool split_fields(std::string_view line, std::span<std::string_view> fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::size_t space = line.find(' ');
    const bool last = i + 1 == fields.size();
    if (last != (space == std::string_view::npos)) return false;
    fields[i] = line.substr(0, space);
    if (fields[i].empty()) return false;
    if (!last) line.remove_prefix(space + 1);
  }
  return true;
}

std::optional<asio::ip::address> v1_address(std::string_view protocol, std::string_view text) {
  if (protocol == "TCP4") {
    if (auto a = parse_ipv4_address(text)) return asio::ip::address(*a);
  } else if (auto a = parse_ipv6_address(text)) {
    return asio::ip::address(*a);
  }
  return std::nullopt;
}

// The line of a v1 header, its signature included and its CR LF not, `size` bytes in all.
HeaderScan parse_v1_line(std::string_view line, std::size_t size) {
  line.remove_prefix(kV1Signature.size());
  // Whatever follows UNKNOWN is to be ignored.
  if (line == "UNKNOWN" || line.starts_with("UNKNOWN ")) {
    return ReceivedHeader{HeaderVersion::v1, size, std::nullopt};
  }
  std::array<std::string_view, 5> f;
  if (!split_fields(line, f)) return malformed("not a protocol, two addresses and two ports");
  if (f[0] != "TCP4" && f[0] != "TCP6") return malformed("a protocol other than TCP4 or TCP6");
  auto from = v1_address(f[0], f[1]);
  auto to = v1_address(f[0], f[2]);
  if (!from || !to) return malformed("an address that is not of its protocol");
  auto from_port = v1_port(f[3]);
  auto to_port = v1_port(f[4]);
  if (!from_port || !to_port) return malformed("a port that is not a number up to 65535");
  return ReceivedHeader{HeaderVersion::v1, size,
                        HeaderAddresses{{*from, *from_port}, {*to, *to_port}}};
}

// Bytes that begin with the whole v1 signature.
HeaderScan scan_v1(Bytes bytes) {
  // Past this, a CR LF would end the line beyond its longest: what comes there is not looked at.
  const std::size_t last_cr = kV1HeaderMax - 2;
  const std::size_t seen = std::min(bytes.size(), last_cr + 1);
  for (std::size_t i = 0; i < seen; ++i) {
    if (bytes[i] == '\n') return malformed("a line feed without a carriage return before it");
    if (bytes[i] != '\r') continue;
    if (i + 1 == bytes.size()) return HeaderIncomplete{i + 2};
    if (bytes[i + 1] != '\n') return malformed("a carriage return without a line feed after it");
    return parse_v1_line(std::string_view(reinterpret_cast<const char*>(bytes.data()), i), i + 2);
  }
  if (bytes.size() > last_cr) return HeaderFault{HeaderFaultKind::too_long, {}};
  return HeaderIncomplete{std::max(bytes.size() + 2, kV1HeaderMin)};
}

// The family and transport byte of a PROXY command: unspecified, or IPv4, IPv6 or Unix over a
// stream or datagrams. Every other value is to be refused.
bool known_family(std::uint8_t family_transport) {
  const unsigned family = family_transport >> 4;
  const unsigned transport = family_transport & 0x0F;
  if (family_transport == 0x00) return true;
  return family >= 1 && family <= 3 && transport >= 1 && transport <= 2;
}

Endpoint v2_endpoint(Bytes at, bool v6, std::uint16_t port) {
  if (v6) {
    asio::ip::address_v6::bytes_type b{};
    std::copy_n(at.begin(), b.size(), b.begin());
    return {asio::ip::address_v6(b), port};
  }
  asio::ip::address_v4::bytes_type b{};
  std::copy_n(at.begin(), b.size(), b.begin());
  return {asio::ip::address_v4(b), port};
}

// The source and destination of an IPv4 or IPv6 address block.
HeaderAddresses v2_addresses(Bytes block, bool v6) {
  const std::size_t n = v6 ? 16 : 4;
  return {v2_endpoint(block.subspan(0, n), v6, be16(block, 2 * n)),
          v2_endpoint(block.subspan(n, n), v6, be16(block, 2 * n + 2))};
}

// True when the TLVs of `tlvs` each end inside it, the last one at its end.
bool tlvs_fit(Bytes tlvs) {
  std::size_t at = 0;
  while (at < tlvs.size()) {
    if (tlvs.size() - at < kTlvHead) return false;
    at += kTlvHead + be16(tlvs, at + 1);
  }
  return at == tlvs.size();
}

// Bytes that begin with the whole fixed part of a v2 header.
HeaderScan scan_v2(Bytes bytes) {
  const std::uint8_t version_command = bytes[12];
  const std::uint8_t family_transport = bytes[13];
  const std::size_t size = kV2FixedSize + be16(bytes, 14);
  if (version_command >> 4 != 2) return malformed("a version other than 2");
  const unsigned command = version_command & 0x0F;
  if (command != kCommandLocal && command != kCommandProxy) return malformed("an unknown command");
  // A LOCAL header speaks for the sender itself: whatever follows its fixed part is ignored.
  const bool local = command == kCommandLocal;
  if (!local && !known_family(family_transport)) {
    return malformed("an unknown address family or transport");
  }
  const unsigned family = family_transport >> 4;
  const std::size_t block = local ? 0 : kAddressBlock[family];
  if (kV2FixedSize + block > size) return malformed("an address block longer than the header");
  if (bytes.size() < size) return HeaderIncomplete{size};
  if (local) return ReceivedHeader{HeaderVersion::v2, size, std::nullopt};
  const Bytes rest = bytes.subspan(kV2FixedSize, size - kV2FixedSize);
  if (!tlvs_fit(rest.subspan(block))) return malformed("a TLV that runs past the header's end");
  if (family != kFamilyInet && family != kFamilyInet6) {
    return ReceivedHeader{HeaderVersion::v2, size, std::nullopt};
  }
  return ReceivedHeader{HeaderVersion::v2, size, v2_addresses(rest, family == kFamilyInet6)};
}

}  // namespace

HeaderScan scan_proxy_header(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return HeaderIncomplete{1};
  if (agrees(bytes, kV1Signature)) {
    if (bytes.size() < kV1Signature.size()) return HeaderIncomplete{kV1HeaderMin};
    return scan_v1(bytes);
  }
  if (agrees(bytes, kV2Signature)) {
    if (bytes.size() < kV2FixedSize) return HeaderIncomplete{kV2FixedSize};
    return scan_v2(bytes);
  }
  return HeaderFault{HeaderFaultKind::missing, {}};
}

}  // namespace vantor::proxy
