// Plain non-blocking socket calls on POSIX, for callers that keep their own readiness.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "platform/errors.h"
#include "platform/sockets.h"

namespace vantor::platform {

// The flag in the result is true when the connection stands at once. When it is false, the caller
// waits until the socket is writable and then asks connect_outcome. On success the caller owns the
// descriptor; on failure it is already closed.
Result<ConnectStart, OsError> start_connect(const void* address, std::size_t length) {
  const auto* sa = static_cast<const sockaddr*>(address);
  int flags = SOCK_STREAM;
#ifdef __linux__
  // Made non-blocking and close-on-exec at once, without a call for each.
  flags |= SOCK_NONBLOCK | SOCK_CLOEXEC;
#endif
  int fd = ::socket(sa->sa_family, flags, 0);
  if (fd < 0) return Err{OsError{errno}};
#ifndef __linux__
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
#endif
  // Before the peer can send anything: urgent data stays in the stream from the first byte.
  (void)keep_urgent_inline(static_cast<NativeSocket>(fd));
  if (::connect(fd, sa, static_cast<socklen_t>(length)) == 0) {
    return ConnectStart{static_cast<NativeSocket>(fd), true};
  }
  // An interrupted connect goes on in the background, so it counts as under way and is not called
  // again.
  if (errno == EINPROGRESS || errno == EINTR)
    return ConnectStart{static_cast<NativeSocket>(fd), false};
  // Saved first, because close may change errno.
  OsError e{errno};
  ::close(fd);
  return Err{e};
}

// A finished connect leaves its result as the socket's pending error.
Result<void, OsError> connect_outcome(NativeSocket s) { return socket_error(s); }

// Reading SO_ERROR also clears it, so a second call reports success unless a new error has come. A
// failure of getsockopt itself is returned in the same form.
Result<void, OsError> socket_error(NativeSocket s) {
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(static_cast<int>(s), SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
    return Err{OsError{errno}};
  }
  if (error != 0) return Err{OsError{error}};
  return {};
}

// The reset raises an error event, which ends a wait for errors.
bool error_wait_sees_reset_after_end() { return true; }

Result<void, OsError> set_no_delay(NativeSocket s) {
  int on = 1;
  if (::setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    return Err{OsError{errno}};
  }
  return {};
}

Result<bool, OsError> no_delay_is_on(NativeSocket s) {
  int on = 0;
  socklen_t size = sizeof on;
  if (::getsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_NODELAY, &on, &size) != 0) {
    return Err{OsError{errno}};
  }
  return on != 0;
}

// `length` holds the room at `address` on entry and the address's real length on success; on
// failure it is unchanged. An empty queue on a non-blocking listener gives an error for which
// would_block is true.
Result<NativeSocket, OsError> accept_connection(NativeSocket s, void* address,
                                                std::size_t* length) {
  auto size = static_cast<socklen_t>(*length);
  int fd;
  do {
#ifdef __linux__
    // Non-blocking and close-on-exec at once, without a call for each.
    fd = ::accept4(static_cast<int>(s), static_cast<sockaddr*>(address), &size,
                   SOCK_NONBLOCK | SOCK_CLOEXEC);
#else
    fd = ::accept(static_cast<int>(s), static_cast<sockaddr*>(address), &size);
#endif
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err{OsError{errno}};
#ifndef __linux__
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
#endif
  *length = size;
  return static_cast<NativeSocket>(fd);
}

Result<void, OsError> keep_urgent_inline(NativeSocket s) {
  int on = 1;
  if (::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_OOBINLINE, &on, sizeof on) != 0) {
    return Err{OsError{errno}};
  }
  return {};
}

// True when reading has reached the position of the urgent byte, which stays in the stream under
// keep_urgent_inline.
Result<bool, OsError> at_urgent_mark(NativeSocket s) {
  int mark = 0;
  if (::ioctl(static_cast<int>(s), SIOCATMARK, &mark) != 0) return Err{OsError{errno}};
  return mark != 0;
}

// Zero for a non-empty buffer means that the peer has ended its stream; having no data yet is an
// error that would_block recognizes.
Result<std::size_t, OsError> read_some(NativeSocket s, std::span<char> into) {
  ssize_t n;
  do {
    n = ::recv(static_cast<int>(s), into.data(), into.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Err{OsError{errno}};
  return static_cast<std::size_t>(n);
}

// May take only part of `from`, so the caller must keep the rest. MSG_NOSIGNAL turns a broken
// connection into EPIPE instead of a SIGPIPE.
Result<std::size_t, OsError> write_some(NativeSocket s, std::span<const char> from) {
  ssize_t n;
  do {
    n = ::send(static_cast<int>(s), from.data(), from.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Err{OsError{errno}};
  return static_cast<std::size_t>(n);
}

// Ends only the sending direction; the peer's data can still be read.
Result<void, OsError> shutdown_send(NativeSocket s) {
  if (::shutdown(static_cast<int>(s), SHUT_WR) != 0) return Err{OsError{errno}};
  return {};
}

Result<void, OsError> reset_on_close(NativeSocket s) {
  // Lingering on with a time of zero makes the later close discard unsent data and send a reset.
  // Nothing is sent until then.
  const ::linger hard{1, 0};
  if (::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_LINGER, &hard, sizeof hard) != 0) {
    return Err{OsError{errno}};
  }
  return {};
}

// POSIX allows the two codes to differ, so both are checked.
bool would_block(OsError e) { return e.code == EAGAIN || e.code == EWOULDBLOCK; }

bool not_connected(OsError e) { return e.code == ENOTCONN; }

}  // namespace vantor::platform
