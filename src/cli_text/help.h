// The help text and the version line. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "cli_text/options.h"
#include "cli_text/styled.h"

namespace vantor::cli_text {

// The help text for `program` (the name shown in its usage line), ending in one line break.
Text help_text(std::string_view program);

// The help listing's text for `o`: its help text and, where it has them, its default and its
// accepted values ("[default: info] [possible values: ...]").
std::string option_help(Option o);

// The command name, a blank, the version and a line break ("vantor 1.0.0").
Text version_text();

}  // namespace vantor::cli_text
