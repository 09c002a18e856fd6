#include "config/toml_strings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "platform/utf8.h"

namespace vantor::config::toml {
namespace {

constexpr std::string_view kBasic = "basic string";
constexpr std::string_view kLiteral = "literal string";
constexpr std::string_view kMultiBasic = "multi-line basic string";
constexpr std::string_view kMultiLiteral = "multi-line literal string";
constexpr std::string_view kEscape = "escape sequence";

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// After `\u` or `\U` (the escape began at `start`): reads `digits` hex digits.
bool scan_unicode_escape(Scanner& s, std::size_t start, int digits, std::string& out) {
  std::uint32_t cp = 0;
  for (int i = 0; i < digits; ++i) {
    int v = hex_value(s.peek());
    if (v < 0) return s.fail(s.pos(), kEscape, {"hexadecimal digit"});
    cp = cp * 16 + static_cast<std::uint32_t>(v);
    s.advance();
  }
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return s.fail(
        start, kEscape, {},
        fmt::format("`{}` is not a Unicode scalar value", s.text().substr(start, s.pos() - start)));
  }
  platform::append_utf8(out, cp);
  return true;
}

// The character that `\c` stands for, or 0 when `c` is no one-character escape.
char simple_escape(int c) {
  switch (c) {
    case 'b':
      return '\b';
    case 't':
      return '\t';
    case 'n':
      return '\n';
    case 'f':
      return '\f';
    case 'r':
      return '\r';
    case '"':
      return '"';
    case '\\':
      return '\\';
    default:
      return 0;
  }
}

// At a backslash: appends the character it stands for.
bool scan_escape(Scanner& s, std::string& out) {
  std::size_t start = s.pos();
  s.advance();
  int c = s.peek();
  if (c == 'u' || c == 'U') {
    s.advance();
    return scan_unicode_escape(s, start, c == 'u' ? 4 : 8, out);
  }
  char plain = simple_escape(c);
  if (plain == 0) {
    return s.fail(s.pos(), kEscape,
                  {lit('b'), lit('t'), lit('n'), lit('f'), lit('r'), lit('"'), lit('\\'), lit('u'),
                   lit('U')});
  }
  out += plain;
  s.advance();
  return true;
}

bool at_line_break(const Scanner& s) {
  return s.peek() == '\n' || (s.peek() == '\r' && s.peek(1) == '\n');
}

// A character that stands for itself in a one-line string.
bool is_plain(int c, char quote) {
  return c != -1 && c != static_cast<unsigned char>(quote) && c != '\\' && !is_control(c);
}

// The body of a one-line string up to `quote`; escapes only in basic strings.
bool scan_single_line(Scanner& s, char quote, std::string& out) {
  std::string_view rule = quote == '"' ? kBasic : kLiteral;
  s.advance();
  for (;;) {
    int c = s.peek();
    if (c == quote) {
      s.advance();
      return true;
    }
    if (c == '\\' && quote == '"') {
      if (!scan_escape(s, out)) return false;
      continue;
    }
    if (c == -1 || at_line_break(s)) return s.fail(s.pos(), rule, {lit(quote)});
    if (is_control(c)) return s.fail_control(s.pos(), rule);
    std::size_t n = 1;
    while (is_plain(s.peek(n), quote)) ++n;
    out.append(s.text().substr(s.pos(), n));
    s.advance(n);
  }
}

// At a run of quotes inside a multi-line string: appends those that belong to the text, and
// returns true when the run closes the string. Up to two quotes may stand before the closing
// three.
bool close_multi_line(Scanner& s, char quote, std::string& out) {
  std::size_t n = 0;
  while (s.peek(n) == static_cast<unsigned char>(quote)) ++n;
  if (n < 3) {
    out.append(n, quote);
    s.advance(n);
    return false;
  }
  std::size_t extra = std::min<std::size_t>(n - 3, 2);
  out.append(extra, quote);
  s.advance(extra + 3);
  return true;
}

// At a backslash in a multi-line basic string: when only white space follows it on its line,
// skips it with all white space and line breaks after it, and returns true.
bool skip_line_continuation(Scanner& s) {
  std::size_t i = 1;
  while (s.peek(i) == ' ' || s.peek(i) == '\t') ++i;
  if (s.peek(i) == '\n') {
    ++i;
  } else if (s.peek(i) == '\r' && s.peek(i + 1) == '\n') {
    i += 2;
  } else {
    return false;
  }
  s.advance(i);
  for (;;) {
    if (s.peek() == ' ' || s.peek() == '\t' || s.peek() == '\n') {
      s.advance();
    } else if (s.peek() == '\r' && s.peek(1) == '\n') {
      s.advance(2);
    } else {
      return true;
    }
  }
}

// Appends one character of a multi-line string's text; a CRLF becomes a line feed.
bool take_multi_line_char(Scanner& s, char quote, std::string& out) {
  std::string_view rule = quote == '"' ? kMultiBasic : kMultiLiteral;
  int c = s.peek();
  if (c == -1) return s.fail(s.pos(), rule, {lit(std::string(3, quote))});
  if (c == '\r' && s.peek(1) == '\n') {
    out += '\n';
    s.advance(2);
    return true;
  }
  if (c != '\n' && is_control(c)) return s.fail_control(s.pos(), rule);
  out += static_cast<char>(c);
  s.advance();
  return true;
}

bool scan_multi_line(Scanner& s, char quote, std::string& out) {
  s.advance(3);
  // A line break right after the opening quotes is not part of the text.
  if (s.peek() == '\n') {
    s.advance();
  } else if (s.peek() == '\r' && s.peek(1) == '\n') {
    s.advance(2);
  }
  for (;;) {
    int c = s.peek();
    if (c == quote) {
      if (close_multi_line(s, quote, out)) return true;
    } else if (c == '\\' && quote == '"') {
      if (!skip_line_continuation(s) && !scan_escape(s, out)) return false;
    } else if (!take_multi_line_char(s, quote, out)) {
      return false;
    }
  }
}

}  // namespace

bool scan_string(Scanner& s, std::string& out) {
  char quote = static_cast<char>(s.peek());
  if (s.starts_with(std::string(3, quote))) return scan_multi_line(s, quote, out);
  return scan_single_line(s, quote, out);
}

bool scan_key_string(Scanner& s, std::string& out) {
  char quote = static_cast<char>(s.peek());
  if (s.starts_with(std::string(3, quote))) {
    return s.fail(s.pos(), "key", {}, "multi-line strings are not allowed in keys");
  }
  return scan_single_line(s, quote, out);
}

}  // namespace vantor::config::toml
