// The TOML document model: tables keep their keys in file order, and keys, values and table
// headers keep the byte spans of their text. Plain values, not synchronised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace vantor::config::toml {

// A byte range [start, end) of the document text.
struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

struct Date {
  int year = 0;
  int month = 0;
  int day = 0;
};

struct Time {
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::uint32_t nanosecond = 0;  // digits past the ninth are dropped, not rounded
  int fraction_digits = 0;       // as written, at most 9; 0 when there is no fraction
};

// An offset from UTC; `z` when it was written as Z.
struct Offset {
  int minutes = 0;
  bool z = false;
};

// Offset date-time: all three parts; local date-time: date and time; local date; local time.
struct Datetime {
  std::optional<Date> date;
  std::optional<Time> time;
  std::optional<Offset> offset;
};

// How a table came to be. It decides what a later header or dotted key may do with it.
enum class TableOrigin {
  Implicit,      // made for a deeper header, like `a` for [a.b]; a later [a] may define it
  Header,        // defined by its own [header]
  Dotted,        // made by a dotted key, like `a` for a.b = 1
  Inline,        // an inline table, closed to later additions
  ArrayElement,  // one [[header]] element
};

struct Value;
struct Entry;

class Table {
 public:
  // Defined in the .cc, where `Entry` is complete: the constructor needs the entry list's
  // destructor, which clang will not instantiate for an incomplete type.
  explicit Table(TableOrigin how = TableOrigin::Header);

  // The value under `key`, or null.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Appends `key`, which must not be present yet, and returns its value.
  Value& insert(std::string key, Span key_span, Value value);

  // The entries in file order.
  const std::vector<Entry>& entries() const { return entries_; }

  TableOrigin origin;

 private:
  std::vector<Entry> entries_;
  // Built once a table grows past a few keys, so that lookups stay cheap in big tables.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> index_;
};

struct Array {
  std::vector<Value> items;
  bool of_tables = false;  // made by [[header]] sections; only those may be appended to
};

struct Value {
  using Data = std::variant<std::string, std::int64_t, double, bool, Datetime, Array, Table>;
  Data data;
  // The value's text: for a table its [header] or whole inline table, for an element of an
  // array of tables its [[header]]. Nothing for tables and arrays that headers or dotted keys
  // made without text of their own; their key's span stands in.
  std::optional<Span> span;
};

struct Entry {
  std::string key;
  Span key_span;
  Value value;
};

// The name of a value's kind as errors show it: "string", "integer", "float", "boolean",
// "datetime", "array", "array of tables", "table" or "inline table".
std::string_view type_name(const Value& value);

}  // namespace vantor::config::toml
