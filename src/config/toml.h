// A TOML 1.0 reader that keeps keys in file order and the byte span of every key, value and
// table header, for error reports that quote the offending text. Pure functions.
#pragma once

#include <string_view>

#include "base/result.h"
#include "config/toml_document.h"
#include "config/toml_error.h"

namespace vantor::config::toml {

// Reads `text` as a TOML 1.0 document, after a leading UTF-8 byte-order mark if there is one;
// spans count bytes from the start of `text`, mark included. Text that is not valid UTF-8 is
// rejected. On failure the error holds `text` as its document and, as its span, the byte where
// reading stopped (empty at the end of the text).
Result<Table, TomlReadError> parse(std::string_view text);

}  // namespace vantor::config::toml
