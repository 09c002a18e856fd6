// Which tables a header or a dotted key may define or extend, following TOML 1.0: a table is
// defined once; a header may define a table that deeper headers made implicitly, and may pass
// through tables made by dotted keys, but never define them; dotted keys extend only tables
// that dotted keys made; inline tables and arrays that are values are closed.
#include <fmt/format.h>

#include "config/toml_parser.h"

namespace vantor::config::toml {
namespace {

std::vector<std::string> names(const Key& key, std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(key[i].name);
  return out;
}

}  // namespace

bool Parser::fail_extend(const Key& key, std::size_t part, const Value& found) {
  return s_.fail(key[part].span.start, "", {},
                 fmt::format("dotted key `{}` attempted to extend non-table type ({})",
                             fmt::join(names(key, part + 1), "."), type_name(found)));
}

bool Parser::fail_duplicate(const KeyPart& part, std::vector<std::string> table_path) {
  if (table_path.empty()) {
    return s_.fail(part.span.start, "", {},
                   fmt::format("duplicate key `{}` in document root", part.name));
  }
  return s_.fail(
      part.span.start, "", {},
      fmt::format("duplicate key `{}` in table `{}`", part.name, fmt::join(table_path, ".")));
}

// The table that a header's leading keys lead to. Missing tables are made implicitly; an
// array of tables leads to its last element.
Table* Parser::descend_header(const Key& key) {
  Table* table = &root_;
  for (std::size_t i = 0; i + 1 < key.size(); ++i) {
    Value* v = table->find(key[i].name);
    if (v == nullptr) {
      v = &table->insert(key[i].name, key[i].span, Value{Table(TableOrigin::Implicit), {}});
    }
    auto* next = std::get_if<Table>(&v->data);
    auto* array = std::get_if<Array>(&v->data);
    if (next != nullptr && next->origin != TableOrigin::Inline) {
      table = next;
    } else if (array != nullptr && array->of_tables) {
      table = &std::get<Table>(array->items.back().data);
    } else {
      fail_extend(key, i, *v);
      return nullptr;
    }
  }
  return table;
}

bool Parser::open_table(const Key& key, Span header) {
  Table* parent = descend_header(key);
  if (parent == nullptr) return false;
  const KeyPart& last = key.back();
  Value* v = parent->find(last.name);
  if (v == nullptr) {
    v = &parent->insert(last.name, last.span, Value{Table(TableOrigin::Header), header});
  } else if (auto* t = std::get_if<Table>(&v->data); t && t->origin == TableOrigin::Implicit) {
    t->origin = TableOrigin::Header;
    v->span = header;
  } else {
    return fail_duplicate(last, names(key, key.size() - 1));
  }
  current_ = &std::get<Table>(v->data);
  current_depth_ = key.size();
  path_ = names(key, key.size());
  return true;
}

bool Parser::open_array_table(const Key& key, Span header) {
  Table* parent = descend_header(key);
  if (parent == nullptr) return false;
  const KeyPart& last = key.back();
  Value* v = parent->find(last.name);
  if (v == nullptr) v = &parent->insert(last.name, last.span, Value{Array{{}, true}, {}});
  auto* array = std::get_if<Array>(&v->data);
  if (array == nullptr || !array->of_tables) {
    return fail_duplicate(last, names(key, key.size() - 1));
  }
  Value& element = array->items.emplace_back(Value{Table(TableOrigin::ArrayElement), header});
  current_ = &std::get<Table>(element.data);
  current_depth_ = key.size() + 1;
  path_ = names(key, key.size());
  return true;
}

// The table that a key-value line's leading keys lead to below `table`, made when missing.
// Only tables that dotted keys made may be entered.
Table* Parser::descend_dotted(Table& table, const Key& key) {
  Table* t = &table;
  for (std::size_t i = 0; i + 1 < key.size(); ++i) {
    Value* v = t->find(key[i].name);
    if (v == nullptr) {
      v = &t->insert(key[i].name, key[i].span, Value{Table(TableOrigin::Dotted), {}});
    }
    auto* next = std::get_if<Table>(&v->data);
    if (next == nullptr || next->origin != TableOrigin::Dotted) {
      fail_extend(key, i, *v);
      return nullptr;
    }
    t = next;
  }
  return t;
}

// Fails when the key's last part is already in `table`, naming the table it belongs to.
bool Parser::check_new_key(const Table& table, const Key& key) {
  if (table.find(key.back().name) == nullptr) return true;
  std::vector<std::string> where = path_;
  for (std::size_t i = 0; i + 1 < key.size(); ++i) where.push_back(key[i].name);
  return fail_duplicate(key.back(), std::move(where));
}

}  // namespace vantor::config::toml
