/*
 * Converts IP addresses and endpoints to text and strict numeric text back to them, without name
 * lookups and with no state kept between calls. The parsers cut the text into slices, check each
 * one with small helpers and collect the address bytes in network order; a failure at any depth
 * comes back as an empty optional. Going the other way, IPv6 text is built from eight 16-bit
 * groups, and the endpoint form puts brackets, zone and port around it.
 */
#include "proxy/address.h"

#include <array>
#include <vector>

#include <fmt/format.h>

namespace vantor::proxy {
namespace {

using Bytes6 = asio::ip::address_v6::bytes_type;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a character that is no hex digit, which is how parse_groups() also refuses a
// stray '.' or '%'.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decimal digits only, at most `max`; leading zeros allowed.
std::optional<std::uint32_t> parse_decimal(std::string_view text, std::uint32_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so no length of text can overflow: even with the largest `max`
    // used here, 0xffffffff, the next step stays far below 64 bits.
    if (value > max) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Dotted IPv4: four decimal parts of 0..255 without leading zeros.
std::optional<asio::ip::address_v4::bytes_type> parse_ipv4(std::string_view text) {
  asio::ip::address_v4::bytes_type bytes{};
  for (std::size_t i = 0; i < 4; ++i) {
    // The fourth part takes all that is left, so surplus text fails inside it: for "1.2.3.4.5" it
    // is "4.5", whose dot is no digit.
    std::size_t dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view part = text.substr(0, dot);
    if (part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    auto value = parse_decimal(part, 255);
    if (!value) return std::nullopt;
    bytes[i] = static_cast<unsigned char>(*value);
    text.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return bytes;
}

// The groups of one side of "::" (or of a whole address without it). A dotted IPv4 address
// is accepted as the last item when `v4_last` holds, and counts as two groups.
std::optional<std::vector<std::uint16_t>> parse_groups(std::string_view text, bool v4_last) {
  std::vector<std::uint16_t> groups;
  // Either side of "::" may be empty, as in "::1". Without a "::" the caller's demand for eight
  // groups refuses an empty text.
  if (text.empty()) return groups;
  for (;;) {
    std::size_t colon = text.find(':');
    std::string_view item = text.substr(0, colon);
    bool last = colon == std::string_view::npos;
    if (last && v4_last && item.find('.') != std::string_view::npos) {
      auto v4 = parse_ipv4(item);
      if (!v4) return std::nullopt;
      groups.push_back(static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]));
      groups.push_back(static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]));
      return groups;
    }
    // An empty item comes from a stray colon, as in "1:" or ":::". The limit of four digits keeps
    // `value` within 16 bits.
    if (item.empty() || item.size() > 4 || groups.size() >= 8) return std::nullopt;
    unsigned value = 0;
    for (char c : item) {
      int h = hex_value(c);
      if (h < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(h);
    }
    groups.push_back(static_cast<std::uint16_t>(value));
    if (last) return groups;
    text.remove_prefix(colon + 1);
  }
}

std::optional<Bytes6> parse_ipv6(std::string_view text) {
  std::size_t gap = text.find("::");
  std::vector<std::uint16_t> head, tail;
  if (gap == std::string_view::npos) {
    auto all = parse_groups(text, true);
    if (!all || all->size() != 8) return std::nullopt;
    head = std::move(*all);
  } else {
    std::string_view after = text.substr(gap + 2);
    auto h = parse_groups(text.substr(0, gap), false);
    auto t = parse_groups(after, true);
    // "::" stands for at least one group, and appears only once.
    if (!h || !t || h->size() + t->size() > 7) return std::nullopt;
    head = std::move(*h);
    tail = std::move(*t);
  }
  std::array<std::uint16_t, 8> groups{};
  std::copy(head.begin(), head.end(), groups.begin());
  // The tail is aligned to the end and the gap keeps its zeros: "fe80::1" sets groups[0] to 0xfe80
  // and groups[7] to 1.
  std::copy(tail.begin(), tail.end(), groups.end() - static_cast<std::ptrdiff_t>(tail.size()));
  Bytes6 bytes{};
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[2 * i] = static_cast<unsigned char>(groups[i] >> 8);
    bytes[2 * i + 1] = static_cast<unsigned char>(groups[i] & 0xff);
  }
  return bytes;
}

std::optional<Endpoint> parse_v4_endpoint(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto bytes = parse_ipv4(text.substr(0, colon));
  auto port = parse_decimal(text.substr(colon + 1), 65535);
  if (!bytes || !port) return std::nullopt;
  return Endpoint(asio::ip::address_v4(*bytes), static_cast<std::uint16_t>(*port));
}

std::optional<Endpoint> parse_v6_endpoint(std::string_view text) {
  std::size_t close = text.find("]:");
  if (text.empty() || text[0] != '[' || close == std::string_view::npos) return std::nullopt;
  // With '[' at index 0, `close` is at least 1 and the length cannot wrap. "[]:80" leaves an empty
  // text, which parse_ipv6() refuses.
  std::string_view inside = text.substr(1, close - 1);
  auto port = parse_decimal(text.substr(close + 2), 65535);
  std::uint32_t zone = 0;
  if (std::size_t percent = inside.find('%'); percent != std::string_view::npos) {
    // The zone must be a number that fits 32 bits; an interface name such as "eth0", or nothing
    // after '%', fails the whole text.
    auto z = parse_decimal(inside.substr(percent + 1), 0xffffffffU);
    if (!z) return std::nullopt;
    zone = *z;
    inside = inside.substr(0, percent);
  }
  auto bytes = parse_ipv6(inside);
  if (!bytes || !port) return std::nullopt;
  return Endpoint(asio::ip::address_v6(*bytes, zone), static_cast<std::uint16_t>(*port));
}

std::string ipv6_text(const asio::ip::address_v6& a) {
  Bytes6 b = a.to_bytes();
  std::array<unsigned, 8> g{};
  for (std::size_t i = 0; i < 8; ++i) g[i] = static_cast<unsigned>(b[2 * i] << 8 | b[2 * i + 1]);
  if (a.is_v4_mapped()) return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
  // RFC 5952: the longest run of two or more zero groups becomes "::", the first on a tie.
  std::size_t best_at = 8, best_len = 1;
  // `best_len` starts at 1 so that a lone zero group never wins, and `best_at` at 8, an index the
  // output loop never reaches. In 2001:db8:0:0:1:0:0:1 the runs at 2 and 5 are equally long; the
  // strict comparison keeps the first, giving "2001:db8::1:0:0:1".
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) best_at = i, best_len = j - i;
    i = j == i ? i + 1 : j;
  }
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_at) {
      out += "::";
      // The loop's own ++i steps over the last group of the run.
      i += best_len - 1;
      continue;
    }
    // The separator goes before a group, except right after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

}  // namespace

