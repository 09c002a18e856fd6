// Reading report texts one visible unit at a time, and how many terminal columns they take.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace vantor::report {

// One unit of text: an escape sequence, one UTF-8 encoded code point, or one byte that is not
// part of valid UTF-8 (read as U+FFFD). `size` is at least 1.
struct TextUnit {
  std::size_t size = 1;
  char32_t code = 0;
  bool escape = false;
};

// The unit that starts at byte `pos` of `text` (`pos` < `text.size()`).
TextUnit next_unit(std::string_view text, std::size_t pos);

// Columns a terminal gives `c`: 0 for controls and combining marks, 2 for East Asian wide and
// fullwidth characters, 1 for the rest.
int char_width(char32_t c);

// Columns `unit` takes; escape sequences take none.
int unit_width(const TextUnit& unit);

// Columns `text` takes, escape sequences counted as zero.
int display_width(std::string_view text);

}  // namespace vantor::report
