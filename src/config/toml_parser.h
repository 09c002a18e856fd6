// The TOML reader's grammar above single values: lines, keys, table headers, arrays and inline
// tables, and TOML's rules on which tables a header or dotted key may define or extend.
// Internal to the reader; one Parser per document.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "config/toml_document.h"
#include "config/toml_scanner.h"

namespace vantor::config::toml {

// How deep tables and arrays may nest, so that hostile input cannot exhaust the stack (while
// parsing or while the finished document is walked or destroyed).
inline constexpr std::size_t kMaxDepth = 128;

struct KeyPart {
  std::string name;
  Span span;
};
using Key = std::vector<KeyPart>;

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // Reads the whole text (which must be valid UTF-8, a byte-order mark skipped by the caller
  // through `start`). On failure, `scanner()` holds the error.
  bool parse(std::size_t start);
  Table& root() { return root_; }
  const Scanner& scanner() const { return s_; }

 private:
  // Lines (toml_parser.cc).
  bool parse_line();
  bool end_line();
  bool skip_comment();
  bool parse_header();
  bool parse_key(Key& key);
  bool parse_simple_key(KeyPart& part);
  bool parse_keyval(Table& table, std::size_t depth);

  // Values (toml_values.cc).
  bool parse_value(Value& out, std::size_t depth);
  bool parse_array(Value& out, std::size_t depth);
  bool parse_inline_table(Value& out, std::size_t depth);
  bool skip_array_space();
  bool parse_keyword(Value& out);

  // Tables (toml_tables.cc).
  bool open_table(const Key& key, Span header);
  bool open_array_table(const Key& key, Span header);
  Table* descend_header(const Key& key);
  Table* descend_dotted(Table& table, const Key& key);
  bool check_new_key(const Table& table, const Key& key);
  bool fail_extend(const Key& key, std::size_t part, const Value& found);
  bool fail_duplicate(const KeyPart& part, std::vector<std::string> table_path);

  Scanner s_;
  Table root_;
  Table* current_ = &root_;        // the table that key-value lines fill
  std::size_t current_depth_ = 0;  // its nesting depth
  std::vector<std::string> path_;  // keys of the table being filled, for messages
};

}  // namespace vantor::config::toml
