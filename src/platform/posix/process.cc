// Ending the process and its descriptor limit on POSIX.
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>

#include "platform/platform.h"

// Present only in a build with the leak checker, which would otherwise run from the exit
// handlers that end_process skips.
extern "C" void __lsan_do_leak_check() __attribute__((weak));

namespace vantor::platform {

void end_process(int exit_code) {
  if (__lsan_do_leak_check != nullptr) __lsan_do_leak_check();
  std::_Exit(exit_code);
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
