/*
 * Helpers for the fuzz entry points: one aborts when a property fails, the other cuts bytes into
 * views that borrow the caller's buffer.
 */
#include "fuzz.h"

#include <fmt/format.h>

#include <cstdlib>

#include "platform/console.h"

namespace vantor::fuzz {

void require(bool ok, std::string_view what) {
  if (ok) return;
  platform::write_stream(platform::Stream::Err, fmt::format("fuzz property failed: {}\n", what));
  std::abort();
}

std::vector<std::string_view> split(std::string_view bytes, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t at = bytes.find(separator);
    // With npos, substr takes the whole remainder, so "a," split at the comma gives "a" and an
    // empty part.
    parts.push_back(bytes.substr(0, at));
    if (at == std::string_view::npos) return parts;
    bytes.remove_prefix(at + 1);
  }
}

}  // namespace vantor::fuzz
