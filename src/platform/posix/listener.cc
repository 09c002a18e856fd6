// Listening sockets on POSIX: a second descriptor for another event loop, rebinding over
// TIME_WAIT, and the errors of running short.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

namespace vantor::platform {

std::optional<NativeSocket> share_listener(NativeSocket s) {
  int copy = ::fcntl(static_cast<int>(s), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::nullopt;
  return static_cast<NativeSocket>(copy);
}

void close_socket(NativeSocket s) { ::close(static_cast<int>(s)); }

Result<void, OsError> prepare_listener(NativeSocket s) {
  int on = 1;
  if (::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return Err{OsError{errno}};
  }
  return {};
}

bool out_of_resources(OsError e) {
  return e.code == EMFILE || e.code == ENFILE || e.code == ENOBUFS || e.code == ENOMEM;
}

}  // namespace vantor::platform
