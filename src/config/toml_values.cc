// Values of key-value pairs: the dispatch on their first character, arrays and inline tables.
#include <utility>

#include "config/toml_datetime.h"
#include "config/toml_numbers.h"
#include "config/toml_parser.h"
#include "config/toml_strings.h"

namespace vantor::config::toml {
namespace {

constexpr std::string_view kValue = "value";

// Shared by the dispatch and by misspelt keywords, so `localhost` and `tru` give the same error.
std::vector<std::string> value_alternatives() {
  return {"string", "integer", "float", "boolean", "date-time", "array", "inline table"};
}

}  // namespace

// A value at nesting depth `depth`: arrays and inline tables below kMaxDepth only.
bool Parser::parse_value(Value& out, std::size_t depth) {
  std::size_t start = s_.pos();
  int c = s_.peek();
  bool ok = false;
  if (c == '"' || c == '\'') {
    ok = scan_string(s_, out.data.emplace<std::string>());
  } else if (c == '[' || c == '{') {
    // Checked before descending, which bounds the recursion. A container at exactly kMaxDepth
    // still passes.
    if (depth > kMaxDepth) return s_.fail(start, "", {}, "recursion limit exceeded");
    ok = c == '[' ? parse_array(out, depth) : parse_inline_table(out, depth);
  } else if (c == 't' || c == 'f') {
    ok = parse_keyword(out);
  } else if (is_digit(c) && starts_datetime(s_)) {
    // Must be tried before numbers, as both begin with a digit: 1979-05-27 would otherwise start
    // out as the integer 1979.
    ok = scan_datetime(s_, out.data.emplace<Datetime>());
  } else if (is_digit(c) || c == '+' || c == '-' ||
             ((c == 'i' || c == 'n') && (s_.starts_with("inf") || s_.starts_with("nan")))) {
    ok = scan_number(s_, out.data);
  } else {
    return s_.fail(start, kValue, value_alternatives());
  }
  if (!ok) return false;
  // Set only on success; the scanner now stands just past the value, which gives the exclusive
  // end.
  out.span = Span{start, s_.pos()};
  return true;
}

bool Parser::parse_keyword(Value& out) {
  bool is_true = s_.starts_with("true");
  std::size_t n = is_true ? 4 : s_.starts_with("false") ? 5 : 0;
  // `n` is the keyword's length, or 0 for neither. Nothing has been consumed yet, so the error
  // points at the word's first letter.
  if (n == 0 || continues_word(s_.peek(n))) return s_.fail(s_.pos(), kValue, value_alternatives());
  s_.advance(n);
  out.data = is_true;
  return true;
}

bool Parser::parse_array(Value& out, std::size_t depth) {
  s_.advance();
  Array array;
  for (;;) {
    if (!skip_array_space()) return false;
    // Testing for the bracket before each element accepts both `[]` and a trailing comma, as in
    // `[1, ]`.
    if (s_.eat(']')) break;
    if (!parse_value(array.items.emplace_back(), depth + 1)) return false;
    if (!skip_array_space()) return false;
    if (s_.eat(']')) break;
    if (!s_.eat(',')) return s_.fail(s_.pos(), "array", {lit(','), lit(']')});
  }
  out.data = std::move(array);
  return true;
}

// White space, line breaks and comments, which arrays allow between their elements.
bool Parser::skip_array_space() {
  for (;;) {
    s_.skip_ws();
    // A comment comes before the line break that ends it, so the break is tested afterwards and
    // the loop goes round for the next line.
    if (!skip_comment()) return false;
    if (s_.eat('\n')) continue;
    if (s_.peek() != '\r') return true;
    if (s_.peek(1) != '\n') return s_.fail(s_.pos() + 1, "line ending", {lit('\n')});
    s_.advance(2);
  }
}

// `{ key = value, ... }` on one line, without a trailing comma.
bool Parser::parse_inline_table(Value& out, std::size_t depth) {
  s_.advance();
  // This origin makes later headers and dotted keys refuse to enter the table.
  Table table(TableOrigin::Inline);
  s_.skip_ws();
  // Only an empty table may close here. After a comma the loop goes straight to parse_keyval(), so
  // `{a = 1,}` fails for want of a key.
  if (!s_.eat('}')) {
    for (;;) {
      s_.skip_ws();
      if (!parse_keyval(table, depth)) return false;
      s_.skip_ws();
      if (s_.eat('}')) break;
      if (!s_.eat(',')) return s_.fail(s_.pos(), "inline table", {lit(','), lit('}')});
    }
  }
  out.data = std::move(table);
  return true;
}

}  // namespace vantor::config::toml
