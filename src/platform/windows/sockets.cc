// Plain non-blocking socket calls on Windows, through Winsock.
#include <winsock2.h>

#include <cstddef>

#include "platform/errors.h"
#include "platform/sockets.h"

namespace vantor::platform {

// Connections are made through the run time's own operations there.
Result<ConnectStart, OsError> start_connect(const void*, std::size_t) {
  return Err{OsError{WSAEOPNOTSUPP}};
}
Result<void, OsError> connect_outcome(NativeSocket) { return Err{OsError{WSAEOPNOTSUPP}}; }
Result<void, OsError> set_no_delay(NativeSocket) { return Err{OsError{WSAEOPNOTSUPP}}; }
Result<bool, OsError> no_delay_is_on(NativeSocket) { return Err{OsError{WSAEOPNOTSUPP}}; }
// Connections are accepted through the run time's own operations there.
Result<NativeSocket, OsError> accept_connection(NativeSocket, void*, std::size_t*) {
  return Err{OsError{WSAEOPNOTSUPP}};
}
// Only the relay engine asks these, and Windows has none; the portable relay sets urgent data
// in line through the run time.
Result<void, OsError> keep_urgent_inline(NativeSocket) { return Err{OsError{WSAEOPNOTSUPP}}; }
Result<bool, OsError> at_urgent_mark(NativeSocket) { return Err{OsError{WSAEOPNOTSUPP}}; }
Result<void, OsError> socket_error(NativeSocket) { return Err{OsError{WSAEOPNOTSUPP}}; }

bool error_wait_sees_reset_after_end() { return false; }

namespace {

int clamp(std::size_t n) { return n > 0x7fffffff ? 0x7fffffff : static_cast<int>(n); }

}  // namespace

Result<std::size_t, OsError> read_some(NativeSocket s, std::span<char> into) {
  int n = ::recv(static_cast<SOCKET>(s), into.data(), clamp(into.size()), 0);
  if (n == SOCKET_ERROR) return Err{OsError{::WSAGetLastError()}};
  return static_cast<std::size_t>(n);
}

Result<std::size_t, OsError> write_some(NativeSocket s, std::span<const char> from) {
  int n = ::send(static_cast<SOCKET>(s), from.data(), clamp(from.size()), 0);
  if (n == SOCKET_ERROR) return Err{OsError{::WSAGetLastError()}};
  return static_cast<std::size_t>(n);
}

Result<void, OsError> shutdown_send(NativeSocket s) {
  if (::shutdown(static_cast<SOCKET>(s), SD_SEND) == SOCKET_ERROR) {
    return Err{OsError{::WSAGetLastError()}};
  }
  return {};
}

// Winsock's hard close: closesocket() resets the connection at once and drops unsent data, and
// the peer's receive fails with WSAECONNRESET.
Result<void, OsError> reset_on_close(NativeSocket s) {
  const ::linger hard{1, 0};
  if (::setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_LINGER,
                   reinterpret_cast<const char*>(&hard), sizeof hard) == SOCKET_ERROR) {
    return Err{OsError{::WSAGetLastError()}};
  }
  return {};
}

bool would_block(OsError e) { return e.code == WSAEWOULDBLOCK; }

bool not_connected(OsError e) { return e.code == WSAENOTCONN; }

}  // namespace vantor::platform
