// The error texts of a wrong command line, assembled from their blocks: the message, the
// accepted values, a tip, the usage line and the closing line. Pure functions.
#pragma once

#include <span>
#include <string_view>

#include "cli_text/options.h"
#include "cli_text/styled.h"

namespace vantor::cli_text {

// An unknown long option `--{name}`. The usage line lists `recorded` (the options completed so
// far, in order) and, last unless already listed, the suggested option when there is one.
Text unknown_long_option(std::string_view program, std::string_view name,
                         std::span<const Option> recorded);

// An unknown short option ("-x") or a stray word, shown as given.
Text unknown_argument(std::string_view program, std::string_view word);

// A value option given no value, or the log level given the empty value.
Text missing_value(Option o);

// A log level value that is not one of the names, with a suggestion when one is similar.
Text invalid_value(std::string_view value, Option o);

// A value option given a second time.
Text repeated_option(std::string_view program, Option o);

// A value attached to the flag `flag`. `after_values` tells whether any value option had been
// recorded before the flag, which adds the group of value options to the usage line.
Text unexpected_value(std::string_view program, std::string_view value, Option flag,
                      bool after_values);

// An option value that is not valid text.
Text invalid_text(std::string_view program);

}  // namespace vantor::cli_text
