#include "config/address_range.h"

#include <optional>
#include <string>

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

// Only the characters of an IPv6 address reach the system's reader: no zone index, brackets
// or blanks.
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

}  // namespace

Result<AddressRange, RangeError> parse_range(std::string_view text) {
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

}  // namespace vantor::config
