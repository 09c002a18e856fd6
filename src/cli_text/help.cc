/*
 * Builds the help and version texts as pieces tagged with roles, leaving colour to whoever renders
 * them. The help text first computes one column from the widest option, then writes a row per
 * option and pads each to that column. Row texts come from a fixed table, except that the log
 * level's is put together from the list of level names.
 */
#include "cli_text/help.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <string>

#include "cli_text/options.h"

namespace vantor::cli_text {
namespace {

constexpr std::string_view kIndent = "  ";
constexpr std::size_t kShortPart = 4;  // "-c, "
constexpr std::size_t kGap = 2;

std::string_view help_of(Option o) {
  switch (o) {
    case Option::ConfigPath:
      return "Path to read the config from. If not set, will fall back to value of "
             "$VANTOR_CONFIG, and \"~/.config/vantor.toml\", in that order";
    case Option::LogDir:
      return "Directory to write the log files to. Logging to file will be disabled if this is "
             "not set";
    case Option::Help:
      return "Print help";
    case Option::Version:
      return "Print version";
    // Has no sentence of its own; option_help supplies the notes that fill its row.
    case Option::LogLevel:
      break;
  }
  return "";
}

}  // namespace

std::string option_help(Option o) {
  std::string text(help_of(o));
  if (o != Option::LogLevel) return text;
  std::string notes =
      fmt::format("[default: info] [possible values: {}]", fmt::join(kLevelNames, ", "));
  // An empty text gets no joining space, which would push the notes one column to the right.
  return text.empty() ? notes : fmt::format("{} {}", text, notes);
}

namespace {

// The column where every row's text starts: after the widest option part and the gap.
std::size_t help_column() {
  std::size_t widest = 0;
  for (Option o : kOptions) widest = std::max(widest, display_form(o).size());
  return kIndent.size() + kShortPart + widest + kGap;
}

void add_row(Text& t, Option o, std::size_t column) {
  t.plain(kIndent).add(Role::Literal, fmt::format("-{}", short_letter(o))).plain(", ");
  t.add(Role::Literal, fmt::format("--{}", long_name(o)));
  if (takes_value(o)) t.add(Role::Placeholder, fmt::format(" <{}>", value_name(o)));
  // Must equal the characters written above, so display_form has to be as long as the name and
  // placeholder together. The subtraction cannot wrap, since the column comes from the widest
  // form: with a widest of 20 the column is 28, and a form of 6 uses 12 and gets 16 spaces.
  std::size_t used = kIndent.size() + kShortPart + display_form(o).size();
  t.plain(std::string(column - used, ' ')).plain(option_help(o)).plain("\n");
}

}  // namespace

Text help_text(std::string_view program) {
  Text t;
  t.plain(kAbout).plain("\n\n");
  t.add(Role::Heading, "Usage:").plain(" ").add(Role::Literal, program).plain(" ");
  t.add(Role::Placeholder, "[OPTIONS]").plain("\n\n");
  t.add(Role::Heading, "Options:").plain("\n");
  std::size_t column = help_column();
  for (Option o : kOptions) add_row(t, o, column);
  return t;
}

Text version_text() {
  Text t;
  t.plain(fmt::format("{} {}\n", kCommandName, kVersion));
  return t;
}

}  // namespace vantor::cli_text
