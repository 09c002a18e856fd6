#include "config/toml_parser.h"

#include "config/toml_strings.h"

namespace vantor::config::toml {
namespace {

std::vector<std::string> key_alternatives() {
  return {"letters", "digits", lit('-'), lit('_'), lit('"'), lit('\'')};
}

}  // namespace

bool Parser::parse(std::size_t start) {
  s_.seek(start);
  while (!s_.at_end()) {
    if (!parse_line()) return false;
  }
  return true;
}

bool Parser::parse_line() {
  s_.skip_ws();
  int c = s_.peek();
  if (c == '[') {
    if (!parse_header()) return false;
  } else if (is_bare_key_char(c) || c == '"' || c == '\'') {
    if (!parse_keyval(*current_, current_depth_)) return false;
  } else if (c != '#' && c != '\n' && c != '\r' && c != -1) {
    return s_.fail(s_.pos(), "key", key_alternatives());
  }
  return end_line();
}

// After a line's content: white space, an optional comment, then a line break or the end.
bool Parser::end_line() {
  s_.skip_ws();
  if (!skip_comment()) return false;
  if (s_.at_end() || s_.eat('\n')) return true;
  if (s_.peek() == '\r') {
    if (s_.peek(1) != '\n') return s_.fail(s_.pos() + 1, "line ending", {lit('\n')});
    s_.advance(2);
    return true;
  }
  return s_.fail(s_.pos(), "", {lit('\n'), lit('#')});
}

// A `#` and the rest of its line, which may hold no control character but tab.
bool Parser::skip_comment() {
  if (!s_.eat('#')) return true;
  for (;;) {
    int c = s_.peek();
    if (c == -1 || c == '\n' || (c == '\r' && s_.peek(1) == '\n')) return true;
    if (is_control(c)) return s_.fail_control(s_.pos(), "comment");
    s_.advance();
  }
}

bool Parser::parse_header() {
  std::size_t start = s_.pos();
  bool array = s_.starts_with("[[");
  s_.advance(array ? 2 : 1);
  s_.skip_ws();
  Key key;
  if (!parse_key(key)) return false;
  s_.skip_ws();
  if (array ? !s_.starts_with("]]") : s_.peek() != ']') {
    return s_.fail(s_.pos(), array ? "array of tables header" : "table header",
                   {lit('.'), array ? lit("]]") : lit(']')});
  }
  s_.advance(array ? 2 : 1);
  Span header{start, s_.pos()};
  return array ? open_array_table(key, header) : open_table(key, header);
}

// Simple keys joined by dots, white space allowed around the dots.
bool Parser::parse_key(Key& key) {
  for (;;) {
    if (key.size() == kMaxDepth) return s_.fail(s_.pos(), "", {}, "recursion limit exceeded");
    if (!parse_simple_key(key.emplace_back())) return false;
    std::size_t after = s_.pos();
    s_.skip_ws();
    if (!s_.eat('.')) {
      s_.seek(after);
      return true;
    }
    s_.skip_ws();
  }
}

bool Parser::parse_simple_key(KeyPart& part) {
  std::size_t start = s_.pos();
  int c = s_.peek();
  if (c == '"' || c == '\'') {
    if (!scan_key_string(s_, part.name)) return false;
  } else if (is_bare_key_char(c)) {
    while (is_bare_key_char(s_.peek())) s_.advance();
    part.name = std::string(s_.text().substr(start, s_.pos() - start));
  } else {
    return s_.fail(start, "key", key_alternatives());
  }
  part.span = Span{start, s_.pos()};
  return true;
}

// `key = value` into `table`, which stands at nesting depth `depth`. The key is checked
// before the value is read, so that the first problem in the text is the one reported.
bool Parser::parse_keyval(Table& table, std::size_t depth) {
  Key key;
  if (!parse_key(key)) return false;
  if (depth + key.size() > kMaxDepth) {
    return s_.fail(key.front().span.start, "", {}, "recursion limit exceeded");
  }
  Table* target = descend_dotted(table, key);
  if (target == nullptr || !check_new_key(*target, key)) return false;
  s_.skip_ws();
  if (!s_.eat('=')) return s_.fail(s_.pos(), "key-value pair", {lit('.'), lit('=')});
  s_.skip_ws();
  for (const KeyPart& part : key) path_.push_back(part.name);
  Value value;
  bool ok = parse_value(value, depth + key.size());
  path_.resize(path_.size() - key.size());
  if (!ok) return false;
  target->insert(std::move(key.back().name), key.back().span, std::move(value));
  return true;
}

}  // namespace vantor::config::toml
