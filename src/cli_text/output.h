// Writing command-line texts to their stream, with colour when the environment and the stream
// ask for it. Reads the environment; safe from any thread that does not change it.
#pragma once

#include <optional>
#include <string>

#include "cli_text/styled.h"
#include "platform/console.h"

namespace vantor::cli_text {

// What the colour decision looks at, for one stream.
struct ColorEnv {
  std::optional<std::string> no_color = std::nullopt;
  std::optional<std::string> clicolor_force = std::nullopt;
  std::optional<std::string> clicolor = std::nullopt;
  std::optional<std::string> term = std::nullopt;
  std::optional<std::string> ci = std::nullopt;
  bool terminal = false;  // the stream is a terminal
};

// NO_COLOR, CLICOLOR_FORCE, CLICOLOR, TERM and CI as they are now, and whether `s` is a terminal.
ColorEnv read_color_env(platform::Stream s);

// True when texts for the stream described by `env` are written in colour.
bool use_color(const ColorEnv& env);

// True when a console that refused escape-sequence processing should show colours through its
// text attributes instead, given TERM: unset, "dumb" or "cygwin".
bool falls_back_to_attributes(const std::optional<std::string>& term);

// Writes `text` to `s`: plain, with escape sequences, or with console text attributes.
// Write failures are ignored.
void write_text(platform::Stream s, const Text& text);

}  // namespace vantor::cli_text
