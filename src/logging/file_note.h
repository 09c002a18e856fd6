// Text for the reader of the log files that is no log line: what a program without a console
// has to say after its log outputs were released. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace vantor::logging {

// Appends `text` as it is to the current day's log file in `log_dir`, creating it when missing.
// Failures are ignored: there is no log left to report them to.
void append_to_log_file(const std::string& log_dir, std::string_view text);

}  // namespace vantor::logging
