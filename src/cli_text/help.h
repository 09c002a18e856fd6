// The help text and the version line. Pure functions.
#pragma once

#include <string_view>

#include "cli_text/styled.h"

namespace vantor::cli_text {

// The help text for `program` (the name shown in its usage line), ending in one line break.
Text help_text(std::string_view program);

// "vantor 1.0.0" and a line break.
Text version_text();

}  // namespace vantor::cli_text
