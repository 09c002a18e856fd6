// The one UTF-8 codec: every layer that reads or writes UTF-8 decodes, validates and encodes
// through these. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantor::platform {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// The first sequence of a byte string.
struct Utf8Char {
  char32_t code = kReplacementCharacter;  // U+FFFD when not `valid`
  // The whole sequence when valid; otherwise its maximal well-formed prefix (at least one byte),
  // so that skipping `size` bytes replaces each maximal invalid part once.
  std::size_t size = 1;
  // Well-formed: no overlongs, no surrogates, at most U+10FFFF, not cut short.
  bool valid = false;
};

// Decodes the sequence at the start of `bytes`, which must not be empty.
Utf8Char decode_utf8(std::string_view bytes);

// True when `bytes` is well-formed UTF-8 throughout.
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every maximal invalid sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// Appends the encoding of `code`, a Unicode scalar value (callers rule out surrogates and values
// past U+10FFFF).
void append_utf8(std::string& out, char32_t code);

}  // namespace vantor::platform