// Only the address bytes are read, so a zone is left out here and to_text() adds it.
std::string address_text(const asio::ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  }
  return ipv6_text(a.to_v6());
}

std::string to_text(const Endpoint& e) {
  asio::ip::address a = e.address();
  if (a.is_v4()) return fmt::format("{}:{}", address_text(a), e.port());
  asio::ip::scope_id_type zone = a.to_v6().scope_id();
  if (zone == 0) return fmt::format("[{}]:{}", address_text(a), e.port());
  return fmt::format("[{}%{}]:{}", address_text(a), zone, e.port());
}

std::optional<Endpoint> parse_socket_address(std::string_view text) {
  if (!text.empty() && text[0] == '[') return parse_v6_endpoint(text);
  return parse_v4_endpoint(text);
}

std::optional<asio::ip::address_v4> parse_ipv4_address(std::string_view text) {
  auto bytes = parse_ipv4(text);
  if (!bytes) return std::nullopt;
  return asio::ip::address_v4(*bytes);
}

std::optional<asio::ip::address_v6> parse_ipv6_address(std::string_view text) {
  auto bytes = parse_ipv6(text);
  if (!bytes) return std::nullopt;
  return asio::ip::address_v6(*bytes);
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  auto value = parse_decimal(text, 65535);
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

}  // namespace vantor::proxy
