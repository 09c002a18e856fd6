// Any bytes through the UTF-8 codec that every layer decodes, validates and encodes with.
#include <cstdint>
#include <string>

#include "fuzz.h"
#include "platform/utf8.h"

namespace {

using vantor::fuzz::require;
namespace platform = vantor::platform;

// Surrogates, 0xD800 to 0xDFFF, are code points but not scalar values, so UTF-8 has no valid
// encoding for them.
bool is_scalar_value(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// A valid sequence is the shortest encoding of a scalar value; an invalid one never reaches past
// the end.
void check_decode(std::string_view bytes) {
  platform::Utf8Char c = platform::decode_utf8(bytes);
  // Needs at least one byte: for empty input no size could meet both bounds.
  require(c.size >= 1 && c.size <= 4 && c.size <= bytes.size(), "a sequence takes 1 to 4 bytes");
  if (!c.valid) {
    require(c.code == platform::kReplacementCharacter, "an invalid sequence decodes as U+FFFD");
    // Starts at 1 because the first byte may be anything, even a stray continuation byte. The mask
    // accepts 0x80 to 0xBF.
    for (std::size_t i = 1; i < c.size; ++i) {
      require((static_cast<std::uint8_t>(bytes[i]) & 0xC0) == 0x80,
              "an invalid part is a lead byte and its continuation bytes");
    }
    return;
  }
  require(is_scalar_value(c.code), "a valid sequence decodes to a scalar value");
  std::string again;
  platform::append_utf8(again, c.code);
  // An overlong form fails here: C0 80 read as U+0000 would encode again as the single byte 00.
  require(again == bytes.substr(0, c.size), "a valid sequence is the shortest encoding");
}

void check_text(std::string_view bytes) {
  bool valid = platform::is_valid_utf8(bytes);
  std::string lossy = platform::to_utf8_lossy(bytes);
  require(platform::is_valid_utf8(lossy), "the lossy conversion is valid UTF-8");
  // A U+FFFD already present in valid input is kept as it is, so it does not count as a change.
  require(valid == (lossy == bytes), "the lossy conversion changes exactly the invalid texts");
  std::size_t units = 0, invalid = 0;
  for (std::string_view rest = bytes; !rest.empty(); ++units) {
    platform::Utf8Char c = platform::decode_utf8(rest);
    invalid += c.valid ? 0 : 1;
    // Runs before the prefix is removed: a size of 0 ends the process here instead of looping
    // forever.
    check_decode(rest);
    rest.remove_prefix(c.size);
  }
  require(valid == (invalid == 0), "a text is valid when every sequence is");
  std::string_view rest = lossy;
  std::size_t lossy_units = 0;
  // For 'a' followed by FF both counts are 2, though the lossy text is four bytes long.
  for (; !rest.empty(); ++lossy_units) rest.remove_prefix(platform::decode_utf8(rest).size);
  require(lossy_units == units, "each invalid part becomes one U+FFFD");
}

}  // namespace

int vantor_fuzz_utf8(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_text(bytes);
  return 0;
}
