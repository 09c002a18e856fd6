// The error of reading a TOML document, or of reading one into the program's types, and the
// text that shows it to the user. Plain value.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/toml_document.h"

namespace vantor::config {

struct TomlReadError {
  std::string reason;                   // what went wrong; may hold several lines
  std::optional<std::string> document;  // the whole text that was read
  std::optional<toml::Span> span;       // the offending bytes of `document`; may be empty
  std::vector<std::string> key_path;    // keys from the root to the failing value

  // The text the user reads. With a document and a span: the line and column, the quoted line
  // with carets under the span, then `reason`. Without: `reason`, then "in `a.b`" when
  // `key_path` is not empty. Every line ends with a line feed.
  std::string display() const;
};

}  // namespace vantor::config
