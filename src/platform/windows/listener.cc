// A socket belongs to one completion port on Windows, so a listening socket is not shared
// between event loops: one loop accepts and hands connections on.
#include <windows.h>
#include <winsock2.h>

#include "platform/errors.h"
#include "platform/sockets.h"

namespace vantor::platform {

std::optional<NativeSocket> share_listener(NativeSocket) { return std::nullopt; }

void close_socket(NativeSocket s) { ::closesocket(static_cast<SOCKET>(s)); }

// Without the option Windows lets another program bind a more specific address on the port
// (192.0.2.5:P beside our 0.0.0.0:P) and hands it every connection to that address, and lets
// our wildcard bind succeed over another program's specific one. SO_REUSEADDR is never wanted
// here: a bind over TIME_WAIT needs nothing, and the option would admit a second listener.
Result<void, OsError> prepare_listener(NativeSocket s) {
  BOOL on = TRUE;
  if (::setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return Err{OsError{::WSAGetLastError()}};
  }
  return {};
}

// Windows has no filter of its own for one socket's incoming segments.
bool refuse_new_handshakes(NativeSocket) { return false; }

// Through the completion port an accept reports the Win32 code of the kernel's status, so a
// shortage arrives as ERROR_NO_SYSTEM_RESOURCES or ERROR_NOT_ENOUGH_MEMORY as well as in the
// socket codes that creating the accepted socket gives.
bool out_of_resources(OsError e) {
  switch (e.code) {
    case WSAEMFILE:
    case WSAENOBUFS:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_TOO_MANY_OPEN_FILES:
      return true;
    default:
      return false;
  }
}

}  // namespace vantor::platform
