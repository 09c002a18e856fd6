/*
 * Everything here rests on decode_utf8, which reads one sequence and reports how many bytes to
 * skip. is_valid_utf8 and to_utf8_lossy call it on the rest of the input and drop `size` bytes
 * each round; since `size` is at least 1 even for a bad byte, their loops end. append_utf8 goes
 * the other way and also writes the replacement character.
 */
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
  // Must precede the 0xE1..0xEF test, which covers 0xED too: with the default range, ED A0 80
  // would decode to the surrogate U+D800.
  if (c == 0xED) return {3, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {3};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c == 0xF4) return {4, 0x80, 0x8F};
  if (c >= 0xF1 && c <= 0xF3) return {4};
  return {};
}

}  // namespace

Utf8Char decode_utf8(std::string_view bytes) {
  auto c0 = static_cast<std::uint8_t>(bytes[0]);
  Lead lead = lead_of(c0);
  if (lead.len == 0) return {};
  if (lead.len == 1) return {c0, 1, true};
  // Keeps the lead byte's payload bits: masks 0x1F, 0x0F and 0x07 for lengths 2, 3 and 4. E2 82 AC
  // gives 0x2, then 0x82, then 0x20AC.
  char32_t code = c0 & (0xFFu >> (lead.len + 1));
  std::size_t i = 1;
  for (; i < lead.len && i < bytes.size(); ++i) {
    auto c = static_cast<std::uint8_t>(bytes[i]);
    std::uint8_t lo = i == 1 ? lead.lo : 0x80, hi = i == 1 ? lead.hi : 0xBF;
    // `i` leaves out the offending byte, so the caller decodes that byte afresh as a possible
    // lead.
    if (c < lo || c > hi) return {kReplacementCharacter, i, false};
    code = (code << 6) | (c & 0x3Fu);
  }
  if (i < lead.len) return {kReplacementCharacter, i, false};
  return {code, i, true};
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    Utf8Char c = decode_utf8(bytes);
    if (!c.valid) return false;
    bytes.remove_prefix(c.size);
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  // A starting size, not a bound: one invalid byte grows to three.
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    Utf8Char c = decode_utf8(bytes);
    if (c.valid) {
      out.append(bytes.substr(0, c.size));
    } else {
      append_utf8(out, kReplacementCharacter);
    }
    bytes.remove_prefix(c.size);
  }
  return out;
}

void append_utf8(std::string& out, char32_t code) {
  auto byte = [&](char32_t b) { out.push_back(static_cast<char>(b)); };
  if (code < 0x80) {
    byte(code);
  } else if (code < 0x800) {
    byte(0xC0 | (code >> 6));
    byte(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    byte(0xE0 | (code >> 12));
    byte(0x80 | ((code >> 6) & 0x3F));
    byte(0x80 | (code & 0x3F));
  } else {
    byte(0xF0 | (code >> 18));
    byte(0x80 | ((code >> 12) & 0x3F));
    byte(0x80 | ((code >> 6) & 0x3F));
    byte(0x80 | (code & 0x3F));
  }
}

}  // namespace vantor::platform
