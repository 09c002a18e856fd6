// Durations as the configuration writes them: a whole number with a unit, "500ms", "3s", "2m",
// "1h". Pure functions.
#pragma once

#include <chrono>
#include <string_view>

#include "base/result.h"

namespace vantor::config {

// Why a text is no duration: it does not have the form, or it is too long for the clocks.
enum class DurationError { form, too_long };

// Reads `text`: decimal digits, then `ms`, `s`, `m` or `h`, nothing around them. Zero is a
// duration; whether it will do is the key's business.
Result<std::chrono::milliseconds, DurationError> parse_duration(std::string_view text);

}  // namespace vantor::config
