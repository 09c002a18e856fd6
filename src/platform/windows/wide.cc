#include "platform/windows/wide.h"

#include <cstdint>

#include "platform/utf8.h"

namespace vantor::platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_high_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

void append_utf8(std::string& out, char32_t c) {
  auto byte = [&](char32_t b) { out.push_back(static_cast<char>(b)); };
  if (c < 0x80) {
    byte(c);
  } else if (c < 0x800) {
    byte(0xC0 | (c >> 6));
    byte(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    byte(0xE0 | (c >> 12));
    byte(0x80 | ((c >> 6) & 0x3F));
    byte(0x80 | (c & 0x3F));
  } else {
    byte(0xF0 | (c >> 18));
    byte(0x80 | ((c >> 12) & 0x3F));
    byte(0x80 | ((c >> 6) & 0x3F));
    byte(0x80 | (c & 0x3F));
  }
}

void append_utf16(std::wstring& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<wchar_t>(c));
  } else {
    c -= 0x10000;
    out.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
  }
}

// Decodes one code point from well-formed UTF-8 starting at `s[i]`, advancing `i`.
char32_t decode_utf8(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<std::uint8_t>(s[k])); };
  char32_t c = b(i);
  std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (len == 1) {
    i += 1;
    return c;
  }
  c &= 0xFFU >> (len + 1);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (b(i + k) & 0x3F);
  i += len;
  return c;
}

}  // namespace

std::wstring to_wide(std::string_view utf8) {
  // Validating first keeps the decoder simple: it only ever sees well-formed sequences.
  std::string repaired;
  if (!is_valid_utf8(utf8)) {
    repaired = to_utf8_lossy(utf8);
    utf8 = repaired;
  }
  std::wstring out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) append_utf16(out, decode_utf8(utf8, i));
  return out;
}

std::string from_wide_lossy(std::wstring_view utf16, bool& valid) {
  std::string out;
  out.reserve(utf16.size());
  valid = true;
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    auto c = static_cast<char32_t>(static_cast<std::uint16_t>(utf16[i]));
    if (is_high_surrogate(c) && i + 1 < utf16.size()) {
      auto next = static_cast<char32_t>(static_cast<std::uint16_t>(utf16[i + 1]));
      if (is_low_surrogate(next)) {
        append_utf8(out, 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    if (is_high_surrogate(c) || is_low_surrogate(c)) {
      valid = false;
      c = kReplacement;
    }
    append_utf8(out, c);
  }
  return out;
}

std::optional<std::string> from_wide(std::wstring_view utf16) {
  bool valid;
  std::string out = from_wide_lossy(utf16, valid);
  if (!valid) return std::nullopt;
  return out;
}

}  // namespace vantor::platform
