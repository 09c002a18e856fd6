// UTF-8 checks and conversions shared by both platform implementations. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace vantor::platform {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every maximal invalid sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace vantor::platform
