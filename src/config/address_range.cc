#include "config/address_range.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

#include "platform/network_interface.h"

namespace vantor::config {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number of 1 to 3 digits without a leading zero, else nothing.
std::optional<unsigned> small_decimal(std::string_view text) {
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

// Parsed here rather than by the system, whose readers differ: some take "10.1", "010.0.0.1"
// (octal or decimal) or leading blanks.
std::optional<asio::ip::address_v4> parse_v4(std::string_view text) {
  asio::ip::address_v4::bytes_type bytes{};
  for (std::size_t i = 0; i < 4; ++i) {
    auto dot = text.find('.');
    if ((dot == std::string_view::npos) != (i == 3)) return std::nullopt;
    auto part = small_decimal(text.substr(0, dot));
    if (!part || *part > 255) return std::nullopt;
    bytes[i] = static_cast<unsigned char>(*part);
    if (dot != std::string_view::npos) text.remove_prefix(dot + 1);
  }
  return asio::ip::address_v4(bytes);
}

// Only the characters of an IPv6 address reach the system's reader: no zone (split off
// before), brackets or blanks.
std::optional<asio::ip::address_v6> parse_v6(std::string_view text) {
  for (char c : text) {
    bool hex = is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != ':' && c != '.') return std::nullopt;
  }
  std::error_code ec;
  auto a = asio::ip::make_address_v6(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

// A range's text without its zone, and the zone, which follows the address ("fe80::1%2/64")
// or the prefix ("fe80::/64%2").
struct Zoned {
  std::string range;
  std::optional<std::string_view> zone;
};

Zoned split_zone(std::string_view text) {
  auto percent = text.find('%');
  if (percent == std::string_view::npos) return {std::string(text), std::nullopt};
  auto end = text.find('/', percent);
  auto zone = text.substr(percent + 1, end == std::string_view::npos ? end : end - percent - 1);
  auto rest = std::string(text.substr(0, percent));
  if (end != std::string_view::npos) rest += text.substr(end);
  return {std::move(rest), zone};
}

// Only link-local ranges name a link: elsewhere the scope id is 0 on every address, and a
// zone would make the range hold nothing.
bool is_link_local(const AddressRange& range) {
  if (!range.address.is_v6() || range.prefix < 10) return false;
  auto b = range.address.to_v6().to_bytes();
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

Result<std::uint32_t, RangeError> zone_index(std::string_view zone, InterfaceLookup lookup) {
  if (std::all_of(zone.begin(), zone.end(), is_digit)) {
    std::uint32_t index = 0;
    auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), index);
    if (ec != std::errc{} || index == 0) return Err{RangeError::unknown_zone};
    return index;
  }
  auto index = lookup(zone);
  if (!index || *index == 0) return Err{RangeError::unknown_zone};
  return *index;
}

Result<AddressRange, RangeError> parse_unzoned(std::string_view text) {
  auto slash = text.find('/');
  auto address_part = text.substr(0, slash);
  AddressRange range;
  if (address_part.find(':') == std::string_view::npos) {
    auto v4 = parse_v4(address_part);
    if (!v4) return Err{RangeError::malformed};
    range = {*v4, 32};
  } else {
    auto v6 = parse_v6(address_part);
    if (!v6) return Err{RangeError::malformed};
    range = {*v6, 128};
  }
  if (slash == std::string_view::npos) return range;
  auto prefix = small_decimal(text.substr(slash + 1));
  if (!prefix) return Err{RangeError::malformed};
  if (*prefix > range.prefix) return Err{RangeError::prefix_too_long};
  range.prefix = *prefix;
  return range;
}

}  // namespace

Result<AddressRange, RangeError> parse_range(std::string_view text, InterfaceLookup lookup) {
  auto [unzoned, zone] = split_zone(text);
  auto range = parse_unzoned(unzoned);
  if (!range || !zone) return range;
  if (zone->empty() || zone->find('%') != std::string_view::npos) {
    return Err{RangeError::malformed};
  }
  if (!is_link_local(*range)) return Err{RangeError::zone_not_link_local};
  auto index = zone_index(*zone, lookup);
  if (!index) return Err{index.error()};
  range->address = asio::ip::address_v6(range->address.to_v6().to_bytes(), *index);
  return range;
}

Result<AddressRange, RangeError> parse_range(std::string_view text) {
  return parse_range(text, platform::interface_index);
}

}  // namespace vantor::config
