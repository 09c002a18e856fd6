// TOML integers (decimal, hexadecimal, octal, binary) and floats. Internal to the reader.
#pragma once

#include "config/toml_document.h"
#include "config/toml_scanner.h"

namespace vantor::config::toml {

// At a sign, a digit, `inf` or `nan`: reads an integer (64-bit signed) or a float into `out`.
// On failure records the error in `s` and returns false.
bool scan_number(Scanner& s, Value::Data& out);

// True for the characters that would continue a number, date or keyword if they were allowed
// there, so that `1x` or `1.2.3` fail at the stray character rather than after the value.
inline bool continues_word(int c) {
  return is_bare_key_char(c) || c == '.' || c == '+' || c == ':';
}

}  // namespace vantor::config::toml
