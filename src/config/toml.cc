#include "config/toml.h"

#include <cstdint>
#include <optional>

#include "config/toml_parser.h"

namespace vantor::config::toml {
namespace {

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it is not one
// (overlong forms, surrogates and code points past U+10FFFF are not).
std::size_t utf8_sequence(std::string_view s) {
  auto b = [&](std::size_t i) -> std::uint8_t {
    return i < s.size() ? static_cast<std::uint8_t>(s[i]) : 0;
  };
  std::uint8_t c = b(0);
  std::size_t len = c < 0x80                 ? 1
                    : c >= 0xC2 && c <= 0xDF ? 2
                    : c >= 0xE0 && c <= 0xEF ? 3
                    : c >= 0xF0 && c <= 0xF4 ? 4
                                             : 0;
  if (len <= 1) return len;
  std::uint8_t lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
  std::uint8_t hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return len;
}

std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<std::uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = utf8_sequence(text.substr(i));
    if (n == 0) return i;
    i += n;
  }
  return std::nullopt;
}

TomlReadError error_at(std::string_view text, std::size_t pos, std::string reason) {
  Span span{pos, pos < text.size() ? pos + 1 : pos};
  return TomlReadError{std::move(reason), std::string(text), span, {}};
}

}  // namespace

Result<Table, TomlReadError> parse(std::string_view text) {
  if (auto bad = first_invalid_utf8(text)) return Err{error_at(text, *bad, "invalid UTF-8")};
  Parser parser(text);
  std::size_t start = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  if (!parser.parse(start)) {
    return Err{error_at(text, parser.scanner().failure_pos(), parser.scanner().failure_reason())};
  }
  return std::move(parser.root());
}

}  // namespace vantor::config::toml
