// The options record and the command-line parser, a pure function of the words.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <variant>

#include "cli_text/styled.h"
#include "logging/log.h"
#include "platform/console.h"
#include "platform/environment.h"

namespace vantor::main {

struct Args {
  std::optional<std::string> config_path;
  logging::Level log_level = logging::Level::Info;
  std::optional<std::string> log_dir;

  friend bool operator==(const Args&, const Args&) = default;
};

// A command line that ends the program instead of running it: the text to write, where, and
// the exit code (help and version: standard output and 0; errors: standard error and 2).
struct ParseExit {
  platform::Stream stream;
  cli_text::Text text;
  int exit_code;
};

using ParseOutcome = std::variant<Args, ParseExit>;

// Parses `words` (program name first) without writing anything.
ParseOutcome parse_words(std::span<const platform::ArgWord> words);

}  // namespace vantor::main
