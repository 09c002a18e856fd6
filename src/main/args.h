// The options record and the command-line parser. Parsing is a pure function of the words;
// only `Args::parse` writes and ends the process.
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

  // Parses the command line (program name first). Help, version and usage errors write their
  // text and end the process (0 for help and version, 2 for errors) instead of returning.
  static Args parse(std::span<const platform::ArgWord> words);

  friend bool operator==(const Args&, const Args&) = default;
};

// A command line that ends the process instead of running: the text to write, where, and the
// exit code (help and version: standard output and 0; errors: standard error and 2).
struct ParseExit {
  platform::Stream stream;
  cli_text::Text text;
  int exit_code;
};

using ParseOutcome = std::variant<Args, ParseExit>;

// Parses `words` (program name first) without writing anything.
ParseOutcome parse_words(std::span<const platform::ArgWord> words);

}  // namespace vantor::main
