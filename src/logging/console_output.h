// Standard-error writes of the log sink. Thread-safe: one lock serialises whole lines.
#pragma once

#include <string_view>

namespace vantor::logging {

// Writes all of `line` to standard error in one piece while holding the log's standard-error
// lock, so that lines of different threads never interleave or split. Failures are ignored.
void write_stderr_line(std::string_view line);

}  // namespace vantor::logging
