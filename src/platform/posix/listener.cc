// Sharing a listening socket between event loops on POSIX: a second descriptor for it.
#include <fcntl.h>
#include <unistd.h>

#include "platform/platform.h"

namespace vantor::platform {

std::optional<NativeSocket> share_listener(NativeSocket s) {
  int copy = ::fcntl(static_cast<int>(s), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::nullopt;
  return static_cast<NativeSocket>(copy);
}

void close_socket(NativeSocket s) { ::close(static_cast<int>(s)); }

}  // namespace vantor::platform
