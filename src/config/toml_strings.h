// TOML's four string forms: basic and literal, each on one line or on several.
// Internal to the reader.
#pragma once

#include <string>

#include "config/toml_scanner.h"

namespace vantor::config::toml {

// At a `"` or `'`: reads a string of any form into `out`, escapes resolved and line breaks as
// line feeds. On failure records the error in `s` and returns false.
bool scan_string(Scanner& s, std::string& out);

// At a `"` or `'`: reads a one-line basic or literal string, the forms that keys may take.
bool scan_key_string(Scanner& s, std::string& out);

}  // namespace vantor::config::toml
