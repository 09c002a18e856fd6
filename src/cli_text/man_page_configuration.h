// The manual page's CONFIGURATION section, the longest, apart from the code that builds the page.
#pragma once

#include <string_view>

namespace vantor::cli_text {

// The section in roff, from its heading to the next section's, its LIMITS subsection included.
std::string_view configuration_section();

}  // namespace vantor::cli_text
