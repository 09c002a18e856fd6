/*
 * Answers questions about an option by using its enum value as an index into parallel tables, the
 * long names from the header and the letters and value names here. The reverse lookups walk the
 * options and compare through the same accessors.
 */
#include "cli_text/options.h"

#include <fmt/format.h>

#include <cstddef>

namespace vantor::cli_text {
namespace {

struct Info {
  char letter;
  std::string_view value_name;
};

// Rows must follow the order of Option: LogDir is 2, so it reads {'d', "LOG_DIR"} here and
// "log-dir" in kLongNames. An empty value name is what marks a flag.
constexpr std::array<Info, 5> kInfo = {{
    {'c', "CONFIG_PATH"},
    {'l', "LOG_LEVEL"},
    {'d', "LOG_DIR"},
    {'h', ""},
    {'V', ""},
}};

std::size_t index(Option o) { return static_cast<std::size_t>(o); }

const Info& info(Option o) { return kInfo[index(o)]; }

}  // namespace

std::string_view long_name(Option o) { return kLongNames[index(o)]; }

char short_letter(Option o) { return info(o).letter; }

bool takes_value(Option o) { return !info(o).value_name.empty(); }

std::string_view value_name(Option o) { return info(o).value_name; }

std::string display_form(Option o) {
  if (!takes_value(o)) return fmt::format("--{}", long_name(o));
  return fmt::format("--{} <{}>", long_name(o), value_name(o));
}

std::optional<Option> option_by_long_name(std::string_view name) {
  for (Option o : kOptions) {
    if (long_name(o) == name) return o;
  }
  return std::nullopt;
}

std::optional<Option> option_by_letter(std::string_view letter) {
  for (Option o : kOptions) {
    // The size test comes first, so an empty view is never indexed and a longer text never matches
    // by its first character.
    if (letter.size() == 1 && letter[0] == short_letter(o)) return o;
  }
  return std::nullopt;
}

}  // namespace vantor::cli_text
