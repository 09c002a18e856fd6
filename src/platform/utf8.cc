#include "platform/utf8.h"

#include <cstdint>

namespace vantor::platform {
namespace {

// What a lead byte promises: the sequence length and the range of the second byte, per the
// Unicode table of well-formed byte sequences (later bytes are always 0x80..0xBF).
struct Lead {
  std::size_t len = 0;  // 0: not a lead byte
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
};

Lead lead_of(std::uint8_t c) {
  if (c < 0x80) return {1};
  if (c >= 0xC2 && c <= 0xDF) return {2};
  if (c == 0xE0) return {3, 0xA0, 0xBF};
  if (c == 0xED) return {3, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {3};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c == 0xF4) return {4, 0x80, 0x8F};
  if (c >= 0xF1 && c <= 0xF3) return {4};
  return {};
}

// Bytes at the start of `s` that belong to its first sequence: the whole sequence when valid
// (`valid` set), otherwise its maximal well-formed prefix (at least one byte).
std::size_t scan(std::string_view s, bool& valid) {
  Lead lead = lead_of(static_cast<std::uint8_t>(s[0]));
  valid = false;
  if (lead.len == 0) return 1;
  std::size_t i = 1;
  for (; i < lead.len && i < s.size(); ++i) {
    auto c = static_cast<std::uint8_t>(s[i]);
    std::uint8_t lo = i == 1 ? lead.lo : 0x80, hi = i == 1 ? lead.hi : 0xBF;
    if (c < lo || c > hi) return i;
  }
  valid = i == lead.len;
  return i;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    bool valid;
    std::size_t n = scan(bytes, valid);
    if (!valid) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    bool valid;
    std::size_t n = scan(bytes, valid);
    if (valid) {
      out.append(bytes.substr(0, n));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    bytes.remove_prefix(n);
  }
  return out;
}

}  // namespace vantor::platform
