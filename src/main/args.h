// The options record and the command-line parser.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "logging/log.h"
#include "platform/platform.h"

namespace vantor::main {

struct Args {
  std::optional<std::string> config_path;
  logging::Level log_level = logging::Level::Info;
  std::optional<std::string> log_dir;

  // Parses the command line (program name first). Help, version and usage errors write their
  // text and end the process (0 for help and version, 2 for errors) instead of returning.
  static Args parse(std::span<const platform::ArgWord> words);
};

}  // namespace vantor::main
