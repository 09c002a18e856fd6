/*
 * Words syntax errors for the reader: lit() prepares the alternatives, and the fail functions join
 * them with rule and note into one stored reason.
 */
#include "config/toml_scanner.h"

#include <fmt/format.h>

namespace vantor::config::toml {
namespace {

// A control character as an escape: `\t`, `\r`, `\0`, else `\u{1b}`.
std::string escaped(char c) {
  switch (c) {
    case '\t':
      return "\\t";
    case '\r':
      return "\\r";
    case '\0':
      return "\\0";
    default:
      return fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
  }
}

}  // namespace

std::string lit(char c) {
  // Must come before the control test, which a line feed would also meet.
  if (c == '\n') return "newline";
  if (c == '`') return "'`'";
  if (is_control(static_cast<unsigned char>(c))) return fmt::format("`{}`", escaped(c));
  return fmt::format("`{}`", c);
}

std::string lit(std::string_view s) { return fmt::format("`{}`", s); }

// Replaces any earlier failure and leaves the cursor alone. Empty parts leave no blank line: a
// rule with one alternative gives two lines, a note alone just one.
bool Scanner::fail(std::size_t pos, std::string_view rule, std::vector<std::string> expected,
                   std::string_view note) {
  std::vector<std::string> lines;
  if (!rule.empty()) lines.push_back(fmt::format("invalid {}", rule));
  if (!expected.empty()) lines.push_back(fmt::format("expected {}", fmt::join(expected, ", ")));
  if (!note.empty()) lines.emplace_back(note);
  failure_pos_ = pos;
  failure_reason_ = fmt::format("{}", fmt::join(lines, "\n"));
  return false;
}

bool Scanner::fail_control(std::size_t pos, std::string_view rule) {
  // `pos` must lie inside the text, since the byte there is read without a bounds check.
  char c = text_[pos];
  return fail(pos, rule, {}, fmt::format("control character `{}` is not allowed", escaped(c)));
}

}  // namespace vantor::config::toml
