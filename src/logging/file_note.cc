/*
 * Opens the current day's log file for a single piece of text and closes it again afterwards.
 */
#include "logging/file_note.h"

#include "logging/daily_file.h"
#include "logging/install.h"

namespace vantor::logging {

void append_to_log_file(const std::string& log_dir, std::string_view text) {
  auto file = DailyLogFile::open(log_dir, std::string(kLogFilePrefix));
  if (file) (void)(*file)->write(text);
}

}  // namespace vantor::logging
