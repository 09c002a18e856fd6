/*
 * Checks the whole text as UTF-8 before parsing, then runs the parser and moves its root table
 * out. A failure in either step becomes an error that carries its own copy of the text.
 */
#include "config/toml.h"

#include <optional>

#include "config/toml_parser.h"
#include "platform/utf8.h"

namespace vantor::config::toml {
namespace {

std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    platform::Utf8Char c = platform::decode_utf8(text.substr(i));
    if (!c.valid) return i;
    i += c.size;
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
  // The mark is skipped by offset rather than by trimming, so the parser's positions index the
  // same text that error_at copies.
  std::size_t start = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  if (!parser.parse(start)) {
    return Err{error_at(text, parser.scanner().failure_pos(), parser.scanner().failure_reason())};
  }
  return std::move(parser.root());
}

}  // namespace vantor::config::toml
