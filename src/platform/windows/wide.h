// Conversions between the program's UTF-8 texts and the UTF-16 texts of the Windows API
// (wchar_t is 16 bits wide there). Pure functions, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantor::platform {

// `utf8` as UTF-16. Invalid UTF-8 parts each become U+FFFD.
std::wstring to_wide(std::string_view utf8);

// `utf16` as UTF-8, or nothing when it holds an unpaired surrogate.
std::optional<std::string> from_wide(std::wstring_view utf16);

// `utf16` as UTF-8 with each unpaired surrogate replaced by U+FFFD; `valid` tells whether
// there was none.
std::string from_wide_lossy(std::wstring_view utf16, bool& valid);

}  // namespace vantor::platform
