/*
 * Composes the messages for a wrong command line as styled texts, from small helpers that each
 * append one block. A message is built in a fixed order: label, sentence, then where they apply
 * the accepted values, a tip and a usage line, and last the pointer to the help option. Each
 * optional block brings its own leading line breaks and ends without one, so blocks can be left
 * out without stray blank lines. Only the closing block ends the text with a line break.
 */
#include "cli_text/usage_error.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "cli_text/suggest.h"

namespace vantor::cli_text {
namespace {

void add_label(Text& t) { t.add(Role::ErrorLabel, "error:").plain(" "); }

// "'{display}'" style: the display form as one fragment of `role`, in quotes.
void add_quoted(Text& t, Role role, std::string_view text) {
  t.plain("'").add(role, text).plain("'");
}

void add_values_block(Text& t) {
  // A single line break keeps the list directly under the sentence, while the tip and usage blocks
  // leave an empty line before them.
  t.plain("\n  [possible values: ");
  for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
    if (i > 0) t.plain(", ");
    t.add(Role::Valid, kLevelNames[i]);
  }
  t.plain("]");
}

void add_tip_block(Text& t, std::string_view kind, std::string_view suggestion) {
  t.plain("\n\n  ").add(Role::Valid, "tip:").plain(fmt::format(" a similar {} exists: ", kind));
  add_quoted(t, Role::Valid, suggestion);
}

// A display form in a usage line: the long name literal, the value name a placeholder.
void add_usage_form(Text& t, Option o) {
  t.add(Role::Literal, fmt::format("--{}", long_name(o)));
  if (takes_value(o)) t.add(Role::Placeholder, fmt::format(" <{}>", value_name(o)));
}

void start_usage_block(Text& t, std::string_view program) {
  // Ends with a blank after the program name, so the caller appends the first argument directly.
  t.plain("\n\n").add(Role::Heading, "Usage:").plain(" ").add(Role::Literal, program).plain(" ");
}

void add_options_usage_block(Text& t, std::string_view program) {
  start_usage_block(t, program);
  t.add(Role::Placeholder, "[OPTIONS]");
}

void add_closing_block(Text& t) {
  t.plain("\n\nFor more information, try '").add(Role::Literal, "--help");
  t.plain("'.\n");
}

}  // namespace

Text unknown_long_option(std::string_view program, std::string_view name,
                         std::span<const Option> recorded) {
  // `name` comes without its dashes, as the table's names do; the dashes are put back for display.
  std::optional<std::string_view> suggestion = suggest(name, kLongNames);
  std::vector<Option> usage(recorded.begin(), recorded.end());
  if (suggestion) {
    // The dereference relies on the suggestion being one of kLongNames, each of which belongs to
    // an option in kOptions. A name added to one table but not the other would break this.
    Option suggested = *option_by_long_name(*suggestion);
    // Keeps an option that was already recorded from showing twice in the usage line.
    if (std::find(usage.begin(), usage.end(), suggested) == usage.end()) {
      usage.push_back(suggested);
    }
  }
  Text t;
  add_label(t);
  t.plain("unexpected argument ");
  add_quoted(t, Role::Invalid, fmt::format("--{}", name));
  t.plain(" found");
  if (suggestion) add_tip_block(t, "argument", fmt::format("--{}", *suggestion));
  // With LogLevel recorded and "config" typed, the usage line reads `vantor --log-level
  // <LOG_LEVEL> --config-path <CONFIG_PATH>`. With nothing recorded and no suggestion it falls
  // back to `[OPTIONS]`.
  if (usage.empty()) {
    add_options_usage_block(t, program);
  } else {
    start_usage_block(t, program);
    for (std::size_t i = 0; i < usage.size(); ++i) {
      if (i > 0) t.plain(" ");
      add_usage_form(t, usage[i]);
    }
  }
  add_closing_block(t);
  return t;
}

Text unknown_argument(std::string_view program, std::string_view word) {
  Text t;
  add_label(t);
  t.plain("unexpected argument ");
  // The word is shown exactly as passed, with no dashes added, and no similar name is sought for
  // it.
  add_quoted(t, Role::Invalid, word);
  t.plain(" found");
  add_options_usage_block(t, program);
  add_closing_block(t);
  return t;
}

Text missing_value(Option o) {
  Text t;
  add_label(t);
  t.plain("a value is required for ");
  add_quoted(t, Role::Invalid, display_form(o));
  t.plain(" but none was supplied");
  // The log level is the one option with a fixed set of values; for the others the sentence goes
  // straight to the closing block.
  if (o == Option::LogLevel) add_values_block(t);
  add_closing_block(t);
  return t;
}

Text invalid_value(std::string_view value, Option o) {
  Text t;
  add_label(t);
  t.plain("invalid value ");
  add_quoted(t, Role::Invalid, value);
  t.plain(" for ");
  add_quoted(t, Role::Literal, display_form(o));
  // The list and the tip below are always those of the log levels, so this message fits only
  // Option::LogLevel.
  add_values_block(t);
  // "warning" adds a tip naming 'warn'; "bogus" is not close enough to any level, and the tip is
  // left out.
  if (auto suggestion = suggest(value, kLevelNames)) add_tip_block(t, "value", *suggestion);
  add_closing_block(t);
  return t;
}

Text repeated_option(std::string_view program, Option o) {
  Text t;
  add_label(t);
  t.plain("the argument ");
  add_quoted(t, Role::Invalid, display_form(o));
  t.plain(" cannot be used multiple times");
  add_options_usage_block(t, program);
  add_closing_block(t);
  return t;
}

Text unexpected_value(std::string_view program, std::string_view value, Option flag,
                      bool after_values) {
  Text t;
  add_label(t);
  t.plain("unexpected value ");
  add_quoted(t, Role::Invalid, value);
  t.plain(" for ");
  add_quoted(t, Role::Literal, display_form(flag));
  t.plain(" found; no more were expected");
  start_usage_block(t, program);
  add_usage_form(t, flag);
  // For Help this turns the usage line into `vantor --help <--config-path
  // <CONFIG_PATH>|--log-level <LOG_LEVEL>|--log-dir <LOG_DIR>>`.
  if (after_values) {
    t.plain(" <");
    const Option kValueOptions[] = {Option::ConfigPath, Option::LogLevel, Option::LogDir};
    for (std::size_t i = 0; i < std::size(kValueOptions); ++i) {
      if (i > 0) t.plain("|");
      add_usage_form(t, kValueOptions[i]);
    }
    t.plain(">");
  }
  add_closing_block(t);
  return t;
}

Text invalid_text(std::string_view program) {
  Text t;
  add_label(t);
  // Takes no offending word, so the sentence stays general and the output holds no undecodable
  // bytes from the arguments.
  t.plain("invalid UTF-8 was detected in one or more arguments");
  add_options_usage_block(t, program);
  add_closing_block(t);
  return t;
}

}  // namespace vantor::cli_text
