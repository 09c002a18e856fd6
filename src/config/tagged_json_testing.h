// Test support (built into the test binary only): the tagged JSON form in which the TOML
// compliance corpus states what a decoder must produce, a small reader for it, and its rules
// for comparing two such documents.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/toml_document.h"

namespace vantor::config::testing {

// `doc` in tagged JSON: tables as objects, arrays as arrays, every scalar as
// {"type": ..., "value": ...} with the value as text.
std::string to_tagged_json(const toml::Table& doc);

// A JSON value of the kinds the tagged form uses: objects, arrays and strings.
struct Json {
  enum class Kind { Object, Array, String };
  Kind kind = Kind::String;
  std::string text;                                   // String
  std::vector<Json> items;                            // Array
  std::vector<std::pair<std::string, Json>> members;  // Object
};

// Reads a JSON text made of objects, arrays and strings; nothing when it is not one.
std::optional<Json> parse_json(std::string_view text);

// Compares by the corpus' rules: objects by key set, floats by value, date-times as points in
// time to the millisecond. Empty when equal, else where and how they first differ.
std::string tagged_difference(const Json& got, const Json& want);

}  // namespace vantor::config::testing
