/*
 * Converts between UTF-8 and UTF-16 one code point at a time. Code points above U+FFFF are split
 * into surrogate pairs on the way out and joined again on the way in. from_wide relies on the
 * lossy conversion and discards its text when that reports an unpaired surrogate.
 */
#include "platform/windows/wide.h"

#include <cstdint>

#include "platform/utf8.h"

namespace vantor::platform {
namespace {

bool is_high_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

void append_utf16(std::wstring& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<wchar_t>(c));
  } else {
    // For U+1F600 the remainder is 0xF600: its upper bits 0x3D give 0xD83D, its low ten bits 0x200
    // give 0xDE00.
    c -= 0x10000;
    out.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
  }
}

}  // namespace

std::wstring to_wide(std::string_view utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    // Each maximal invalid part becomes one U+FFFD, as in to_utf8_lossy.
    Utf8Char c = decode_utf8(utf8);
    append_utf16(out, c.code);
    utf8.remove_prefix(c.size);
  }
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
        // Skips the low half just used. When no low half follows, the next unit is left for its
        // own turn, so D83D D83D DE00 gives U+FFFD and then the emoji.
        ++i;
        continue;
      }
    }
    if (is_high_surrogate(c) || is_low_surrogate(c)) {
      valid = false;
      c = kReplacementCharacter;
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
