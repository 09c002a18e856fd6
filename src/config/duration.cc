#include "config/duration.h"

#include <cstdint>
#include <limits>

namespace vantor::config {
namespace {

// The longest duration taken: in nanoseconds it still fits the steady clock's 64 bits.
constexpr std::int64_t kMaxMilliseconds = std::numeric_limits<std::int64_t>::max() / 1'000'000;

// Milliseconds per unit; zero for a text that is no unit.
std::int64_t unit_length(std::string_view unit) {
  if (unit == "ms") return 1;
  if (unit == "s") return 1'000;
  if (unit == "m") return 60'000;
  if (unit == "h") return 3'600'000;
  return 0;
}

}  // namespace

Result<std::chrono::milliseconds, DurationError> parse_duration(std::string_view text) {
  std::size_t digits = 0;
  std::int64_t count = 0;
  bool too_long = false;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    int digit = text[digits++] - '0';
    if (count > (kMaxMilliseconds - digit) / 10) too_long = true;
    if (!too_long) count = count * 10 + digit;
  }
  const std::int64_t unit = unit_length(text.substr(digits));
  if (digits == 0 || unit == 0) return Err{DurationError::form};
  if (too_long || count > kMaxMilliseconds / unit) return Err{DurationError::too_long};
  return std::chrono::milliseconds(count * unit);
}

}  // namespace vantor::config
