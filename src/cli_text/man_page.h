// The manual page vantor(1) in roff, its OPTIONS section built from the same texts as the help
// listing. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace vantor::cli_text {

// `text` made safe as roff body text: backslashes and hyphens escaped, and a line that would
// start with a control character ('.' or '\'') protected.
std::string roff_escape(std::string_view text);

// The whole manual page, section 1, for this version.
std::string man_page();

}  // namespace vantor::cli_text
