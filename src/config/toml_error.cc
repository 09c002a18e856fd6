#include "config/toml_error.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

namespace vantor::config {
namespace {

struct Position {
  std::size_t line = 1;    // 1-based
  std::size_t column = 1;  // 1-based, in characters
};

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where byte `at` (inside `doc`) stands. A byte inside a multi-byte character shares that
// character's column; a line feed belongs to the line it ends.
Position locate(std::string_view doc, std::size_t at) {
  std::size_t nl = at == 0 ? std::string_view::npos : doc.rfind('\n', at - 1);
  std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  auto before = doc.substr(0, line_start);
  auto on_line = doc.substr(line_start, at - line_start);
  std::size_t chars = static_cast<std::size_t>(
      std::count_if(on_line.begin(), on_line.end(), [](char c) { return !is_continuation(c); }));
  if (is_continuation(doc[at]) && chars > 0) --chars;
  return {1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')), 1 + chars};
}

// An error past the last byte is shown after it: the excess is added to its column.
Position locate_span_start(std::string_view doc, std::size_t start) {
  if (doc.empty()) return {1, start + 1};
  if (start < doc.size()) return locate(doc, start);
  Position last = locate(doc, doc.size() - 1);
  last.column += start - (doc.size() - 1);
  return last;
}

// The `line`-th (1-based) piece of `doc` split at line feeds, carriage return included.
std::string_view nth_line(std::string_view doc, std::size_t line) {
  std::size_t start = 0;
  for (std::size_t i = 1; i < line; ++i) {
    std::size_t nl = doc.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  std::size_t end = doc.find('\n', start);
  return doc.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

std::string framed(const std::string& doc, toml::Span span, const std::string& reason) {
  Position pos = locate_span_start(doc, span.start);
  std::string_view quoted = nth_line(doc, pos.line);
  std::size_t length = span.end > span.start ? span.end - span.start : 0;
  std::size_t carets = std::max<std::size_t>(1, std::min(length, quoted.size()));
  std::string gutter(fmt::formatted_size("{}", pos.line) + 1, ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}|{}{}\n{}\n",
                     pos.line, pos.column, gutter, pos.line, quoted, gutter,
                     std::string(pos.column, ' '), std::string(carets, '^'), reason);
}

}  // namespace

std::string TomlReadError::display() const {
  if (document && span) return framed(*document, *span, reason);
  std::string text = reason + "\n";
  if (!key_path.empty()) text += fmt::format("in `{}`\n", fmt::join(key_path, "."));
  return text;
}

}  // namespace vantor::config
