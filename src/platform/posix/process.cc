// Ending the process and its descriptor limit on POSIX.
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>

#include "platform/errors.h"
#include "platform/process.h"

// Present only in a build with the leak checker, which would otherwise run from the exit
// handlers that end_process skips.
extern "C" void __lsan_do_leak_check() __attribute__((weak));

namespace vantor::platform {

void end_process(int exit_code) {
  if (__lsan_do_leak_check != nullptr) __lsan_do_leak_check();
  std::_Exit(exit_code);
}

std::optional<std::size_t> open_descriptor_count() {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/self/fd", ec);
  if (ec) return std::nullopt;
  // The listing's own descriptor is open while it counts, and is not counted.
  return static_cast<std::size_t>(std::distance(it, std::filesystem::directory_iterator())) - 1;
}

Result<void, OsError> raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return Err{OsError{errno}};
  if (limit.rlim_cur == limit.rlim_max) return {};
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return Err{OsError{errno}};
  return {};
}

}  // namespace vantor::platform
