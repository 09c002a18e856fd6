#include "logging/console_output.h"

#include <mutex>

#include "platform/console.h"

namespace vantor::logging {

void write_stderr_line(std::string_view line) {
  // Never destroyed: threads may still log while the process runs its exit handlers.
  static std::mutex& mu = *new std::mutex;
  std::lock_guard lock(mu);
  platform::write_stream(platform::Stream::Err, line);
}

}  // namespace vantor::logging
