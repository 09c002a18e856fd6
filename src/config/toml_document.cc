/*
 * Keeps a table's entries in a vector in insertion order and looks them up by scanning, until the
 * 17th insert builds a hash index over all of them. From then on find relies on the index alone,
 * so insert must record each new key there too.
 */
#include "config/toml_document.h"

namespace vantor::config::toml {
namespace {
// Below this size a linear scan beats hashing.
constexpr std::size_t kIndexThreshold = 16;
}  // namespace

Table::Table(TableOrigin how) : origin(how) {}

const Value* Table::find(std::string_view key) const {
  if (!index_.empty()) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].value;
  }
  for (const Entry& e : entries_) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

Value* Table::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Table*>(this)->find(key));
}

// The returned reference lasts only until the next insert, which may move the entries. The index
// stores positions, so it survives such a move.
Value& Table::insert(std::string key, Span key_span, Value value) {
  if (!index_.empty()) {
    // Runs before the entry is appended, so the current size is the position it will take, and
    // `key` has not yet been moved from.
    index_.emplace(key, entries_.size());
  } else if (entries_.size() + 1 > kIndexThreshold) {
    for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].key, i);
    index_.emplace(key, entries_.size());
  }
  entries_.push_back(Entry{std::move(key), key_span, std::move(value)});
  return entries_.back().value;
}

std::string_view type_name(const Value& value) {
  struct Namer {
    std::string_view operator()(const std::string&) const { return "string"; }
    std::string_view operator()(std::int64_t) const { return "integer"; }
    std::string_view operator()(double) const { return "float"; }
    std::string_view operator()(bool) const { return "boolean"; }
    std::string_view operator()(const Datetime&) const { return "datetime"; }
    std::string_view operator()(const Array& a) const {
      return a.of_tables ? "array of tables" : "array";
    }
    std::string_view operator()(const Table& t) const {
      return t.origin == TableOrigin::Inline ? "inline table" : "table";
    }
  };
  return std::visit(Namer{}, value.data);
}

}  // namespace vantor::config::toml
